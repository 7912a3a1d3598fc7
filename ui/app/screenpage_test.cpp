#include "screenpage.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <array>

#include "app_testutil.h"
#include "layoutcheck_testutil.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "quality.h"
#include "remotecursor.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/ringreader.h"
#include "uichannel/texture.h"
#include "uichannel/window_channel.h"
#include "uichannel/window_methods.h"
#include "viewer_testutil.h"

namespace qel::app {
namespace {

using testutil::FakeViewer;
using testutil::RecordingWindow;
using testutil::s;
using testutil::waitFor;

QByteArray rawFrame(int w, int h, std::uint8_t red) {
  Bytes b;
  screen::PutU8(b, 30);
  screen::PutU16(b, std::uint16_t(w));
  screen::PutU16(b, std::uint16_t(h));
  for (int i = 0; i < w * h; i++) b.insert(b.end(), {red, 0, 0, 255});
  return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
}

// The binary messages the viewer got as (type, payload), checking each frame's length field.
std::vector<std::pair<int, QByteArray>> framed(const FakeViewer& v) {
  std::vector<std::pair<int, QByteArray>> out;
  for (const QByteArray& m : v.binaries()) {
    EXPECT_GE(m.size(), 5);
    const auto* p = reinterpret_cast<const std::uint8_t*>(m.constData());
    EXPECT_EQ(screen::GetU32(ByteView(p, std::size_t(m.size())), 1), std::uint32_t(m.size() - 5));
    out.emplace_back(p[0], m.mid(5));
  }
  return out;
}

struct PageFixture {
  FakeViewer viewer;
  int ended = 0, pings = 0;
  std::shared_ptr<SessionHost> host = std::make_shared<SessionHost>();
  std::unique_ptr<ScreenPage> page;
  explicit PageFixture(QString window_id = {}) {
    ScreenPageParams p;
    p.title = "Экран";
    p.viewerUrl = viewer.url();
    p.windowId = std::move(window_id);
    p.onEnd = [this] { ++ended; };
    p.host = host;
    QObject::connect(host.get(), &SessionHost::changed, [this] { ++pings; });
    page = std::make_unique<ScreenPage>(std::move(p));
    page->resize(640, 400);
    page->show();
  }
  QString noticeDetail() const { return page->notice() ? page->notice()->detail : QString(); }
};

TEST(ScreenPage, SendsItsStartMessagesAndShowsConfirmedFrames) {
  PageFixture f(" 0 ");
  EXPECT_EQ(s(f.page->statusText()), "Подключение…");
  // The status line lies on the page's dark background.
  {
    auto* status = f.page->findChild<QLabel*>("status");
    ASSERT_TRUE(status && status->isVisible());
    const QImage img = f.page->grab(status->geometry()).toImage();
    EXPECT_LT(img.pixelColor(1, 1).lightness(), 40) << img.pixelColor(1, 1).name().toStdString();
  }
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 3; }));
  EXPECT_EQ(s(f.page->statusText()), "Ждём кадр");
  EXPECT_EQ(f.viewer.texts(), std::vector<QString>{R"({"type":"pixels"})"});
  auto sent = framed(f.viewer);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], std::make_pair(27, QByteArray("0")));
  EXPECT_EQ(sent[1].first, 19);
  EXPECT_EQ(QJsonDocument::fromJson(sent[1].second).toJson(QJsonDocument::Compact),
            R"({"codecs":["h264","jpeg"],"protocol_version":2,"role":"viewer"})");
  // No hello yet: the automatic quality for 1920 pixels, H.264, level 2.
  EXPECT_EQ(sent[2], std::make_pair(5, QByteArray("\x07\x80\x4e\x1e", 4)));

  f.viewer.broadcastBinary(rawFrame(8, 4, 90));  // before the picture confirmation: dropped
  f.viewer.broadcastText(R"({"type":"hello","w":1920.7,"h":1080,"shm_prefix":"qel_t"})");
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  f.viewer.broadcastBinary(rawFrame(8, 4, 200));
  ASSERT_TRUE(waitFor([&] { return !f.page->picture().image().isNull(); }));
  EXPECT_EQ(qRed(f.page->picture().image().pixel(0, 0)), 200);
  EXPECT_EQ(f.page->statusText(), "");
  EXPECT_EQ(f.page->helloWidth(), 1920);
  EXPECT_EQ(f.page->helloHeight(), 1080);
  EXPECT_EQ(s(f.page->picture().shmPrefix), "qel_t");

  // The host asks for capabilities again: 19 goes out once more.
  f.viewer.broadcastText(R"({"type":"capabilities"})");
  ASSERT_TRUE(waitFor([&] {
    int caps = 0;
    for (auto& [t, p] : framed(f.viewer)) caps += t == 19;
    return caps == 2;
  }));
}

