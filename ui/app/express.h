// The workbench's express panel: the card that shows the express view of the device whose
// session is kept warm, its placement beside or above the device list, and the small tests the
// warm-up and the tile's "Окно" button share.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "app/devicerecord.h"

class QLabel;
class QVBoxLayout;

namespace qel::app {

class ExpressView;

// Where the panel goes in a list area W pixels wide: at the side (width, full height) or above
// the list (full width, 340 high).
struct ExpressPlacement {
  bool side = false;
  int width = 0;   // the panel's width at the side
  int height = 0;  // the panel's height above the list (0 at the side: the full height)
};
ExpressPlacement expressPlacement(int available_width);

// A device offers express when its "express_ready" is "true" and it is not known to lack it.
bool expressOffered(const DeviceRecord& d, const QSet<QString>& unsupported);

// The session id and viewer URL of the device's first tab with a viewer URL, or none; tabs are
// (device id, session id, viewer URL).
std::optional<std::pair<QString, QString>> viewerForDevice(
    const std::vector<std::tuple<QString, QString, QString>>& tabs, const QString& device_id);

// The panel card: header (bolt, "Экспресс-доступ", the device, a close button), a note line and a
// body: offline, the error, progress, or the express view.
class ExpressPanel : public QFrame {
  Q_OBJECT
 public:
  ExpressPanel(std::function<void()> close, QWidget* parent);
  // Shows the device and the body for the state; view may be null.
  void show(const DeviceRecord& device, const std::optional<QString>& error, bool opening,
            ExpressView* view);

 private:
  QLabel* device_;
  QLabel* offline_;
  QLabel* error_;
  QWidget* progress_;
  QVBoxLayout* body_;
  QPointer<ExpressView> view_;
};

}  // namespace qel::app
