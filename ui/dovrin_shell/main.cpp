#include "dovrin_shell/main.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QThreadPool>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "app/engineclient.h"
#include "base/fileutil.h"
#include "platform/codesign.h"
#include "platform/commands.h"
#include "platform/env.h"
#include "platform/machinefile.h"
#include "platform/procenv.h"

#ifndef QEL_DOVRIN_PUBLISHER_KEY
#define QEL_DOVRIN_PUBLISHER_KEY ""
#endif

namespace qel::dovrin_shell {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr char kFolder[] = "QEL.Dovrin";
constexpr char kEndpointFile[] = "engine_ipc.json";
constexpr char kConfigFile[] = "dovrin.json";

std::string utf8(const QString& s) {
  return s.toStdString();
}

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

fs::path qpath(const QString& s) {
  return fs::path(utf8(s));
}

// A variable's value, or nullopt when it is unset or blank.
std::optional<std::string> envValue(const char* name) {
  std::optional<std::string> v = platform::Getenv(name);
  if (!v || QString::fromStdString(*v).trimmed().isEmpty()) return std::nullopt;
  return v;
}

bool isThere(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The list value of a status key: empty when missing or null, the elements' texts, or an error
// for another value.
DovrinResult<QStringList> textList(const QJsonObject& o, const char* key) {
  QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return QStringList{};
  if (!v.isArray()) {
    return std::unexpected(
        DovrinError::Platform(QString("status: %1 is not a list").arg(QLatin1StringView(key))));
  }
  QStringList out;
  for (const QJsonValue& e : v.toArray()) out << jsonText(e);
  return out;
}

QByteArray compact(const ordered_json& j) {
  return QByteArray::fromStdString(j.dump());
}

// Whether path lies inside folder (both made absolute and normal first).
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto [fi, pi] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
  return fi == f.end() && pi != p.end();
}

// The program-files folders of this machine.
std::vector<fs::path> programFilesRoots() {
  std::vector<fs::path> out;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto v = envValue(var)) out.push_back(qpath(qs(*v).trimmed()));
  }
  return out;
}

// The probe of a folder's writability: its folder created, a file written, flushed, deleted.
bool probeWritable(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return false;
  fs::path probe = target;
  probe += ".write_test";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << "ok";
    f.flush();
    if (!f) return false;
  }
  return fs::remove(probe, ec) && !ec;
}

}  // namespace

QString jsonText(const QJsonValue& v) {
  if (v.isUndefined() || v.isNull()) return {};
  if (v.isString()) return v.toString();
  if (v.isBool()) return v.toBool() ? "true" : "false";
  if (v.isDouble()) {
    double d = v.toDouble();
    if (d == static_cast<double>(static_cast<qint64>(d))) return QString::number(v.toInteger());
    return QString::number(d);
  }
  QByteArray encoded = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(encoded.mid(1, encoded.size() - 2));
}

IpcEndpoint IpcEndpoint::fromJson(const QJsonObject& o) {
  return {QUrl(jsonText(o.value("addr"))), jsonText(o.value("token"))};
}

QJsonObject ProxiedResource::toJson() const {
  return {{"name", name}, {"mole", mole}};
}

ProxiedResource ProxiedResource::fromJson(const QJsonObject& o) {
  QJsonValue m = o.value("mole");
  return {jsonText(o.value("name")), m.isBool() && m.toBool()};
}

DovrinResult<DovrinStatus> DovrinStatus::fromJson(const QJsonObject& o) {
  auto flag = [&](const char* key) {
    QJsonValue v = o.value(key);
    return v.isBool() && v.toBool();
  };
  DovrinStatus s;
  s.organization = jsonText(o.value("organization"));
  s.state = jsonText(o.value("state"));
  s.reason = jsonText(o.value("reason"));
  auto effective = textList(o, "effective_processes");
  if (!effective) return std::unexpected(effective.error());
  s.effective_processes = *effective;
  if (QJsonValue a = o.value("assigned_processes"); a.isArray()) {
    QStringList list;
    for (const QJsonValue& e : a.toArray()) list << jsonText(e);
    s.assigned_processes = list;
  }
  s.allow_user_additions = flag("allow_user_additions");
  auto local = textList(o, "local_processes");
  if (!local) return std::unexpected(local.error());
  s.local_processes = *local;
  QJsonValue r = o.value("resources");
  if (!r.isUndefined() && !r.isNull()) {
    if (!r.isArray())
      return std::unexpected(DovrinError::Platform("status: resources is not a list"));
    for (const QJsonValue& e : r.toArray()) {
      if (!e.isObject()) continue;
      ProxiedResource res = ProxiedResource::fromJson(e.toObject());
      if (res.name.trimmed().isEmpty()) continue;
      s.resources.push_back(res);
    }
  }
  auto active = textList(o, "active_proxied_processes");
  if (!active) return std::unexpected(active.error());
  s.active_proxied_processes = *active;
  s.runtime_running = flag("runtime_running");
  s.runtime_error = jsonText(o.value("runtime_error"));
  s.tunnel_mode = jsonText(o.value("tunnel_mode"));
  return s;
}

