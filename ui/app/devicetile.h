// A device tile of the workbench's list: the card with the device's title and kind badge, its
// description line, its status and the three mode buttons ("Окно", "Экран", "RDP"), built when
// the tile scrolls into view; and the looks the mode buttons take from the page's state.
#pragma once

#include <QFrame>
#include <QString>

#include <functional>

#include "app/devicerecord.h"

namespace qel::app {

class ExpressWarmup;

// The tile's fixed height and widest width.
inline constexpr int kTileHeight = 156, kTileMaxWidth = 360;

// The looks of the mode buttons ("enabled", "disabled", "lit" or "busy") and the window button's
// tooltip.
struct TileLooks {
  QString window, screen, rdp;
  QString windowTip;
  bool rdpMarked = false;  // the RDP button reads "RDP ✓"
  bool operator==(const TileLooks&) const = default;
};
// The looks for a device given the express warm-up, the page's busy key (the device id with
// ":screen" or ":rdp" while such a session opens) and whether the device has an RDP mark.
TileLooks tileLooks(const DeviceRecord& d, const ExpressWarmup& express, const QString& busy,
                    bool marked);

// What a tile asks of its page, and what its presses do there.
struct TileHost {
  // The device's current record (null when it left the list).
  std::function<const DeviceRecord*(const QString& id)> device;
  std::function<bool(const QString&id)> selected, hasTab;
  std::function<TileLooks(const DeviceRecord&)> looks;
  std::function<void(const QString&id)> select, editNote;
  std::function<void(const DeviceRecord&)> window, screen, rdp;
};

// A tile's place in a group's grid; the tile's content is built by fill.
class TileSlot : public QFrame {
 public:
  TileSlot(const TileHost* host, DeviceRecord d, QWidget* parent);
  // Builds (again) the content from the device's current record and the page's state.
  void fill();
  bool built() const { return built_; }
  const DeviceRecord& device() const { return d_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  const TileHost* host_;
  DeviceRecord d_;
  QWidget* body_ = nullptr;
  bool built_ = false;
  bool selected_ = false;
};

}  // namespace qel::app
