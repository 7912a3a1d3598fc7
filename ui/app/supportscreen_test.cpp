#include "app/supportscreen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>

#include "app/app_testutil.h"
#include "app/launch.h"
#include "app/screenpage.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::ExitRecorder;
using testutil::FakeEngine;
using testutil::s;
using testutil::TestHost;
using testutil::waitFor;

TEST(SupportScreenApp, ARefusedAddressShowsItsErrorAndSendsNothing) {
  FakeEngine viewer;
  for (auto [arg, text] : {std::pair{"--screen-viewer=http://192.168.0.7:1/", kLaunchNotLocal},
                           std::pair{"--screen-viewer=ftp://127.0.0.1/", kLaunchUnreadable}}) {
    TestHost host({QString(arg)});
    ASSERT_EQ(host.result(), 0);
    ASSERT_NE(host.find<QWidget>("SupportScreenError"), nullptr);
    EXPECT_EQ(s(host.find<QLabel>("text")->text()), text);
    EXPECT_EQ(host.find<QWidget>("SupportScreenPage"), nullptr);
    EXPECT_EQ(host.find<QWidget>("LoginPage"), nullptr);
  }
  SupportScreenError empty("");
  EXPECT_EQ(s(empty.findChild<QLabel*>("text")->text()), "Сеанс не открылся.");
}

TEST(SupportScreenApp, TheEndButtonEndsTheViewerOnceAndExits) {
  ExitRecorder exits;
  FakeEngine viewer;
  viewer.on("POST /end-session", {200, R"({"ok":true})", "application/json", false, 100});
  QString base = viewer.base();
  TestHost host({"--screen-viewer", base + "/"});
  auto* page = host.find<SupportScreenPage>("SupportScreenPage");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(s(page->property("ws_url").toString()),
            s(QString(base).replace("http:", "ws:") + "/ws?pixels=1&texture=1"));
  // The page's own toolbar ends the session: in the support window it stands in the side bar.
  auto* screen = host.find<ScreenPage>("ScreenPage");
  ASSERT_NE(screen, nullptr);
  screen->toggleVerticalBar();
  QAbstractButton* end = nullptr;
  for (auto* b : host.find<QWidget>("sideBar")->findChildren<QAbstractButton*>()) {
    if (b->property("control").toString() == "end") end = b;
  }
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(s(end->toolTip()), "Завершить сеанс");
  end->click();
  end->click();
  host.window().close();  // a close request meanwhile waits for the same request
  ASSERT_TRUE(waitFor([&] { return !exits.codes().isEmpty(); }));
  for (int code : exits.codes()) EXPECT_EQ(code, 0);
  ASSERT_TRUE(waitFor([&] { return !host.window().isVisible(); }));
  QTest::qWait(50);
  // Besides the screen page's websocket, the viewer got exactly one end request.
  const auto ends = viewer.requests("POST /end-session");
  ASSERT_EQ(ends.size(), 1);
  for (const auto& r : viewer.requests()) {
    EXPECT_TRUE(r.path == "/end-session" || r.path.startsWith("/ws")) << s(r.path);
  }
  EXPECT_TRUE(ends[0].body.isEmpty());
  EXPECT_FALSE(ends[0].headers.contains("content-type"));
}

TEST(SupportScreenApp, ClosingTheWindowEndsTheViewerFirst) {
  FakeEngine viewer;
  viewer.on("POST /end-session", {200, R"({"ok":true})", "application/json", false, 150});
  TestHost host({"--screen-viewer=" + viewer.base() + "/"});
  host.window().close();
  EXPECT_TRUE(host.window().isVisible());  // held until the end request is over
  ASSERT_TRUE(waitFor([&] { return !host.window().isVisible(); }));
  EXPECT_EQ(viewer.requests("POST /end-session").size(), 1);
}

TEST(SupportScreenPageState, NoViewerOrASilentOneStillEnds) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  QString refused = QString("http://127.0.0.1:%1/end-session").arg(closed.serverPort());
  closed.close();
  SupportScreenPageState gone(refused, nullptr);
  bool done = false;
  gone.endViewer([&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  EXPECT_TRUE(gone.ended());

  // A viewer that takes the request but never answers: the 3 s wait (30 ms here) ends it.
  FakeEngine silent;
  silent.on("POST /end-session", {200, "{}", "application/json", true});
  EngineAt at("http://unused", [](std::chrono::milliseconds n) { return n / 100; });
  SupportScreenPageState held(silent.base() + "/end-session", nullptr);
  done = false;
  held.endViewer([&] { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }, 3000));
  EXPECT_EQ(silent.requests().size(), 1);

  // An end URL that does not parse sends nothing and counts as ended.
  SupportScreenPageState bad("::not a url", nullptr);
  done = false;
  bad.endViewer([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(bad.ended());
}

}  // namespace
}  // namespace qel::app
