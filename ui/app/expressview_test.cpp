#include "app/expressview.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/app_testutil.h"
#include "app/picture.h"
#include "app/viewer_testutil.h"
#include "screen/protocol/types.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testutil::s;
using testutil::waitFor;

QByteArray frameHead(std::uint8_t kind, int w, int h) {
  QByteArray b;
  b.append(char(kind)).append(char(w >> 8)).append(char(w & 0xff));
  b.append(char(h >> 8)).append(char(h & 0xff));
  return b;
}

QByteArray jpegFrame(QColor c, int w = 32, int h = 24) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  QByteArray jpeg;
  QBuffer buf(&jpeg);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG");
  return frameHead(1, w, h) + jpeg;
}

QByteArray rawFrame(QColor c, int w, int h) {
  QByteArray px;
  for (int i = 0; i < w * h; ++i)
    px.append(char(c.red())).append(char(c.green())).append(char(c.blue())).append(char(255));
  return frameHead(30, w, h) + px;
}

// A view on a fake viewer with short waits; records what it sends and reports.
struct Rig {
  testutil::FakeViewer viewer;
  std::vector<std::array<QString, 3>> opened;
  int unsupported = 0;
  std::unique_ptr<ExpressView> view;
  std::size_t seen = 0;

  explicit Rig(bool active = true) {
    ExpressViewParams p;
    p.viewerUrl = viewer.url();
    p.active = active;
    p.onOpenWindow = [this](const QString& id, const QString& title, const QString& icon) {
      opened.push_back({id, title, icon});
    };
    p.onUnsupported = [this] { ++unsupported; };
    ExpressDelays d;
    d.windowsWait = 150ms;
    d.startWait = 150ms;
    d.afterClose = 60ms;
    d.afterLaunch1 = 60ms;
    d.afterLaunch2 = 120ms;
    d.calm = 50ms;
    view = std::make_unique<ExpressView>(std::move(p), nullptr, d);
    view->resize(640, 420);
    EXPECT_TRUE(waitFor([&] { return viewer.open() == 1; }));
    // The view's first messages came: its socket is open (an inactive view sends none).
    if (active) {
      EXPECT_TRUE(waitFor([&] { return !of(screen::MsgWindows).empty(); }));
    }
  }
  // The screen messages of one type sent so far, as payloads.
  std::vector<QByteArray> of(std::uint8_t type) const {
    std::vector<QByteArray> out;
    for (const QByteArray& b : viewer.binaries())
      if (!b.isEmpty() && std::uint8_t(b[0]) == type) out.push_back(b.mid(5));
    return out;
  }
  void text(const QString& t) {
    viewer.broadcastText(t);
    // The view has read it once its socket answers a ping sent after it.
    EXPECT_TRUE(viewer.sync());
    QTest::qWait(30);
  }
  void windows() {
    text(R"({"type":"windows","windows":[
      {"id":"11","title":" Блокнот ","app":"notepad.exe","icon":""},
      {"id":"","title":"без id"},{"id":"13","title":"  "},"not an object",
      {"id":"12","title":"Второй","app":"NOTEPAD.EXE","icon":"ICONDATA"}]})");
  }
};

TEST(ExpressView, ConnectingAsksTheCheapStreamAndTheWindowList) {
  Rig r;
  ASSERT_TRUE(waitFor([&] { return !r.of(screen::MsgWindows).empty(); }));
  ASSERT_EQ(r.of(screen::MsgCapabilities).size(), 1u);
  EXPECT_EQ(r.of(screen::MsgCapabilities)[0],
            QByteArray(R"({"role":"viewer","codecs":["jpeg"],"protocol_version":2})"));
  ASSERT_EQ(r.of(screen::MsgQuality).size(), 1u);
  EXPECT_EQ(r.of(screen::MsgQuality)[0], QByteArray("\x03\xc0\x46\x0c", 4));
  EXPECT_TRUE(r.of(screen::MsgSelectWindow).empty()) << "nothing chosen yet";
  EXPECT_EQ(s(r.view->message()), "Запрос окон панели задач…");
  // A hello before the first list asks again; a capabilities text re-sends the capabilities.
  r.text(R"({"type":"hello","w":1920,"h":1080})");
  EXPECT_EQ(r.of(screen::MsgWindows).size(), 2u);
  EXPECT_EQ(r.of(screen::MsgCapabilities).size(), 1u);
  r.text(R"({"type":"capabilities"})");
  EXPECT_EQ(r.of(screen::MsgCapabilities).size(), 2u);
  EXPECT_EQ(r.of(screen::MsgQuality).size(), 3u);
}

