#include "app/expresswarmup.h"

#include <utility>

#include "app/express.h"

namespace qel::app {

ExpressWarmup::ExpressWarmup(std::function<void(const QString&)> hold,
                             std::function<void(const QString&)> release)
    : hold_(std::move(hold)), release_(std::move(release)) {}

bool ExpressWarmup::offered(const DeviceRecord& d) const {
  return expressOffered(d, unsupported_);
}

bool ExpressWarmup::live(const QString& id) const {
  return device_ == id && viewer_ && !viewer_->isEmpty();
}

bool ExpressWarmup::usable(const QString& id) const {
  return live(id) && session_.has_value();
}

std::optional<QString> ExpressWarmup::panelDevice() const {
  if (!shown_ || !device_) return std::nullopt;
  if (!(live(*device_) || opening_ || error_)) return std::nullopt;
  return device_;
}

ExpressWarmup::Warm ExpressWarmup::warm(const DeviceRecord& d, bool selected) const {
  // An open panel is driven only by its button.
  if (shown_) return {};
  if (!d.id.isEmpty() && d.online() && offered(d)) {
    // A failed warm-up is not retried by selecting again.
    if (device_ == d.id && (opening_ || live(d.id) || error_)) return {};
    return {exists(), selected};
  }
  return {exists() || device_.has_value(), false};
}

bool ExpressWarmup::closesOn(const QString& id) const {
  return shown_ && device_ == id && (live(id) || opening_ || error_);
}

ExpressWarmup::Show ExpressWarmup::show(const DeviceRecord& d) {
  shown_ = true;
  if (!offered(d)) {
    device_ = d.id;
    error_ = QString::fromUtf8(kNotOffered);
    return Show::Refused;
  }
  if (device_ == d.id && (live(d.id) || opening_)) return Show::Keep;
  if (device_ == d.id) error_.reset();
  return Show::Open;
}

ExpressWarmup::Begun ExpressWarmup::begin(const QString& id) {
  Begun b{++generation_, session_};
  opening_ = true;
  error_.reset();
  device_ = id;
  return b;
}

void ExpressWarmup::adopt(const QString& id, const QString& session, const QString& viewer) {
  const QString old = viewer_.value_or(QString());
  session_ = session;
  viewer_ = viewer;
  device_ = id;
  opening_ = false;
  // An unchanged URL keeps the one hold it has.
  if (viewer != old) {
    if (!old.isEmpty()) release_(old);
    hold_(viewer);
  }
}

bool ExpressWarmup::fail(const QString& id, const QString& error) {
  opening_ = false;
  error_ = error;
  return takeOpenAfterWarm(id);
}

bool ExpressWarmup::takeOpenAfterWarm(const QString& id) {
  if (open_after_warm_ != id) return false;
  open_after_warm_.reset();
  return true;
}

ExpressWarmup::Dropped ExpressWarmup::detach(std::optional<QString> error) {
  ++generation_;
  Dropped dropped{std::exchange(session_, std::nullopt), open_after_warm_.has_value()};
  const QString url = std::exchange(viewer_, std::nullopt).value_or(QString());
  device_.reset();
  opening_ = false;
  shown_ = false;
  error_ = std::move(error);
  open_after_warm_.reset();
  if (!url.isEmpty()) release_(url);
  return dropped;
}

void ExpressWarmup::markUnsupported(const QString& id) {
  if (!id.isEmpty()) unsupported_.insert(id);
}

}  // namespace qel::app
