// The express warm-up's state and rules: at most one screen session kept ready for one device,
// the generation that makes the answers of earlier requests stale, the panel's open state and
// the devices known to send no taskbar windows. The page does the engine calls; this says what
// each step changes.
#pragma once

#include <QSet>
#include <QString>

#include <functional>
#include <optional>

#include "app/devicerecord.h"

namespace qel::app {

class ExpressWarmup {
 public:
  // The text the panel shows for a device that offers no express.
  static constexpr char kNotOffered[] =
      "Агент на этом компьютере ещё не присылает окна панели задач.";

  // hold and release take and give back a hold on the hub of a viewer URL.
  ExpressWarmup(std::function<void(const QString&)> hold,
                std::function<void(const QString&)> release);

  const std::optional<QString>& session() const { return session_; }
  const std::optional<QString>& viewer() const { return viewer_; }
  const std::optional<QString>& device() const { return device_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& openAfterWarm() const { return open_after_warm_; }
  bool opening() const { return opening_; }
  bool shown() const { return shown_; }
  int generation() const { return generation_; }
  // Only grows.
  const QSet<QString>& unsupported() const { return unsupported_; }

  // The device has "express_ready" and is not known to lack it.
  bool offered(const DeviceRecord& d) const;
  // The warm-up belongs to the device and has a viewer URL.
  bool live(const QString& id) const;
  // Live, with a session that a screen tab can share.
  bool usable(const QString& id) const;
  // The warm-up of the device is being created.
  bool creating(const QString& id) const { return opening_ && device_ == id; }
  // A session exists or is being created.
  bool exists() const { return session_.has_value() || opening_; }
  // An answer of the request with this generation may still be used.
  bool current(int generation) const { return generation == generation_; }
  // The device the open panel shows: its warm-up is live, being created or failed.
  std::optional<QString> panelDevice() const;

  // What selecting a device (the panel closed) asks: drop the warm-up there is, then open one.
  struct Warm {
    bool detach = false, open = false;
  };
  Warm warm(const DeviceRecord& d, bool selected) const;

  // "Окно" on a device: closes the open panel when it shows this device's live, opening or
  // failed warm-up; otherwise another device's warm-up is dropped first and then show runs.
  bool closesOn(const QString& id) const;
  bool othersExist(const QString& id) const { return exists() && device_ != id; }
  enum class Show { Keep, Open, Refused };
  // Opens the panel for the device: Keep when its warm-up is live or being created, Open when
  // one is to be created, Refused (the panel shows kNotOffered) when it offers no express.
  Show show(const DeviceRecord& d);

  // A new request for the device: its generation; the session it replaces is the one before.
  struct Begun {
    int generation = 0;
    std::optional<QString> previous;
  };
  Begun begin(const QString& id);
  // Makes the session and viewer URL the device's warm-up; the hub hold follows the URL.
  void adopt(const QString& id, const QString& session, const QString& viewer);
  void clearError() { error_.reset(); }
  // A current request failed: true when a screen open that waited for it is cancelled.
  bool fail(const QString& id, const QString& error);
  // A screen open of the device waits for its warm-up.
  void waitToOpen(const QString& id) { open_after_warm_ = id; }
  // True (and forgotten) when a screen open of the device waited for its warm-up.
  bool takeOpenAfterWarm(const QString& id);

  // Drops the warm-up (every answer on its way becomes stale) and releases its hold; says its
  // session and whether a waiting screen open was cancelled with it.
  struct Dropped {
    std::optional<QString> session;
    bool openCancelled = false;
  };
  Dropped detach(std::optional<QString> error = std::nullopt);
  // The express view found no taskbar windows of the device.
  void markUnsupported(const QString& id);

 private:
  std::function<void(const QString&)> hold_, release_;
  std::optional<QString> session_, viewer_, device_, error_, open_after_warm_;
  bool opening_ = false, shown_ = false;
  QSet<QString> unsupported_;
  int generation_ = 0;
};

}  // namespace qel::app