// The last message 5 the viewer got, as width, quality, fps.
std::optional<std::array<int, 3>> lastQuality(const FakeViewer& v) {
  std::optional<std::array<int, 3>> q;
  for (auto& [t, p] : framed(v)) {
    if (t != 5 || p.size() != 4) continue;
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.constData());
    q = std::array<int, 3>{b[0] << 8 | b[1], b[2], b[3]};
  }
  return q;
}
int countOf(const FakeViewer& v, int type) {
  int n = 0;
  for (auto& [t, p] : framed(v)) n += t == type;
  return n;
}

TEST(ScreenPage, QualityFollowsHelloStatisticsAndTheMenu) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 1; }));
  f.viewer.broadcastText(R"({"type":"hello","w":1280,"h":720})");
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 2; }));
  EXPECT_EQ(lastQuality(f.viewer), (std::array<int, 3>{1280, 78, 30}));

  // Statistics: the live label; the codec change resends the automatic target, and the calm
  // report (no congestion ever) raises the level.
  f.viewer.broadcastText(
      R"({"type":"stream_stats","stats":{"actual_fps":24.9,"codec":"jpeg","target_fps":20}})");
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 4; }));
  EXPECT_EQ(s(f.page->liveLabel()), "24 fps · JPEG");
  EXPECT_GE(f.pings, 1);  // the toolbar strip follows the label
  EXPECT_EQ(lastQuality(f.viewer), (std::array<int, 3>{1280, 88, 30}));
  f.viewer.broadcastText(R"({"type":"stream_stats","stats":"none"})");  // not an object
  f.viewer.broadcastText(R"({"type":"stream_stats","stats":{"actual_fps":0.5}})");
  f.viewer.broadcastText(R"({"type":"capabilities"})");
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 5; }));
  EXPECT_EQ(s(f.page->liveLabel()), "24 fps · JPEG");

  f.page->setQuality("low");
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 6; }));
  EXPECT_EQ(lastQuality(f.viewer), (std::array<int, 3>{640, 50, 15}));
}

TEST(ScreenPage, BecomingActiveAgainResendsTargetAndQualityAndTheStatsClockIsInjected) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 1; }));
  f.page->setActive(false);
  f.viewer.broadcastText(R"({"type":"hello","w":1280,"h":720})");  // hidden: ignored
  f.viewer.broadcastText(R"({"type":"path","kind":"lan"})");       // hidden pages still know it
  ASSERT_TRUE(waitFor([&] { return f.page->directPath(); }));
  f.page->setActive(true);
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 2 && countOf(f.viewer, 27) == 2; }));
  EXPECT_EQ(f.page->helloWidth(), 0);
  // The codec choice goes again: another view of the session (an express view asks for JPEG
  // only) may have changed it meanwhile.
  EXPECT_EQ(countOf(f.viewer, 19), 2);

  // Two congested reports lower the automatic level at the injected time.
  auto t = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  f.page->setClock([&] { return t; });
  const QString congested =
      R"({"type":"stream_stats","stats":{"actual_fps":10,"codec":"h264","target_fps":30,"skipped":80}})";
  f.viewer.broadcastText(congested);
  f.viewer.broadcastText(congested);
  ASSERT_TRUE(waitFor([&] { return f.page->quality().autoLevel() == 1; }));
  ASSERT_TRUE(waitFor([&] { return lastQuality(f.viewer) == std::array<int, 3>{1920, 65, 20}; }));
  t += std::chrono::seconds(9);
  f.viewer.broadcastText(R"({"type":"stream_stats","stats":{"actual_fps":20,"codec":"h264"}})");
  ASSERT_TRUE(waitFor([&] { return f.page->quality().autoLevel() == 2; }));
}