std::shared_ptr<PromptGate> PromptGate::process() {
  static auto gate = std::make_shared<PromptGate>();
  return gate;
}

QString _normalizeGateway(const QString& text) {
  QString t = text.trimmed();
  if (t.isEmpty()) return t;
  const bool schemed = t.startsWith("http://") || t.startsWith("https://");
  while (t.endsWith('/')) t.chop(1);
  return schemed ? t : "https://" + t;
}

std::vector<fs::path> installedDovrinEnginePaths() {
  std::vector<fs::path> out;
  for (const fs::path& root : programFilesRoots()) out.push_back(root / kFolder / kEngineExe);
  return out;
}

std::vector<fs::path> _gatewayAgentConfigPaths() {
  QString program_data = qs(platform::Getenv("ProgramData").value_or("C:\\ProgramData"));
  std::vector<QString> raw = {
      program_data + "/QELGateway2/agent.json",
      program_data + "/QELGateway/agent.json",
  };
  if (auto app_data = platform::Getenv("APPDATA"); app_data && !app_data->empty()) {
    raw.push_back(qs(*app_data) + "/QELGateway/agent.json");
    raw.push_back(qs(*app_data) + "/QELGateway2/agent.json");
  }
  std::vector<fs::path> out;
  QStringList seen;
  for (const QString& r : raw) {
    QString c = r.trimmed();
    if (c.isEmpty() || seen.contains(c, Qt::CaseInsensitive)) continue;
    seen << c;
    out.push_back(qpath(c));
  }
  return out;
}

std::optional<GatewayAgentBinding> importGatewayAgent(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    if (!isThere(file)) continue;
    auto text = ReadFileLimited(file, 1 << 20);
    if (!text) continue;
    // Read loosely, not with the agent's own decoder: any value gives its text, and a file the
    // agent would refuse for another key still binds.
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*text), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) continue;
    const QJsonObject cfg = doc.object();
    const QJsonValue servers = cfg.value("servers");
    const QString first_server = servers.isArray() && !servers.toArray().isEmpty()
                                     ? jsonText(servers.toArray().first())
                                     : QString();
    QString gateway;
    for (const QString& candidate : {jsonText(cfg.value("active_url")).trimmed(),
                                     jsonText(cfg.value("server")), first_server}) {
      gateway = _normalizeGateway(candidate);
      if (!gateway.isEmpty()) break;
    }
    QString token = jsonText(cfg.value("token")).trimmed();
    if (!gateway.isEmpty() && !token.isEmpty()) return GatewayAgentBinding{gateway, token};
  }
  return std::nullopt;
}

QByteArray plainConfigJson(const QString& gateway, const QString& token, const QString& hostname) {
  ordered_json j = ordered_json::object();
  j["gateway"] = utf8(gateway);
  j["agent_token"] = utf8(token.trimmed());
  j["hostname"] = utf8(hostname);
  j["processes"] = {"telegram.exe", "whatsapp.exe", "discord.exe"};
  ordered_json tunnel = ordered_json::object();
  tunnel["enabled"] = false;
  tunnel["ws_url"] = "";
  tunnel["remote_dns"] = "";
  j["tunnel"] = tunnel;
  return QByteArray::fromStdString(j.dump(2));
}

QString elevatedStartCommand(const fs::path& program) {
  QString path = qs(program.string());
  path.replace("'", "''");
  return "Start-Process -FilePath '" + path + "' -Verb RunAs -WindowStyle Hidden";
}