TEST(ExpressView, ReadsTheWindowListAndShowsOnlyConfirmedPicturesOfTheChosenWindow) {
  Rig r;
  r.windows();
  ASSERT_EQ(r.view->windows().size(), 2);
  EXPECT_EQ(s(r.view->windows()[0].title), "Блокнот");
  EXPECT_TRUE(r.view->windowsKnown());
  EXPECT_TRUE(r.view->message().isEmpty());
  r.view->pick("12");
  EXPECT_EQ(s(r.view->message()), "Открываем окно…");
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgSelectWindow).size() == 1; }));
  EXPECT_EQ(r.of(screen::MsgSelectWindow)[0], QByteArray("12"));
  // Not confirmed yet, or confirmed for another window: frames are not shown.
  r.viewer.broadcastBinary(jpegFrame(Qt::red));
  r.text(R"({"type":"picture","id":"11"})");
  r.viewer.broadcastBinary(jpegFrame(Qt::red));
  QTest::qWait(80);
  EXPECT_FALSE(r.view->pictureShown());
  auto* open = r.view->findChild<QPushButton*>("expressOpen");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->isHidden());
  r.text(R"({"type":"host_status","state":"picture","desktop":12})");
  EXPECT_EQ(r.view->pictureId(), std::optional<QString>("12"));
  r.viewer.broadcastBinary(jpegFrame(Qt::green));
  ASSERT_TRUE(waitFor([&] { return r.view->pictureShown(); }));
  EXPECT_TRUE(r.view->message().isEmpty());
  EXPECT_GT(r.view->picture().image().pixelColor(4, 4).green(), 200);
  EXPECT_FALSE(open->isHidden());
  open->click();
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_EQ(s(r.opened[0][0]), "12");
  EXPECT_EQ(s(r.opened[0][1]), "Второй");
  EXPECT_EQ(s(r.opened[0][2]), "ICONDATA") << "the app group's icon";
  // The same window again re-asks and keeps the picture; a new list without it drops both.
  r.view->pick("12");
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgSelectWindow).size() == 2; }));
  EXPECT_TRUE(r.view->pictureShown());
  r.text(R"({"type":"windows","windows":[{"id":"11","title":"Блокнот"}]})");
  EXPECT_FALSE(r.view->chosenId());
  EXPECT_FALSE(r.view->pictureShown());
  EXPECT_TRUE(r.view->message().isEmpty()) << "the preview asks to choose";
  r.text(R"({"type":"windows"})");
  EXPECT_EQ(s(r.view->message()), "На панели задач нет открытых окон");
}

TEST(ExpressView, AChipPressedWhileFramesArriveStillTakesTheClick) {
  Rig r;
  r.text(R"({"type":"windows","windows":[{"id":"11","title":"Блокнот","app":"notepad.exe"},
    {"id":"21","title":"Калькулятор","app":"calc.exe"}]})");
  r.view->show();
  r.view->pick("11");
  r.text(R"({"type":"picture","id":"11"})");
  r.viewer.broadcastBinary(jpegFrame(Qt::red));
  ASSERT_TRUE(waitFor([&] { return r.view->pictureShown(); }));
  QPointer<QAbstractButton> face;
  for (QAbstractButton* f : r.view->findChildren<QAbstractButton*>("chipFace")) {
    if (s(f->toolTip()) == "Калькулятор") face = f;
  }
  ASSERT_TRUE(face);
  // The operator presses the other window's chip while the live preview shows a new frame: the
  // chip under the pointer stays, so the release completes the click.
  QTest::mousePress(face, Qt::LeftButton, {}, QPoint(20, 20));
  r.viewer.broadcastBinary(jpegFrame(Qt::green));
  ASSERT_TRUE(waitFor([&] { return r.view->picture().image().pixelColor(4, 4).green() > 200; }));
  ASSERT_TRUE(face) << "the frame rebuilt the chips under the pointer";
  QTest::mouseRelease(face, Qt::LeftButton, {}, QPoint(20, 20));
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgSelectWindow).size() == 2; }));
  EXPECT_EQ(r.of(screen::MsgSelectWindow)[1], QByteArray("21"));
  EXPECT_EQ(r.view->chosenId(), std::optional<QString>("21"));
}