TEST(ScreenPage, LeavingThePageLetsEveryModifierGoUpOnTheRemotePC) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 5) == 1; }));
  const int before = countOf(f.viewer, screen::MsgKeyInput);
  f.page->setActive(false);
  std::vector<int> ups;
  ASSERT_TRUE(waitFor([&] {
    ups.clear();
    int seen = 0;
    for (auto& [t, p] : framed(f.viewer)) {
      if (t != screen::MsgKeyInput || seen++ < before) continue;
      const auto* b = reinterpret_cast<const std::uint8_t*>(p.constData());
      EXPECT_EQ(b[1] & screen::KeyFlagDown, 0);
      ups.push_back(b[2] << 8 | b[3]);
    }
    return ups.size() >= 8;
  }));
  EXPECT_EQ(ups, (std::vector<int>{162, 163, 164, 165, 160, 161, 91, 92}));
}

TEST(ScreenPage, AnEndedSocketReconnectsWithoutANoticeAndTheStartMessagesGoAgain) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return countOf(f.viewer, 19) == 1; }));
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  f.viewer.broadcastBinary(rawFrame(4, 4, 50));
  ASSERT_TRUE(waitFor([&] { return !f.page->picture().image().isNull(); }));

  // Every rebuild while the link is down and back is watched: no notice ever shows.
  bool noticed = false;
  QObject::connect(f.host.get(), &SessionHost::changed,
                   [&] { noticed |= f.page->notice().has_value(); });
  f.viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return f.viewer.accepted() == 2 && countOf(f.viewer, 19) == 2; }));
  noticed |= f.page->notice().has_value();
  EXPECT_FALSE(noticed);
  EXPECT_EQ(qRed(f.page->picture().image().pixel(0, 0)), 50) << "the picture stays";
}

TEST(ScreenPage, NoticeCardButtons) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 2; }));
  f.viewer.broadcastText(R"({"type":"status","state":"resume_failed"})");
  ASSERT_TRUE(waitFor([&] { return f.page->notice().has_value(); }));
  auto* card = f.page->findChild<QWidget*>("linkCard");
  ASSERT_TRUE(card && card->isVisible());
  auto* retry = card->findChild<QPushButton*>("retry");
  ASSERT_TRUE(retry->isVisible());
  EXPECT_FALSE(card->findChild<QPushButton*>("closeTab")->isVisible());
  EXPECT_EQ(s(card->findChild<QLabel*>("title")->text()), "Сеанс прерван");
  retry->click();
  ASSERT_TRUE(waitFor([&] { return f.viewer.texts().size() == 2; }));
  EXPECT_EQ(f.viewer.texts()[1], R"({"type":"resume"})");
  EXPECT_EQ(s(f.page->notice()->title), "Связь прервана");
  EXPECT_TRUE(card->findChild<QWidget*>("busy")->isVisible());
  // The card gives its title and its two-line body the height they need, in a small page too.
  for (const QSize size : {QSize(640, 400), QSize(420, 300)}) {
    f.page->resize(size);
    QCoreApplication::processEvents();
    EXPECT_EQ(testutil::clippedLabels(f.page.get()).join("; ").toStdString(), "") << size.width();
  }
  EXPECT_FALSE(card->findChild<QPushButton*>("dismiss")->isVisible());

  f.viewer.broadcastText(R"({"type":"status","state":"error","error":"Session Closed"})");
  ASSERT_TRUE(waitFor([&] { return f.page->notice() && f.page->notice()->fatal; }));
  auto* close = card->findChild<QPushButton*>("closeTab");
  ASSERT_TRUE(close->isVisible());
  close->click();
  EXPECT_EQ(f.ended, 1);
  card->findChild<QPushButton*>("dismiss")->click();
  EXPECT_FALSE(f.page->notice().has_value());
  EXPECT_FALSE(card->isVisible());
}

