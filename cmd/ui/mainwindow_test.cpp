#include "ui/mainwindow.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace qel::ui {
namespace {

// A widget of the UI that calls the window channel as it is destroyed, as the screen page does.
class ChannelCaller : public QWidget {
 public:
  ChannelCaller(MainWindow* window, bool* window_alive, bool* answered)
      : QWidget(window->content()),
        window_(window),
        window_alive_(window_alive),
        answered_(answered) {}
  ~ChannelCaller() override {
    // While the window's own destructor runs the object is still a MainWindow; once only its
    // base class is left, its members (the channel among them) are gone.
    *window_alive_ = dynamic_cast<MainWindow*>(static_cast<QWidget*>(window_)) != nullptr;
    if (!*window_alive_) return;
    window_->channel().InvokeMethod("clearRemoteCursor", uichannel::Value(),
                                    [this](const uichannel::MethodReply&) { *answered_ = true; });
  }

 private:
  MainWindow* window_;
  bool* window_alive_;
  bool* answered_;
};

TEST(MainWindow, TheUIsWidgetsGoWhileTheWindowChannelStillLives) {
  auto* window = new MainWindow("QEL", nullptr);
  bool alive = false, answered = false;
  new ChannelCaller(window, &alive, &answered);
  delete window;
  EXPECT_TRUE(alive);
  EXPECT_TRUE(answered);
}

TEST(MainWindow, CarriesTheApplicationIconAtEverySize) {
  MainWindow window("QEL", nullptr);
  const QIcon icon = window.windowIcon();
  QList<int> sizes;
  for (const QSize& s : icon.availableSizes()) sizes << s.width();
  EXPECT_EQ(sizes, (QList<int>{16, 24, 32, 48, 64, 128, 256}));
  const QImage img = icon.pixmap(32, 32).toImage();
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "rounded corner";
  EXPECT_EQ(img.pixelColor(16, 28), QColor(0x1f, 0x5f, 0xd0));
  EXPECT_EQ(img.pixelColor(16, 7), QColor(Qt::white)) << "the monitor's frame";
}

}  // namespace
}  // namespace qel::ui

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
