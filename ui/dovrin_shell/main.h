// The companion product's engine client: the companion engine's small loopback HTTP interface
// (announced with its access token in %APPDATA%\QEL.Dovrin\engine_ipc.json), its elevated start
// when it does not answer, the companion's configuration file dovrin.json, the import of the host
// agent's control-server address and token from agent.json, and this PC's enrolment at a control
// server. The client keeps nothing between calls but the time of the last elevation prompt.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qel::dovrin_shell {

using namespace std::chrono_literals;

// Why a call failed. An error this client raises with a message reads "Exception: " and the
// message where pages show it; other failures (network, files, JSON, time-outs) read as the
// platform describes them.
struct DovrinError {
  QString message;
  bool raised = true;
  static DovrinError Raised(QString m) { return {std::move(m), true}; }
  static DovrinError Platform(QString m) { return {std::move(m), false}; }
  QString text() const { return raised ? "Exception: " + message : message; }
};

template <class T>
using DovrinResult = std::expected<T, DovrinError>;
using DovrinDone = std::function<void(DovrinResult<void>)>;

// The text of a JSON value: a string as it is, null or missing empty, anything else its JSON.
QString jsonText(const QJsonValue& v);

struct IpcEndpoint {
  QUrl addr;
  QString token;
  static IpcEndpoint fromJson(const QJsonObject& o);
};

struct ProxiedResource {
  QString name;
  bool mole = false;
  QJsonObject toJson() const;
  static ProxiedResource fromJson(const QJsonObject& o);
  bool operator==(const ProxiedResource&) const = default;
};

struct DovrinStatus {
  QString organization;
  QString state;   // "enabled", "disabled", ...
  QString reason;  // the engine's own words about its state
  QStringList effective_processes;
  std::optional<QStringList> assigned_processes;  // absent and empty differ
  bool allow_user_additions = false;
  QStringList local_processes;
  std::vector<ProxiedResource> resources;
  QStringList active_proxied_processes;
  bool runtime_running = false;
  QString runtime_error;
  QString tunnel_mode;  // "vless", "amneziawg", ...
  // The status of a /status reply object; a list key holding another value fails.
  static DovrinResult<DovrinStatus> fromJson(const QJsonObject& o);
};

struct GatewayAgentBinding {
  QString gateway;  // normalised, non-empty
  QString token;    // non-empty
};

struct EnrollResult {
  QString token;   // non-empty
  QString server;  // possibly empty
};

// The companion engine's program and the texts of the client's failures.
inline constexpr char kEngineExe[] = "dovrin-engine.exe";
inline constexpr char kTokenHeader[] = "X-Dovrin-IPC-Token";
inline constexpr char kEngineRefused[] = "Запуск движка отклонён";
inline constexpr char kEngineSilent[] = "Engine did not respond via IPC";
inline constexpr char kNoToken[] = "Gateway не вернул token";
inline constexpr char kNotLoopback[] = "IPC address is not a loopback address: ";
inline constexpr char kUntrusted[] = "Движок не прошёл проверку подписи: ";

// How long the elevation prompt is not shown again after it was shown.
inline constexpr std::chrono::seconds kPromptPause = 60s;

// The time of the last elevated start of the companion engine and what came of it, shared by
// the clients of this process so that a silent engine does not bring the prompt back on every
// refresh.
struct PromptGate {
  std::optional<std::chrono::steady_clock::time_point> last;
  DovrinError outcome = DovrinError::Raised(kEngineSilent);
  static std::shared_ptr<PromptGate> process();
};

// What tests change; the product keeps the defaults.
struct DovrinClientOptions {
  // Maps the nominal pause or deadline of a call (350 ms, 500 ms, 15 s) to the one used.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> wait;
  // Maps a request's nominal time-out (4 s, 6 s, 8 s, 12 s) to the one used.
  std::function<std::chrono::milliseconds(std::chrono::milliseconds)> request_timeout;
  // The clock of the prompt pause.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::shared_ptr<PromptGate> gate;  // null: PromptGate::process()
  // The folder of the running program; empty: the runner's folder.
  std::filesystem::path program_dir;
  // The publisher key the engine program's signature must verify against; empty: the build's.
  std::string publisher;
};

// The client. Callbacks run on the UI's event loop, never after the client is destroyed.
class DovrinIpcClient : public QObject {
 public:
  explicit DovrinIpcClient(QObject* parent = nullptr, DovrinClientOptions options = {});