TEST(ScreenPage, RefusedViewerShowsTheLostLinkNotice) {
  quint16 port = 0;
  {
    FakeViewer gone;
    port = gone.port();
  }
  ScreenPageParams p;
  p.viewerUrl = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);
  ScreenPage page(std::move(p));
  ASSERT_TRUE(waitFor([&] { return page.notice().has_value(); }));
  EXPECT_EQ(s(page.notice()->detail), "Связь с сеансом прервалась.");
  EXPECT_TRUE(page.notice()->fatal);
  EXPECT_EQ(page.statusText(), "");
  // The failed connect is not retried: a dismissed notice stays away.
  page.findChild<QWidget*>("linkCard")->findChild<QPushButton*>("dismiss")->click();
  EXPECT_FALSE(page.notice().has_value());
  QTest::qWait(400);
  EXPECT_FALSE(page.notice().has_value());
  ViewerHub* hub = ViewerHub::find(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port));
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(hub->attempts(), 1);
}

// The host's end of the session keeps its reason when the viewer then goes away: the link's
// failure replaces no notice the session gave.
TEST(ScreenPage, AnEndedSessionKeepsItsReasonWhenTheViewerGoes) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 2; }));
  f.viewer.broadcastText(R"({"type":"status","state":"ended","error":"Ваш сеанс был отключен"})");
  ASSERT_TRUE(waitFor([&] { return f.page->notice() && f.page->notice()->fatal; }));
  ViewerHub* hub = ViewerHub::find(f.viewer.url());
  ASSERT_NE(hub, nullptr);
  const int before = hub->attempts();
  f.viewer.stop();  // the socket ends, and the reconnect finds nobody
  ASSERT_TRUE(waitFor([&] { return hub->attempts() > before; }));
  QTest::qWait(300);  // the refused connect reaches the page
  ASSERT_TRUE(f.page->notice().has_value());
  EXPECT_EQ(s(f.page->notice()->title), "Сеанс завершён");
  EXPECT_EQ(s(f.page->notice()->detail), "Ваш сеанс был отключен");
  EXPECT_EQ(f.page->statusText(), "");
}

TEST(ScreenPage, TextDispatchPathMonitorsAndHint) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 2; }));
  f.viewer.broadcastText(R"({"type":"path","kind":"udp"})");
  f.viewer.broadcastText(
      R"({"type":"monitors","displays":[{"w":1920,"h":1080,"primary":true},7,{"index":4,"w":800,"h":600,"selected":1}]})");
  f.viewer.broadcastText(R"({"type":"host_status","state":"wait","hint":"Экран заблокирован"})");
  f.viewer.broadcastText(R"({"type":"hello","w":"wide"})");  // wrong kind: ignored
  ASSERT_TRUE(waitFor([&] { return s(f.page->statusText()) == "Экран заблокирован"; }));
  EXPECT_TRUE(f.page->directPath());
  ASSERT_EQ(f.page->monitors().size(), 2u);
  EXPECT_EQ(f.page->monitors()[0].index, 0);
  EXPECT_TRUE(f.page->monitors()[0].primary);
  EXPECT_EQ(f.page->monitors()[1].index, 4);
  EXPECT_FALSE(f.page->monitors()[1].selected);  // only JSON true counts
  EXPECT_EQ(f.page->helloWidth(), 0);
}

TEST(ScreenPage, FullScreenFollowsTheWindowsAnswer) {
  uichannel::WindowChannel channel;
  bool refuse = false;
  std::vector<bool> asked;
  channel.SetMethodHandler([&](const uichannel::MethodCall& c) {
    if (c.method != "setFullscreen") return uichannel::MethodReply::Success();
    asked.push_back(*c.args.Get<bool>());
    return refuse ? uichannel::MethodReply::Failure("x", "no") : uichannel::MethodReply::Success();
  });
  setWindowChannel(&channel);
  {
    PageFixture f;
    f.page->toggleWindow();
    EXPECT_TRUE(f.page->fullscreen());
    refuse = true;
    f.page->leaveFullscreen();
    EXPECT_TRUE(f.page->fullscreen());  // the window refused: unchanged
    refuse = false;
    asked.clear();
  }  // tear-down leaves full screen
  setWindowChannel(nullptr);
  EXPECT_EQ(asked, std::vector<bool>{false});
}