std::optional<QString> decodeReplyBody(const QByteArray& content_type, const QByteArray& body) {
  QList<QByteArray> parts = content_type.split(';');
  QByteArray mime = parts.value(0).trimmed().toLower();
  std::optional<QByteArray> charset;
  for (qsizetype i = 1; i < parts.size(); i++) {
    QByteArray p = parts[i].trimmed();
    if (p.toLower().startsWith("charset=")) {
      QByteArray v = p.mid(8).trimmed();
      if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
      charset = v;
    }
  }
  if (charset) {
    QStringDecoder d(charset->constData());
    if (!d.isValid()) return std::nullopt;
    return d.decode(body);
  }
  if (mime == "application/json") return QString::fromUtf8(body);
  return QString::fromLatin1(body);
}

QString computerHostName() {
  return qs(platform::ComputerName());
}

// ---- The client ------------------------------------------------------------------------------

DovrinIpcClient::DovrinIpcClient(QObject* parent, DovrinClientOptions options)
    : QObject(parent), options_(std::move(options)) {
  gate_ = options_.gate ? options_.gate : PromptGate::process();
}

std::chrono::milliseconds DovrinIpcClient::wait(std::chrono::milliseconds nominal) const {
  return options_.wait ? options_.wait(nominal) : nominal;
}

std::chrono::steady_clock::time_point DovrinIpcClient::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void DovrinIpcClient::later(std::chrono::milliseconds ms, std::function<void()> fn) {
  QTimer::singleShot(ms, this, std::move(fn));
}

fs::path DovrinIpcClient::programDir() const {
  if (!options_.program_dir.empty()) return options_.program_dir;
  return qpath(QCoreApplication::applicationDirPath());
}

DovrinResult<IpcEndpoint> DovrinIpcClient::readEndpoint() const {
  auto app_data = envValue("APPDATA");
  if (!app_data) return std::unexpected(DovrinError::Raised("APPDATA is empty"));
  fs::path file = fs::path(*app_data) / kFolder / kEndpointFile;
  if (!isThere(file)) {
    return std::unexpected(DovrinError::Raised("Missing endpoint file: " + qs(file.string())));
  }
  auto text = ReadFileLimited(file, 1 << 20);
  if (!text) return std::unexpected(DovrinError::Platform(qs(text.error().Message())));
  QJsonParseError pe;
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*text), &pe);
  if (pe.error != QJsonParseError::NoError) {
    return std::unexpected(DovrinError::Platform(
        QString("%1: %2 (offset %3)").arg(qs(file.string()), pe.errorString()).arg(pe.offset)));
  }
  if (!doc.isObject()) {
    return std::unexpected(
        DovrinError::Platform(QString("%1: not a JSON object").arg(qs(file.string()))));
  }
  return IpcEndpoint::fromJson(doc.object());
}

void DovrinIpcClient::send(const QByteArray& verb, const QString& url,
                           const std::optional<QByteArray>& body,
                           const QList<QPair<QByteArray, QByteArray>>& headers,
                           std::chrono::milliseconds timeout, ReplyDone done) {
  QNetworkReply* reply = app::sendOnce(verb, url, body ? &*body : nullptr,
                                       body ? "application/json" : nullptr, headers);
  // The wait covers the whole exchange, from the start to the end of the reply's body.
  auto timed_out = std::make_shared<bool>(false);
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, reply, [reply, timed_out] {
    *timed_out = true;
    reply->abort();
  });
  timer->start(options_.request_timeout ? options_.request_timeout(timeout) : timeout);
  QPointer<DovrinIpcClient> self(this);
  connect(reply, &QNetworkReply::finished, this, [=, done = std::move(done)] {
    if (!self) return;
    if (*timed_out) return done(std::unexpected(DovrinError::Platform(app::timeoutText(timeout))));
    QVariant st = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!st.isValid()) return done(std::unexpected(DovrinError::Platform(reply->errorString())));
    std::optional<QString> text = decodeReplyBody(
        reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), reply->readAll());
    if (!text) return done(std::unexpected(DovrinError::Platform("unknown reply charset")));
    done(Reply{st.toInt(), *text});
  });
}

