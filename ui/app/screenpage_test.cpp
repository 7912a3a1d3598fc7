#include "screenpage.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>

#include "app_testutil.h"
#include "screen/protocol/wire.h"
#include "uichannel/window_channel.h"
#include "viewer_testutil.h"

namespace qel::app {
namespace {

using testutil::FakeViewer;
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
  int ended = 0;
  std::unique_ptr<ScreenPage> page;
  explicit PageFixture(QString window_id = {}) {
    ScreenPageParams p;
    p.title = "Экран";
    p.viewerUrl = viewer.url();
    p.windowId = std::move(window_id);
    p.onEnd = [this] { ++ended; };
    page = std::make_unique<ScreenPage>(std::move(p));
    page->resize(640, 400);
    page->show();
  }
  QString noticeDetail() const { return page->notice() ? page->notice()->detail : QString(); }
};

TEST(ScreenPage, SendsItsStartMessagesAndShowsConfirmedFrames) {
  PageFixture f(" 0 ");
  EXPECT_EQ(s(f.page->statusText()), "Подключение…");
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 2; }));
  EXPECT_EQ(s(f.page->statusText()), "Ждём кадр");
  EXPECT_EQ(f.viewer.texts(), std::vector<QString>{R"({"type":"pixels"})"});
  auto sent = framed(f.viewer);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(27, QByteArray("0")));
  EXPECT_EQ(sent[1].first, 19);
  EXPECT_EQ(QJsonDocument::fromJson(sent[1].second).toJson(QJsonDocument::Compact),
            R"({"codecs":["h264","jpeg"],"protocol_version":2,"role":"viewer"})");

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

TEST(ScreenPage, ClosedSocketShowsANoticeThatGivesWayWhenTheLinkIsBack) {
  PageFixture f;
  ASSERT_TRUE(waitFor([&] { return f.viewer.binaries().size() >= 2; }));
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  f.viewer.broadcastBinary(rawFrame(4, 4, 50));
  ASSERT_TRUE(waitFor([&] { return !f.page->picture().image().isNull(); }));

  f.viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return f.page->notice().has_value(); }));
  EXPECT_EQ(s(f.noticeDetail()), "Соединение закрыто.");
  EXPECT_TRUE(f.page->notice()->fatal);
  // The hub reconnects; the page says so and the second frame removes the notice.
  ASSERT_TRUE(waitFor(
      [&] { return f.viewer.accepted() == 2 && f.page->notice() && f.page->notice()->busy; }));
  EXPECT_EQ(s(f.page->notice()->title), "Связь восстановлена");
  f.viewer.broadcastText(R"({"type":"picture","id":"0"})");
  f.viewer.broadcastBinary(rawFrame(4, 4, 60));
  ASSERT_TRUE(waitFor([&] { return qRed(f.page->picture().image().pixel(0, 0)) == 60; }));
  EXPECT_TRUE(f.page->notice().has_value());
  f.viewer.broadcastBinary(rawFrame(4, 4, 70));
  ASSERT_TRUE(waitFor([&] { return !f.page->notice().has_value(); }));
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
  EXPECT_EQ(page.statusText(), "");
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

}  // namespace
}  // namespace qel::app