// Full screen: once the plaque has hidden itself, its strip at the top edge shows a grip where
// the plaque comes back, and a press on the strip brings the plaque instead of reaching the
// remote computer.
TEST(ScreenPage, TheHiddenPlaquesStripCanBeFoundAndKeepsItsPressesLocal) {
  QCursor::setPos(-1000, -1000);
  RecordingWindow window;
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 3; }));
  f.viewer.broadcastText(R"({"type":"hello","w":640,"h":400})");
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  f.viewer.broadcastBinary(rawFrame(640, 400, 200));
  ASSERT_TRUE(waitFor([&] { return !f.page->picture().image().isNull(); }));
  f.page->toggleWindow();
  ASSERT_TRUE(f.page->fullscreen());
  ASSERT_TRUE(f.page->plaqueShown());
  f.page->findChild<QTimer*>("plaqueTimer")->start(1);
  ASSERT_TRUE(waitFor([&] { return !f.page->plaqueShown(); }));

  QWidget* area = f.page->pictureArea();
  auto* strip = f.page->findChild<QWidget*>("plaqueStrip");
  ASSERT_TRUE(strip && strip->isVisible());
  EXPECT_EQ(strip->geometry(), QRect(0, 0, area->width(), 12));
  const QImage shot = area->grab().toImage();
  const QColor grip = shot.pixelColor(area->width() / 2, 6);
  const QColor beside = shot.pixelColor(20, 6);
  EXPECT_GT(grip.green(), 180) << "a light grip in the strip's middle";
  EXPECT_LT(beside.green(), 40) << "the remote picture beside it";

  // The remote y of each mouse message.
  auto pointerYs = [&] {
    std::vector<int> ys;
    for (auto& [type, p] : framed(f.viewer)) {
      if (type == 2 && p.size() >= 4) ys.push_back(std::uint8_t(p[2]) << 8 | std::uint8_t(p[3]));
    }
    return ys;
  };
  QTest::mouseClick(strip, Qt::LeftButton, {}, QPoint(area->width() / 2, 6));
  EXPECT_TRUE(f.page->plaqueShown());
  // A press on the picture afterwards does reach the host; none came from the strip before it.
  QTest::mouseClick(area, Qt::LeftButton, {}, area->rect().center());
  ASSERT_TRUE(waitFor([&] {
    auto ys = pointerYs();
    return std::any_of(ys.begin(), ys.end(), [](int y) { return y > 150; });
  }));
  for (int y : pointerYs()) EXPECT_GT(y, 20) << "a press on the strip reached the host";
}

TEST(ScreenPage, RemoteCursorAndThePictureRectangle) {
  RecordingWindow window;
  PageFixture f;
  QWidget* area = f.page->pictureArea();
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 3; }));
  ASSERT_TRUE(waitFor([&] { return window.lastRect().has_value(); }));
  const QPoint at = area->mapTo(area->window(), QPoint(0, 0));
  EXPECT_EQ(window.lastRect(), (std::array<int, 4>{at.x(), at.y(), area->width(), area->height()}));
  window.calls.clear();
  f.page->resize(700, 400);  // a new size is reported again, the same one is not
  ASSERT_TRUE(waitFor([&] { return window.lastRect().has_value(); }));
  EXPECT_EQ((*window.lastRect())[2], 700);
  window.calls.clear();

  f.viewer.broadcastText(R"({"type":"cursor","css":"text","kind":3})");
  ASSERT_TRUE(waitFor([&] { return area->cursor().shape() == Qt::IBeamCursor; }))
      << f.page->cursor().pointerShape() << " " << s(f.page->cursor().cursorCss());
  EXPECT_EQ(window.take(), std::vector<std::string>{"clearRemoteCursor"});

  // Hidden: the runner cursor and the rectangle are cleared; shown again: the cursor is back
  // and the rectangle is reported anew.
  f.page->setActive(false);
  EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(window.lastRect(), (std::array<int, 4>{0, 0, 0, 0}));
  window.calls.clear();
  f.page->setActive(true);
  EXPECT_EQ(area->cursor().shape(), Qt::IBeamCursor);
  ASSERT_TRUE(waitFor([&] { return window.lastRect().has_value(); }));
  EXPECT_EQ((*window.lastRect())[2], 700);
}