TEST(ExpressView, RawFramesOfTheChosenWindowAreDecodedAndBadFramesIgnored) {
  Rig r;
  r.windows();
  r.view->pick("11");
  r.text(R"({"type":"picture","id":"11"})");
  r.viewer.broadcastBinary(frameHead(30, 0, 4) + QByteArray(64, '\0'));  // zero width
  r.viewer.broadcastBinary(rawFrame(Qt::blue, 4, 4).left(40));           // short
  r.viewer.broadcastBinary(frameHead(9, 4, 4) + QByteArray(64, '\0'));   // unknown kind
  QTest::qWait(60);
  EXPECT_FALSE(r.view->pictureShown());
  r.viewer.broadcastBinary(rawFrame(Qt::blue, 4, 4));
  ASSERT_TRUE(waitFor([&] { return r.view->pictureShown(); }));
  EXPECT_EQ(r.view->picture().image().size(), QSize(4, 4));
  EXPECT_GT(r.view->picture().image().pixelColor(1, 1).blue(), 200);
  // Picking another window drops the shown picture at once.
  r.view->pick("12");
  EXPECT_FALSE(r.view->pictureShown());
  EXPECT_FALSE(r.view->pictureId());
}

TEST(ExpressView, ClosingTheChosenAppGroupClosesEachWindowAndAsksTheListTwice) {
  Rig r;
  r.windows();
  r.view->pick("12");
  const auto asked = r.of(screen::MsgWindows).size();
  r.view->closeApps({"11", "", "12"});
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgCloseWindow).size() == 2; }));
  EXPECT_EQ(r.of(screen::MsgCloseWindow)[0], QByteArray("11"));
  EXPECT_EQ(r.of(screen::MsgCloseWindow)[1], QByteArray("12"));
  EXPECT_FALSE(r.view->chosenId());
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgWindows).size() == asked + 2; }));
  // A launch asks three times: at once and after both delays.
  r.view->launchApp(R"(C:\ProgramData\Start Menu\Calc.lnk)");
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgWindows).size() == asked + 5; }));
  ASSERT_EQ(r.of(screen::MsgLaunchApp).size(), 1u);
  EXPECT_EQ(QString::fromUtf8(r.of(screen::MsgLaunchApp)[0]),
            QString(R"(C:\ProgramData\Start Menu\Calc.lnk)"));
  QTest::qWait(150);
  EXPECT_EQ(r.of(screen::MsgWindows).size(), asked + 5);
}

TEST(ExpressView, NoWindowListInTimeReportsUnsupportedAndReactivationWaitsAgain) {
  Rig r;
  ASSERT_TRUE(waitFor([&] { return r.unsupported == 1; }));
  r.view->setActive(false);
  r.view->setActive(true);
  ASSERT_TRUE(waitFor([&] { return r.unsupported == 2; }));
  // Inactive: the wait is cancelled, and texts are not read.
  r.view->setActive(false);
  r.windows();
  QTest::qWait(200);
  EXPECT_EQ(r.unsupported, 2);
  EXPECT_FALSE(r.view->windowsKnown());
  r.view->setActive(true);
  r.windows();
  QTest::qWait(200);
  EXPECT_EQ(r.unsupported, 2) << "a list in time";
}

