// The companion product's "gateway" UI role, held by this UI process while the companion tab is
// allowed: a small record in ui_host.json of the companion's folder, rewritten by every claim and
// removed by a release only when it still names this process.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace qel::dovrin_shell {

// The parsed record: its role (trimmed, non-empty) and the claiming process.
struct UiHostSnap {
  QString role;
  qint64 pid = 0;
  bool operator==(const UiHostSnap&) const = default;
};

class UiHost {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  UiHost(QString directory, qint64 pid, Clock clock = &std::chrono::system_clock::now);

  // %APPDATA%\QEL.Dovrin when APPDATA is set and not blank, else the system's temporary folder.
  static QString defaultDirectory();
  // The host the workbench builds for each call: the default folder, this process, the clock.
  static UiHost forThisProcess();
  // The directory followed by "\ui_host.json".
  QString path() const { return directory_ + "\\ui_host.json"; }
  const QString& directory() const { return directory_; }
  qint64 pid() const { return pid_; }

  // The record of a claim at time t: {"role":"gateway","pid":N,"updated_at":"…Z"}.
  static QString record(qint64 pid, std::chrono::system_clock::time_point t);
  // The snapshot in a record's text; nothing when it is no object, has no role or no time that
  // reads as ISO 8601. malformed (when given) is set for text that is not JSON.
  static std::optional<UiHostSnap> parse(const QString& text, bool* malformed = nullptr);

  // Writes the record (the folder created first); the failure's text, empty on success.
  QString claimNow() const;
  // Removes the record when it names this process as "gateway"; never fails.
  void releaseNow() const;

  // The same on a worker thread; done (optional) runs on the UI's event loop with the claim's
  // failure text (empty: in place).
  void claimGateway(std::function<void(const QString&)> done = {}) const;
  void releaseGateway(std::function<void()> done = {}) const;

 private:
  QString directory_;
  qint64 pid_;
  Clock clock_;
};

}  // namespace qel::dovrin_shell