TEST(ScreenPage, OneToOneViewPansWithThePointerBeforeTheMoveIsSent) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 3; }));
  f.viewer.broadcastText(R"({"type":"hello","w":1600,"h":900})");
  ASSERT_TRUE(waitFor([&] { return f.page->helloWidth() == 1600; }));
  QWidget* area = f.page->pictureArea();
  f.page->setView("one");
  EXPECT_EQ(f.page->pictureRect().width(), 1600);
  const int y = area->height() / 2;
  // The remote x of the last mouse message.
  auto lastX = [&] {
    int x = -1;
    for (auto& [t, p] : framed(f.viewer)) {
      if (t == 2 && p.size() >= 4) x = std::uint8_t(p[0]) << 8 | std::uint8_t(p[1]);
    }
    return x;
  };
  // The pan follows the pointer before the move is sent: at the left edge the picture's left
  // edge shows and the host hears x 0; at the right edge its right edge and x 1599.
  QTest::mouseMove(area, QPoint(0, y));
  ASSERT_TRUE(waitFor([&] { return f.page->pan().x() > 0 && lastX() == 0; })) << lastX();
  EXPECT_NEAR(f.page->pictureRect().left(), 0, 0.5);
  QTest::mouseMove(area, QPoint(area->width() - 1, y));
  ASSERT_TRUE(waitFor([&] { return f.page->pan().x() < 0 && lastX() >= 1596; })) << lastX();
  EXPECT_NEAR(f.page->pictureRect().right(), area->width(), 2);
  // Choosing a view again resets the pan; the fitted view never pans.
  f.page->setView("fit");
  EXPECT_EQ(f.page->pan(), QPointF(0, 0));
  QTest::mouseMove(area, QPoint(0, y));
  EXPECT_EQ(f.page->pan(), QPointF(0, 0));
}

// The runner's side of the video texture: its window methods answer the page's calls on the
// process's window channel, with nothing behind the other window services.
struct TextureWindow : uichannel::WindowHost, uichannel::FileDialogs {
  uichannel::WindowChannel channel;
  uichannel::TextureRegistry textures;
  uichannel::WindowMethods methods{channel, *this, *this, nullptr, textures};
  TextureWindow() {
    // The texture exists before a page asks for it, so a window made later in the same process
    // answers the id the process keeps.
    textures.CreateVideoTexture();
    setWindowChannel(&channel);
    setTextureRegistry(&textures);
  }
  ~TextureWindow() override {
    setTextureRegistry(nullptr);
    setWindowChannel(nullptr);
  }
  uichannel::Placement SavePlacement() override { return {}; }
  void ShowFullscreen() override {}
  void RestorePlacement(const uichannel::Placement&) override {}
  void RemoteCursorChanged() override {}
  std::vector<std::string> PickFiles() override { return {}; }
  std::optional<std::string> SaveFile(const std::string&) override { return std::nullopt; }
  std::optional<std::string> PickFolder() override { return std::nullopt; }
};

