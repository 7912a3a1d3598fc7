// The applications of this PC's Start menu and the choice of one program for the companion's
// process list: the Start-menu scan and the open-file pick (two PowerShell scripts run as child
// processes), the decoding of their output whatever its encoding, and the picker dialog that
// combines both and gives a program's file name without folder, lower-cased, ending in ".exe".
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QByteArray;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QLabel;

namespace qel::dovrin_shell {

using namespace std::chrono_literals;

// One Start-menu entry: the shortcut's name (trimmed, non-empty) and the target program's file
// name without folder (trimmed, lower-cased, non-empty).
struct InstalledApp {
  QString name;
  QString exe;
  bool operator==(const InstalledApp&) const = default;
};

// The outcome of a script or of an operation built on one: the value, or the failure's text.
// raised: the failure carries a message of the operation (shown as "Exception: <message>").
template <class T>
struct Outcome {
  T value{};
  QString error;
  bool failed = false;
  bool raised = false;
  // The failure as the picker shows it.
  QString text() const { return raised ? "Exception: " + error : error; }
};

inline constexpr std::chrono::milliseconds kScanWait = 45s;
inline constexpr std::chrono::milliseconds kPickWait = 300s;
inline constexpr char kScanFailed[] = "не удалось прочитать меню Пуск";
inline constexpr char kPickFailed[] = "не удалось открыть выбор файла";

// The two scripts, as they are run.
extern const QString kStartMenuScript;
extern const QString kPickScript;

// Text of a child's output: UTF-16LE (with the FF FE mark, or recognised by its zero bytes),
// UTF-8 (an EF BB BF mark dropped), else the legacy Cyrillic code page that fits it better
// (CP866 or Windows-1251).
QString decodeProcessOutput(const QByteArray& bytes);
// The script's UTF-16LE bytes in Base64, as -EncodedCommand takes it.
QString encodePowerShell(const QString& script);
// powershell.exe's arguments for a script: -NoProfile, -NonInteractive or -STA, the policy and
// the encoded script.
QStringList powerShellArgs(const QString& script, bool sta);

using ScriptDone = std::function<void(const Outcome<QString>&)>;
// Runs a script in powershell.exe on a worker thread and waits up to timeout; done gets the
// trimmed, decoded standard output (exit code 0), else the decoded standard error (or fallback
// when that is empty) as a raised failure, or a time-out or start failure. done runs on the UI's
// event loop, and not at all when context is gone by then.
void runScript(QObject* context, const QString& script, const QString& fallback,
               std::chrono::milliseconds timeout, bool sta, ScriptDone done);

// The applications in the scan script's output, sorted by name (lower-cased, code-unit order).
// Empty output or "null" gives none; a single object counts as a list of one; malformed JSON
// fails.
Outcome<QList<InstalledApp>> parseInstalledApps(const QString& output);
// The file name in the pick script's output: after the last backslash or slash, lower-cased,
// when it ends with ".exe"; nothing otherwise.
std::optional<QString> pickedExe(const QString& output);

// The Start menu's applications (45 s).
void loadInstalledApps(QObject* context,
                       std::function<void(const Outcome<QList<InstalledApp>>&)> done,
                       std::chrono::milliseconds timeout = kScanWait);
// A program file chosen in the open-file dialog (300 s); nothing when cancelled.
void pickExeFile(QObject* context, std::function<void(const Outcome<std::optional<QString>>&)> done,
                 std::chrono::milliseconds timeout = kPickWait);

// The applications whose name (lower-cased) or exe contains the query (trimmed, lower-cased);
// an empty query keeps them all.
QList<InstalledApp> filterApps(const QList<InstalledApp>& apps, const QString& query);

// "Выберите приложение": a search field over the Start menu's applications, a row per
// application, "Указать exe…" and "Отмена". Closes accepted with chosen() set, or rejected.
class AppPickerDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AppPickerDialog(QWidget* parent = nullptr);
  // The program chosen (after accept).
  std::optional<QString> chosen() const { return chosen_; }
  // Runs the dialog modally; the chosen program or nothing.
  static std::optional<QString> pick(QWidget* parent);

  // The dialog's state, for its views and tests.
  bool loading() const { return loading_; }
  const QList<InstalledApp>& apps() const { return apps_; }
  const QString& error() const { return error_; }
  QList<InstalledApp> shown() const;

 signals:
  void picked(const QString& exe);

 private:
  void load();
  void browse();
  void choose(const QString& exe);
  void refill();

  QLineEdit* search_ = nullptr;
  QStackedWidget* body_ = nullptr;
  QLabel* error_label_ = nullptr;
  QLabel* empty_label_ = nullptr;
  QListWidget* list_ = nullptr;
  QList<InstalledApp> apps_;
  QString error_;
  bool loading_ = true;
  std::optional<QString> chosen_;
};

}  // namespace qel::dovrin_shell