void DovrinIpcClient::ipc(const QByteArray& verb, const QString& route,
                          const std::optional<QByteArray>& body, std::chrono::milliseconds timeout,
                          ReplyDone done) {
  auto ep = readEndpoint();
  auto fail_soon = [this, &done](DovrinError e) {
    later(0ms, [done = std::move(done), e] { done(std::unexpected(e)); });
  };
  if (!ep) return fail_soon(ep.error());
  const QUrl& addr = ep->addr;
  if (!addr.isValid() || addr.host().isEmpty()) {
    return fail_soon(DovrinError::Platform("IPC address is missing or unreadable"));
  }
  // The token goes only to this PC: an address elsewhere is never asked.
  const QString host = addr.host();
  if (host.compare("localhost", Qt::CaseInsensitive) != 0 && !QHostAddress(host).isLoopback()) {
    return fail_soon(DovrinError::Raised(kNotLoopback + addr.toString()));
  }
  QUrl url = addr;
  url.setPath(route);
  url.setQuery(QString());
  url.setFragment(QString());
  send(verb, url.toString(QUrl::FullyEncoded), body, {{kTokenHeader, ep->token.toUtf8()}}, timeout,
       std::move(done));
}

void DovrinIpcClient::status(std::function<void(DovrinResult<DovrinStatus>)> done) {
  ipc("GET", "/status", std::nullopt, 6s, [done = std::move(done)](DovrinResult<Reply> r) {
    if (!r) return done(std::unexpected(r.error()));
    if (r->status != 200) {
      return done(
          std::unexpected(DovrinError::Raised(QString("IPC status HTTP %1").arg(r->status))));
    }
    QJsonParseError pe;
    QJsonDocument doc = QJsonDocument::fromJson(r->body.toUtf8(), &pe);
    if (pe.error != QJsonParseError::NoError) {
      return done(std::unexpected(DovrinError::Platform(
          QString("status reply: %1 (offset %2)").arg(pe.errorString()).arg(pe.offset))));
    }
    if (!doc.isObject()) {
      return done(std::unexpected(DovrinError::Platform("status reply is not a JSON object")));
    }
    done(DovrinStatus::fromJson(doc.object()));
  });
}

void DovrinIpcClient::post2xx(const QString& route, const QByteArray& body, const char* what,
                              DovrinDone done) {
  ipc("POST", route, body, 8s, [what, done = std::move(done)](DovrinResult<Reply> r) {
    if (!r) return done(std::unexpected(r.error()));
    if (r->status < 200 || r->status > 299) {
      return done(std::unexpected(DovrinError::Raised(
          QString("IPC %1 HTTP %2").arg(QLatin1StringView(what)).arg(r->status))));
    }
    done({});
  });
}

void DovrinIpcClient::setProcesses(const QStringList& names, DovrinDone done) {
  ordered_json list = ordered_json::array();
  for (const QString& n : names) list.push_back(utf8(n));
  ordered_json j = ordered_json::object();
  j["processes"] = list;
  post2xx("/processes", compact(j), "processes", std::move(done));
}

void DovrinIpcClient::setMole(const QString& name, bool enabled, DovrinDone done) {
  ordered_json j = ordered_json::object();
  j["name"] = utf8(name);
  j["enabled"] = enabled;
  post2xx("/mole", compact(j), "mole", std::move(done));
}

void DovrinIpcClient::setResources(const std::vector<ProxiedResource>& resources, DovrinDone done) {
  ordered_json list = ordered_json::array();
  for (const ProxiedResource& r : resources) {
    ordered_json e = ordered_json::object();
    e["name"] = utf8(r.name);
    e["mole"] = r.mole;
    list.push_back(e);
  }
  ordered_json j = ordered_json::object();
  j["resources"] = list;
  post2xx("/resources", compact(j), "resources", std::move(done));
}

void DovrinIpcClient::stopProxy(DovrinDone done) {
  ipc("POST", "/stop", std::nullopt, 8s, [done = std::move(done)](DovrinResult<Reply> r) {
    if (!r) return done(std::unexpected(r.error()));
    if (r->status < 200 || r->status > 299) {
      return done(std::unexpected(DovrinError::Raised(QString("IPC stop HTTP %1").arg(r->status))));
    }
    done({});
  });
}

void DovrinIpcClient::postBinding(const QString& gateway, const QString& hostname,
                                  const QString& token, DovrinDone done) {
  ordered_json j = ordered_json::object();
  j["gateway"] = utf8(gateway);
  j["token"] = utf8(token.trimmed());
  j["hostname"] = utf8(hostname);
  post2xx("/binding", compact(j), "binding", std::move(done));
}