// A section of four frame slots as the local viewer's ring lays them out, and the notes (message
// 31) that point the page at them.
class TestRing {
 public:
  TestRing(int w, int h)
      : w_(w),
        h_(h),
        slot_(std::uint32_t(w) * std::uint32_t(h) * 4),
        prefix_("QEL_PicTest_" + std::to_string(platform::CurrentProcessId())) {
    auto m = platform::SharedMemory::Create(screen::shmSectionName(prefix_, kSeq), slot_ * 4);
    EXPECT_TRUE(m);
    if (m) map_ = std::move(*m);
  }
  QString prefix() const { return QString::fromStdString(prefix_); }
  std::uint32_t seq() const { return kSeq; }
  std::uint32_t offset(int slot) const { return std::uint32_t(slot) * slot_; }
  // Writes rgba (w × h × 4 bytes) into slot and gives its note.
  QByteArray write(int slot, const std::vector<std::uint8_t>& rgba) {
    if (map_) std::memcpy(map_->Data() + slot * slot_, rgba.data(), rgba.size());
    Bytes b;
    screen::PutU8(b, 31);
    screen::PutU16(b, std::uint16_t(w_));
    screen::PutU16(b, std::uint16_t(h_));
    screen::PutU32(b, kSeq);
    screen::PutU8(b, std::uint8_t(slot));
    screen::PutU32(b, std::uint32_t(slot) * slot_);
    screen::PutU32(b, slot_);
    return QByteArray(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
  }

 private:
  static constexpr std::uint32_t kSeq = 7;
  int w_, h_;
  std::uint32_t slot_;
  std::string prefix_;
  std::unique_ptr<platform::SharedMemory> map_;
};

using Rgba = std::array<std::uint8_t, 4>;

// A 24 × 16 frame of three upright bands (left, middle, right), the bottom four rows of each band
// at alpha 128.
std::vector<std::uint8_t> bandFrame(Rgba left, Rgba middle, Rgba right) {
  std::vector<std::uint8_t> px;
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 24; x++) {
      Rgba c = x < 8 ? left : x < 16 ? middle : right;
      if (y >= 12) c[3] = 128;
      px.insert(px.end(), c.begin(), c.end());
    }
  }
  return px;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

QString digest(const QImage& img) {
  const QImage rgb = img.convertToFormat(QImage::Format_RGB32);
  return QString::fromLatin1(
      QCryptographicHash::hash(QByteArrayView(rgb.constBits(), rgb.sizeInBytes()),
                               QCryptographicHash::Sha256)
          .toHex()
          .left(16));
}

// Tells the page of a 24 × 16 ring once the texture is there and the page has sent its first
// messages, and waits until the page has taken the ring.
::testing::AssertionResult showRing(PageFixture& f, TestRing& ring) {
  if (!waitFor([&] { return f.page->picture().textureAvailable; }))
    return ::testing::AssertionFailure() << "no video texture";
  if (!waitFor([&] { return f.viewer.binaries().size() >= 3; }))
    return ::testing::AssertionFailure() << "the page sent no first messages";
  f.viewer.broadcastText(
      QStringLiteral(R"({"type":"hello","w":24,"h":16,"shm_prefix":"%1"})").arg(ring.prefix()));
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  if (!waitFor([&] { return f.page->picture().shmPrefix == ring.prefix(); }))
    return ::testing::AssertionFailure() << "the page did not take the ring";
  return ::testing::AssertionSuccess();
}

