// The runner's one top-level window on Qt Widgets: the content area the UI fills, the window
// channel's native side (fullscreen, remote cursor, file dialogs, drops, clipboard changes) and
// the video texture.
#pragma once

#include <QIcon>
#include <QWidget>
#include <memory>

#include "uichannel/texture.h"
#include "uichannel/window_channel.h"
#include "uichannel/window_methods.h"

namespace qel::platform {
class Clipboard;
}

namespace qel::ui {

// The application's icon, drawn at 16, 24, 32, 48, 64, 128 and 256 pixels: a blue rounded
// square holding a white monitor.
QIcon ApplicationIcon();

class MainWindow : public QWidget, public uichannel::WindowHost {
 public:
  MainWindow(const QString& title, std::shared_ptr<platform::Clipboard> clipboard);
  ~MainWindow() override;

  QWidget* content() const { return content_; }
  uichannel::WindowChannel& channel() { return channel_; }
  uichannel::TextureRegistry& textures() { return textures_; }
  uichannel::WindowMethods& methods() { return *methods_; }

  // WindowHost
  uichannel::Placement SavePlacement() override;
  void ShowFullscreen() override;
  void RestorePlacement(const uichannel::Placement& p) override;
  bool ToolkitHoldsClipboard() override;
  void RemoteCursorChanged() override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void applyCursor();
  void release();

  QWidget* content_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  uichannel::WindowChannel channel_;
  uichannel::TextureRegistry textures_;
  std::unique_ptr<uichannel::FileDialogs> dialogs_;
  std::unique_ptr<uichannel::WindowMethods> methods_;
  bool override_cursor_ = false;
  std::uint64_t cursor_generation_ = 0, shown_generation_ = 0;
};

}  // namespace qel::ui
