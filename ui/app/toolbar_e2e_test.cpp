// The session toolbar and its menus drawn on the X server, saved as screenshots to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTest>

#include "app/app_testutil.h"
#include "app/screenpage.h"
#include "app/theme.h"
#include "app/viewer_testutil.h"
#include "screen/protocol/wire.h"
#include "uichannel/window_channel.h"

namespace qel::app {
namespace {

using testutil::s;
using testutil::waitFor;

QAbstractButton* control(QWidget* bar, const char* id) {
  for (auto* b : bar->findChildren<QAbstractButton*>()) {
    if (b->property("control").toString() == id) return b;
  }
  return nullptr;
}

// What the X server shows of a window.
QImage onScreen(QWidget* w) {
  QTest::qWait(150);
  return w->screen()->grabWindow(w->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

void save(const QImage& shot, const QString& name) {
  const QString dir = QString(QEL_TEST_BINARY_DIR) + "/ui/screenshots";
  QDir().mkpath(dir);
  EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << s(name);
}

TEST(ToolbarE2E, ToolbarSideBarAndMenusOnTheScreen) {
  testutil::FakeViewer viewer;
  uichannel::WindowChannel channel;
  channel.SetMethodHandler(
      [](const uichannel::MethodCall&) { return uichannel::MethodReply::Success(); });
  setWindowChannel(&channel);
  ScreenPageParams p;
  p.title = "Бухгалтерия";
  p.viewerUrl = viewer.url();
  p.onEnd = [] {};
  p.onFiles = [] {};
  QWidget window;
  applyTheme(&window);
  window.resize(1100, 640);
  auto* page = new ScreenPage(std::move(p), &window);
  page->setGeometry(0, 48, 1100, 592);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(waitFor([&] { return viewer.binaries().size() >= 3; }));
  // A remote picture, statistics, a direct path and two displays.
  viewer.broadcastText(R"({"type":"picture","id":"0"})");
  Bytes frame;
  screen::PutU8(frame, 30);
  screen::PutU16(frame, 320);
  screen::PutU16(frame, 200);
  for (int i = 0; i < 320 * 200; i++) frame.insert(frame.end(), {30, 90, 160, 255});
  viewer.broadcastBinary(
      QByteArray(reinterpret_cast<const char*>(frame.data()), qsizetype(frame.size())));
  viewer.broadcastText(R"({"type":"stream_stats","stats":{"actual_fps":24,"codec":"h264"}})");
  viewer.broadcastText(R"({"type":"path","kind":"lan"})");
  viewer.broadcastText(
      R"({"type":"monitors","displays":[{"index":0,"w":1920,"h":1080,"primary":true,"selected":true},{"index":1,"w":1280,"h":1024}]})");
  ASSERT_TRUE(
      waitFor([&] { return page->monitors().size() == 2 && !page->picture().image().isNull(); }));

  // The horizontal toolbar as the workbench strip holds it, above the page.
  auto* strip = page->toolbar(false, &window);
  strip->setAutoFillBackground(true);
  strip->setGeometry(0, 4, strip->sizeHint().width(), 40);
  strip->show();
  // The side bar with labels, beside the picture.
  page->toggleVerticalBar();
  page->toggleIconBar();
  QWidget* side = page->findChild<QWidget*>("sideBar");
  ASSERT_TRUE(side && side->isVisible());
  ASSERT_NE(control(side, "pin"), nullptr);
  QImage shot = onScreen(&window);
  save(shot, "screen-toolbar");
  // The picture's blue stands right of the side bar.
  const QPoint in = page->pictureArea()->mapTo(&window, page->pictureArea()->rect().center());
  EXPECT_GT(shot.pixelColor(in).blue(), 120);

  // Each menu opened from the strip, drawn beside the toolbar.
  QImage menus(1100, 420, QImage::Format_RGB32);
  menus.fill(QColor(0xee, 0xf2, 0xf8));
  QPainter painter(&menus);
  int x = 8;
  for (auto [id, name] : {std::pair{"quality", "qualityMenu"}, std::pair{"view", "viewMenu"},
                          std::pair{"monitor", "monitorMenu"}}) {
    QAbstractButton* b = control(strip, id);
    ASSERT_NE(b, nullptr) << id;
    b->click();
    auto* menu = b->findChild<QMenu*>(name);
    ASSERT_NE(menu, nullptr) << name;
    ASSERT_TRUE(waitFor([&] { return menu->isVisible(); }));
    const QImage m = onScreen(menu);
    painter.drawImage(x, 8, m);
    x += m.width() + 16;
    EXPECT_GE(m.height(), 96) << name;  // entries 48 px high
    menu->hide();
  }
  painter.end();
  save(menus, "screen-toolbar-menus");
  setWindowChannel(nullptr);
}

}  // namespace
}  // namespace qel::app