// Frames that come through the video texture are drawn with the pixels the viewer wrote: each
// band in its colour (red stays red: no channel is swapped), the half-transparent rows blended
// over the page's background, in the fitted view (smooth and crisp) and one to one. The digest of
// the whole picture area is the one the page drew before its texture drawing was reworked.
TEST(ScreenPage, TextureFramesAreDrawnWithTheViewersPixels) {
  TextureWindow window;
  if (ensureVideoTexture() != std::optional<std::int64_t>(1)) {
    GTEST_SKIP() << "this process asked for the video texture before it had a window";
  }
  struct Case {
    const char* view;
    bool crisp;
    const char* digest;
  };
  const Case cases[] = {
      {"fit", false, "0d9539ef9c036008"},
      {"fit", true, "27be7834579b6571"},
      {"one", false, "f24113d31f6ef20b"},
  };
  const Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, mixed{200, 100, 40, 255};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.view) + (c.crisp ? " crisp" : ""));
    PageFixture f;
    QWidget* area = f.page->pictureArea();
    PaintCounter counter(area);
    TestRing ring(24, 16);
    ASSERT_TRUE(showRing(f, ring));
    f.page->setView(c.view);
    if (c.crisp != f.page->crispText()) f.page->toggleCrispText();
    const int before = counter.paints;
    f.viewer.broadcastBinary(ring.write(1, bandFrame(red, mixed, blue)));
    ASSERT_TRUE(waitFor([&] { return f.page->picture().viaTexture() && counter.paints > before; }));
    const QImage shot = area->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Kept for a look: build/<preset>/ui/screenshots/texture-<view>.png.
    const QString dir = QStringLiteral(QEL_TEST_BINARY_DIR "/ui/screenshots");
    QDir().mkpath(dir);
    shot.save(QStringLiteral("%1/texture-%2%3.png").arg(dir, c.view, c.crisp ? "-crisp" : ""));
    const QRectF r = f.page->pictureRect();
    ASSERT_FALSE(r.isEmpty());
    // The middle of a frame pixel's place in the area.
    auto at = [&](double fx, double fy) {
      return shot.pixelColor(int(r.left() + (fx + 0.5) * r.width() / 24),
                             int(r.top() + (fy + 0.5) * r.height() / 16));
    };
    EXPECT_EQ(at(3.5, 5), QColor(255, 0, 0));
    EXPECT_EQ(at(11.5, 5), QColor(200, 100, 40));
    EXPECT_EQ(at(19.5, 5), QColor(0, 0, 255));
    // Alpha 128 over the background 0b0c0e.
    const QColor half = at(11.5, 14);
    EXPECT_NEAR(half.red(), (200 * 128 + 0x0b * 127) / 255, 2);
    EXPECT_NEAR(half.green(), (100 * 128 + 0x0c * 127) / 255, 2);
    EXPECT_NEAR(half.blue(), (40 * 128 + 0x0e * 127) / 255, 2);
    EXPECT_EQ(shot.pixelColor(0, 0), QColor(0x0b, 0x0c, 0x0e));  // outside the picture
    EXPECT_EQ(s(digest(shot)), c.digest) << area->size().width() << "x" << area->size().height();
  }
}

// Each new texture frame is drawn as it arrives; a paint that comes before the page was told
// (a frame just published) draws that newest frame too.
TEST(ScreenPage, TheNewestTextureFrameIsDrawn) {
  TextureWindow window;
  if (ensureVideoTexture() != std::optional<std::int64_t>(1)) {
    GTEST_SKIP() << "this process asked for the video texture before it had a window";
  }
  PageFixture f;
  QWidget* area = f.page->pictureArea();
  PaintCounter counter(area);
  TestRing ring(24, 16);
  ASSERT_TRUE(showRing(f, ring));
  auto centre = [&] {
    const QImage shot = area->grab().toImage();
    return shot.pixelColor(f.page->pictureRect().center().toPoint());
  };
  const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  // The frames the runner published.
  auto published = [&] {
    const auto frame = window.textures.CurrentFrame(1);
    return frame ? frame->serial : 0;
  };
  // One frame after the other, each published, then drawn.
  int slot = 0;
  for (const Rgba& c : {red, green, blue, red}) {
    const auto want = published() + 1;
    f.viewer.broadcastBinary(ring.write(slot++ % 4, bandFrame(c, c, c)));
    ASSERT_TRUE(waitFor([&] { return published() == want; }));
    const int before = counter.paints;
    ASSERT_TRUE(waitFor([&] { return counter.paints > before; }));
    EXPECT_EQ(centre(), QColor(c[0], c[1], c[2]));
  }
  // Two frames at once: the second is what stays.
  f.viewer.broadcastBinary(ring.write(slot++ % 4, bandFrame(green, green, green)));
  f.viewer.broadcastBinary(ring.write(slot++ % 4, bandFrame(blue, blue, blue)));
  ASSERT_TRUE(f.viewer.sync());
  ASSERT_TRUE(waitFor([&] { return centre() == QColor(0, 0, 255); }));
  // Published by the runner with no page told yet: a paint draws it at once.
  ring.write(slot % 4, bandFrame(green, green, green));
  ASSERT_FALSE(window.textures.PublishFrame(ring.prefix().toStdString(), ring.seq(),
                                            ring.offset(slot % 4), 24, 16));
  EXPECT_EQ(centre(), QColor(0, 255, 0));
}

}  // namespace
}  // namespace qel::app