TEST(ExpressView, AViewMadeInactiveOffersItsButtonsOnceItsSocketIsOpen) {
  Rig r(false);
  auto* refresh = r.view->findChild<QPushButton*>("expressRefresh");
  auto* start = r.view->findChild<QToolButton*>("expressStart");
  ASSERT_NE(refresh, nullptr);
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(waitFor([&] { return refresh->isEnabled(); })) << "the socket is open while hidden";
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(r.of(screen::MsgWindows).empty()) << "an inactive view asks nothing";
  r.view->setActive(true);
  ASSERT_TRUE(waitFor([&] { return !r.of(screen::MsgWindows).empty(); }));
  EXPECT_TRUE(refresh->isEnabled());
  refresh->click();
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgWindows).size() == 2; }));
}

TEST(ExpressView, TheStartMenuListsValidEntriesOrFallsBackToEmpty) {
  Rig r;
  r.view->openStart();
  ASSERT_NE(r.view->startDialog(), nullptr);
  EXPECT_FALSE(r.view->startApps()) << "awaited";
  ASSERT_TRUE(waitFor([&] { return !r.of(screen::MsgStartMenu).empty(); }));
  ASSERT_TRUE(waitFor([&] { return r.view->startApps().has_value(); }));
  EXPECT_TRUE(r.view->startApps()->isEmpty()) << "no answer in time";
  r.view->startDialog()->finish(false);
  r.view->openStart();
  r.text(R"({"type":"start_menu","apps":[{"name":" Калькулятор ","path":"C:\\calc.lnk"},
    {"name":"","path":"x"},{"name":"y","path":" "},{"name":"Блокнот","path":"C:\\n.lnk","icon":"@@"}]})");
  ASSERT_TRUE(r.view->startApps().has_value());
  ASSERT_EQ(r.view->startApps()->size(), 2);
  EXPECT_EQ(s((*r.view->startApps())[0].name), "Калькулятор");
  EXPECT_FALSE((*r.view->startApps())[1].icon) << "not a PNG";
  QTest::qWait(200);
  EXPECT_EQ(r.view->startApps()->size(), 2) << "the answer is not replaced by the time-out";
}

TEST(ExpressView, LinkEndsAndStatusesShowNotices) {
  Rig r;
  // Without a picture a reconnect shows nothing; an error does.
  r.text(R"({"type":"status","state":"reconnecting","phase":"attach","attempt":2})");
  EXPECT_FALSE(r.view->notice());
  r.text(R"({"type":"status","state":"error","error":"Нет маршрута"})");
  ASSERT_TRUE(r.view->notice().has_value());
  EXPECT_TRUE(r.view->notice()->retry);
  r.text(R"({"type":"status","state":"live"})");
  EXPECT_FALSE(r.view->notice()) << "live without a choice only clears the notice";
  r.windows();
  r.view->pick("11");
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgSelectWindow).size() == 1; }));
  const auto picks = r.of(screen::MsgSelectWindow).size();
  r.text(R"({"type":"status","state":"live"})");
  ASSERT_TRUE(waitFor([&] { return r.of(screen::MsgSelectWindow).size() == picks + 1; }))
      << "live re-asks the window";
  r.view->askResume();
  ASSERT_TRUE(r.view->notice());
  EXPECT_EQ(s(r.view->notice()->title), "Связь прервана");
  ASSERT_TRUE(waitFor([&] {
    for (const QString& t : r.viewer.texts())
      if (t.contains("resume")) return true;
    return false;
  }));
  // The socket ends: the hub connects again at once and the view says nothing of the end.
  const int accepted = r.viewer.accepted();
  r.viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return r.viewer.accepted() == accepted + 1; }));
  QTest::qWait(50);
  ASSERT_TRUE(r.view->notice());
  EXPECT_EQ(s(r.view->notice()->title), "Связь прервана");
  EXPECT_EQ(r.view->windows().size(), 2) << "the list and choice stay";
  EXPECT_EQ(r.view->chosenId(), std::optional<QString>("11"));
}

}  // namespace
}  // namespace qel::app