void DovrinIpcClient::statusOrStart(std::function<void(DovrinResult<DovrinStatus>)> done) {
  status([this, done = std::move(done)](DovrinResult<DovrinStatus> first) mutable {
    if (first) return done(std::move(first));
    ensure(false, [this, done = std::move(done)](DovrinResult<void> started) mutable {
      if (!started) return done(std::unexpected(started.error()));
      status(std::move(done));
    });
  });
}

void DovrinIpcClient::ensureEngineRunning(DovrinDone done) {
  ensure(false, std::move(done));
}

fs::path DovrinIpcClient::enginePath() const {
  std::vector<fs::path> candidates;
  // The runner's own folder counts only when the runner is installed machine-wide: a program is
  // started elevated only from a folder that administrators alone write.
  fs::path beside = programDir() / kEngineExe;
  for (const fs::path& root : programFilesRoots()) {
    if (inside(beside, root)) {
      candidates.push_back(beside);
      break;
    }
  }
  for (const fs::path& p : installedDovrinEnginePaths()) candidates.push_back(p);
  if (candidates.empty()) return beside;
  for (const fs::path& c : candidates) {
    if (isThere(c)) return c;
  }
  return candidates.front();
}

void DovrinIpcClient::ensure(bool force, DovrinDone done) {
  status([this, force, done = std::move(done)](DovrinResult<DovrinStatus> s) mutable {
    if (s && s->runtime_running) return done({});
    fs::path path = enginePath();
    if (!isThere(path)) {
      return done(std::unexpected(DovrinError::Raised("Not found: " + qs(path.string()))));
    }
    // Only a program of an install folder that administrators alone write is started elevated.
    const std::vector<fs::path> roots = programFilesRoots();
    if (std::none_of(roots.begin(), roots.end(),
                     [&](const fs::path& root) { return inside(path, root); })) {
      return done(std::unexpected(DovrinError::Raised(kUntrusted + qs(path.string()))));
    }
    const auto at = now();
    if (!force && gate_->last && at - *gate_->last < kPromptPause) {
      return done(std::unexpected(gate_->outcome));
    }
    std::string publisher =
        options_.publisher.empty() ? std::string(QEL_DOVRIN_PUBLISHER_KEY) : options_.publisher;
    // The pause counts from a prompt really shown; a refusal before it (an untrusted program)
    // gives the old pause back.
    const PromptGate before = *gate_;
    gate_->last = at;
    gate_->outcome = DovrinError::Raised(kEngineSilent);
    // The signature check reads the whole program and PowerShell waits for the prompt: both off
    // the event loop.
    QPointer<DovrinIpcClient> self(this);
    auto finish = std::make_shared<DovrinDone>(std::move(done));
    QThreadPool::globalInstance()->start([self, path, publisher, finish, before] {
      std::optional<DovrinError> failed;
      bool prompted = false;
      if (Error e = platform::VerifyCodeSignature(path, publisher)) {
        failed = DovrinError::Raised(kUntrusted + qs(path.string()));
      } else {
        prompted = true;
        platform::CommandResult r = platform::RunCommand(
            Context::Background(),
            {.program = "powershell",
             .args = {"-NoProfile", "-Command", utf8(elevatedStartCommand(path))}});
        if (r.exit_code != 0) failed = DovrinError::Raised(kEngineRefused);
      }
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [self, failed, prompted, finish, before] {
            if (!self) return;
            if (!prompted) *self->gate_ = before;
            if (failed) {
              if (prompted) self->gate_->outcome = *failed;
              return (*finish)(std::unexpected(*failed));
            }
            self->pollStarted(std::chrono::steady_clock::now() + self->wait(15s),
                              std::move(*finish));
          },
          Qt::QueuedConnection);
    });
  });
}

void DovrinIpcClient::pollStarted(std::chrono::steady_clock::time_point deadline, DovrinDone done) {
  if (std::chrono::steady_clock::now() >= deadline) {
    return done(std::unexpected(DovrinError::Raised(kEngineSilent)));
  }
  later(wait(350ms), [this, deadline, done = std::move(done)]() mutable {
    status([this, deadline, done = std::move(done)](DovrinResult<DovrinStatus> s) mutable {
      if (s) return done({});
      pollStarted(deadline, std::move(done));
    });
  });
}