  void status(std::function<void(DovrinResult<DovrinStatus>)> done);
  // status; on a failure ensureEngineRunning and status once more.
  void statusOrStart(std::function<void(DovrinResult<DovrinStatus>)> done);
  // Returns when the engine answers; starts it elevated when needed (at most once a minute).
  void ensureEngineRunning(DovrinDone done);
  // POST /restart (every outcome accepted), 500 ms, then ensureEngineRunning (the user's own
  // request: the prompt pause does not hold it back).
  void restartEngine(DovrinDone done);
  void setProcesses(const QStringList& names, DovrinDone done);
  void setMole(const QString& name, bool enabled, DovrinDone done);
  void setResources(const std::vector<ProxiedResource>& resources, DovrinDone done);
  void stopProxy(DovrinDone done);
  // Binds the companion to a control server: over the interface, else through dovrin.json.
  void writeConfig(const QString& address, const QString& hostname, const QString& token,
                   DovrinDone done);
  void tryImportFromGatewayAgent(std::function<void(std::optional<GatewayAgentBinding>)> done);
  void enroll(const QString& email, const QString& address, const QString& hostname,
              const QString& org_code, const QString& password,
              std::function<void(DovrinResult<EnrollResult>)> done);

  // The endpoint of engine_ipc.json as it reads now.
  DovrinResult<IpcEndpoint> readEndpoint() const;
  // The engine's program: the first candidate that exists, else the first candidate.
  std::filesystem::path enginePath() const;
  // The path dovrin.json is written to (the running program's folder when it is writable, else
  // %ProgramData%\QEL.Dovrin).
  DovrinResult<std::filesystem::path> preferredWritableConfigPath() const;
  std::filesystem::path programDir() const;

 private:
  struct Reply {
    int status = 0;
    QString body;  // decoded by the reply's charset
  };
  using ReplyDone = std::function<void(DovrinResult<Reply>)>;
  std::chrono::milliseconds wait(std::chrono::milliseconds nominal) const;
  void ipc(const QByteArray& verb, const QString& route, const std::optional<QByteArray>& body,
           std::chrono::milliseconds timeout, ReplyDone done);
  void send(const QByteArray& verb, const QString& url, const std::optional<QByteArray>& body,
            const QList<QPair<QByteArray, QByteArray>>& headers, std::chrono::milliseconds timeout,
            ReplyDone done);
  void post2xx(const QString& route, const QByteArray& body, const char* what, DovrinDone done);
  void postBinding(const QString& gateway, const QString& hostname, const QString& token,
                   DovrinDone done);
  void ensure(bool force, DovrinDone done);
  void pollStarted(std::chrono::steady_clock::time_point deadline, DovrinDone done);
  void later(std::chrono::milliseconds ms, std::function<void()> fn);
  std::chrono::steady_clock::time_point now() const;

  DovrinClientOptions options_;
  std::shared_ptr<PromptGate> gate_;
};

// The normalised control-server URL: trimmed; with an "http://" or "https://" start
// (case-sensitive) trailing "/" removed; otherwise trailing "/" removed and "https://" put in
// front; empty stays empty.
QString _normalizeGateway(const QString& text);

// %ProgramFiles%\QEL.Dovrin\dovrin-engine.exe and the same under %ProgramFiles(x86)%, for each
// that is set and not blank.
std::vector<std::filesystem::path> installedDovrinEnginePaths();

// The agent.json files the import reads, in order, without blanks and repeats (ignoring case).
std::vector<std::filesystem::path> _gatewayAgentConfigPaths();

// The binding in the first of files that gives one; nullopt when none does.
std::optional<GatewayAgentBinding> importGatewayAgent(
    const std::vector<std::filesystem::path>& files);

// The content of dovrin.json.
QByteArray plainConfigJson(const QString& gateway, const QString& token, const QString& hostname);

// The PowerShell command text that starts program elevated (single quotes doubled).
QString elevatedStartCommand(const std::filesystem::path& program);

// The reply body decoded: UTF-8 for application/json without a charset, the declared charset
// when there is one, Latin-1 otherwise; nullopt for a charset that is not known.
std::optional<QString> decodeReplyBody(const QByteArray& content_type, const QByteArray& body);

// The network host name of this computer.
QString computerHostName();

}  // namespace qel::dovrin_shell