void DovrinIpcClient::restartEngine(DovrinDone done) {
  ipc("POST", "/restart", std::nullopt, 4s,
      [this, done = std::move(done)](DovrinResult<Reply>) mutable {
        later(wait(500ms),
              [this, done = std::move(done)]() mutable { ensure(true, std::move(done)); });
      });
}

DovrinResult<fs::path> DovrinIpcClient::preferredWritableConfigPath() const {
  fs::path preferred = programDir() / kConfigFile;
  if (probeWritable(preferred)) return preferred;
  std::string program_data = platform::Getenv("ProgramData").value_or("C:\\ProgramData");
  fs::path fallback = fs::path(program_data) / kFolder / kConfigFile;
  std::error_code ec;
  fs::create_directories(fallback.parent_path(), ec);
  if (ec) {
    return std::unexpected(DovrinError::Platform(
        QString("%1: %2").arg(qs(fallback.parent_path().string()), qs(ec.message()))));
  }
  return fallback;
}

void DovrinIpcClient::writeConfig(const QString& address, const QString& hostname,
                                  const QString& token, DovrinDone done) {
  QString host = hostname.trimmed();
  if (host.isEmpty()) host = computerHostName();
  QString gateway = _normalizeGateway(address);
  postBinding(
      gateway, host, token,
      [this, gateway, host, token, done = std::move(done)](DovrinResult<void> bound) mutable {
        if (bound) return done({});
        auto path = preferredWritableConfigPath();
        std::optional<DovrinError> failed;
        if (!path) {
          failed = path.error();
        } else if (Error e = platform::WritePrivateFile(
                       *path, plainConfigJson(gateway, token, host).toStdString())) {
          failed = DovrinError::Platform(qs(e.Message()));
        }
        if (!failed) return done({});
        // Neither the interface nor a file: start the engine and bind over it once more.
        ensure(false,
               [this, gateway, host, token, done = std::move(done)](DovrinResult<void> up) mutable {
                 if (!up) return done(std::move(up));
                 postBinding(gateway, host, token, std::move(done));
               });
      });
}

void DovrinIpcClient::tryImportFromGatewayAgent(
    std::function<void(std::optional<GatewayAgentBinding>)> done) {
  std::optional<GatewayAgentBinding> found = importGatewayAgent(_gatewayAgentConfigPaths());
  later(0ms, [found, done = std::move(done)] { done(found); });
}

void DovrinIpcClient::enroll(const QString& email, const QString& address, const QString& hostname,
                             const QString& org_code, const QString& password,
                             std::function<void(DovrinResult<EnrollResult>)> done) {
  QString host = hostname.trimmed();
  if (host.isEmpty()) host = computerHostName();
  ordered_json j = ordered_json::object();
  j["org_code"] = utf8(org_code.trimmed());
  j["email"] = utf8(email.trimmed());
  j["password"] = utf8(password);
  j["hostname"] = utf8(host);
  send("POST", _normalizeGateway(address) + "/api/enroll/agent", compact(j), {}, 12s,
       [done = std::move(done)](DovrinResult<Reply> r) {
         if (!r) return done(std::unexpected(r.error()));
         QString body = r->body.trimmed();
         QJsonObject o;
         if (!body.isEmpty()) {
           QJsonParseError pe;
           QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &pe);
           if (pe.error != QJsonParseError::NoError) {
             // Qt reads only objects and arrays at the top; any other JSON value counts as one.
             QJsonParseError inner;
             QJsonDocument wrapped = QJsonDocument::fromJson("[" + body.toUtf8() + "]", &inner);
             if (inner.error != QJsonParseError::NoError || wrapped.array().size() != 1) {
               return done(
                   std::unexpected(DovrinError::Platform(QString("enrolment reply: %1 (offset %2)")
                                                             .arg(pe.errorString())
                                                             .arg(pe.offset))));
             }
           } else if (doc.isObject()) {
             o = doc.object();
           }
         }
         if (r->status >= 200 && r->status <= 299) {
           QString token = jsonText(o.value("token"));
           if (token.isEmpty()) return done(std::unexpected(DovrinError::Raised(kNoToken)));
           return done(EnrollResult{token, jsonText(o.value("server"))});
         }
         QJsonValue error = o.value("error");
         if (error.isUndefined() || error.isNull()) {
           return done(std::unexpected(DovrinError::Raised(QString::number(r->status))));
         }
         done(std::unexpected(DovrinError::Raised(jsonText(error))));
       });
}

}  // namespace qel::dovrin_shell
