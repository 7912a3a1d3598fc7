#include "viewerhub.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app_testutil.h"
#include "viewer_testutil.h"

namespace qel::app {
namespace {

using testutil::FakeViewer;
using testutil::waitFor;

// The events one listener saw, by kind.
struct Seen {
  int connected = 0, errors = 0;
  std::vector<QString> texts;
  std::vector<QByteArray> binaries;
  HubListener fn() {
    return [this](const HubEvent& e) {
      if (std::holds_alternative<HubConnected>(e)) ++connected;
      if (std::holds_alternative<HubError>(e)) ++errors;
      if (auto* t = std::get_if<QString>(&e)) texts.push_back(*t);
      if (auto* b = std::get_if<QByteArray>(&e)) binaries.push_back(*b);
    };
  }
};

class ViewerHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerHub::setBackoff([this](int attempt) {
      backoffs_.push_back(attempt);
      return std::chrono::milliseconds(5);
    });
  }
  void TearDown() override { ViewerHub::setBackoff({}); }
  std::vector<int> backoffs_;
};

TEST(ViewerHubBackoff, GrowsAndLevelsOff) {
  EXPECT_EQ(ViewerHub::defaultBackoff(1).count(), 250);
  EXPECT_EQ(ViewerHub::defaultBackoff(2).count(), 500);
  EXPECT_EQ(ViewerHub::defaultBackoff(3).count(), 1000);
  EXPECT_EQ(ViewerHub::defaultBackoff(6).count(), 8000);
  EXPECT_EQ(ViewerHub::defaultBackoff(40).count(), 8000);
}

TEST_F(ViewerHubTest, PagesShareOneSocketAndEachGetsEveryMessage) {
  FakeViewer viewer;
  Seen a, b;
  int ka = 0, kb = 0;
  ViewerHub* hub = ViewerHub::listen(viewer.url(), &ka, a.fn());
  EXPECT_EQ(ViewerHub::listen(viewer.url(), &kb, b.fn()), hub);
  ASSERT_TRUE(waitFor([&] { return a.connected == 1 && b.connected == 1; }));
  EXPECT_EQ(viewer.accepted(), 1);

  viewer.broadcastText(R"({"type":"picture","id":"0"})");
  viewer.broadcastBinary(QByteArray("\x01\x00\x02", 3));
  ASSERT_TRUE(waitFor([&] { return a.binaries.size() == 1 && b.binaries.size() == 1; }));
  EXPECT_EQ(a.texts, std::vector<QString>{R"({"type":"picture","id":"0"})"});
  EXPECT_EQ(b.texts, a.texts);
  EXPECT_EQ(b.binaries[0], QByteArray("\x01\x00\x02", 3));

  hub->send(QStringLiteral(R"({"type":"pixels"})"));
  hub->send(
      QByteArray("\x1b\x00\x00\x00\x01"
                 "0",
                 6));
  ASSERT_TRUE(waitFor([&] { return viewer.binaries().size() == 1; }));
  EXPECT_EQ(viewer.texts(), std::vector<QString>{R"({"type":"pixels"})"});

  // Forgetting one page keeps the socket for the other; the last one closes it.
  ViewerHub::forget(viewer.url(), &ka);
  EXPECT_EQ(ViewerHub::find(viewer.url()), hub);
  viewer.broadcastText(QStringLiteral("x"));
  ASSERT_TRUE(waitFor([&] { return b.texts.size() == 2; }));
  EXPECT_EQ(a.texts.size(), 1u);
  ViewerHub::forget(viewer.url(), &kb);
  EXPECT_EQ(ViewerHub::find(viewer.url()), nullptr);
  EXPECT_TRUE(waitFor([&] { return viewer.open() == 0; }));
  EXPECT_EQ(a.errors + b.errors, 0);  // a hub closed by its users tells nobody
}

TEST_F(ViewerHubTest, HoldOpensTheSocketAndALaterListenerIsToldAtOnce) {
  FakeViewer viewer;
  ViewerHub::hold(viewer.url());
  ViewerHub* hub = ViewerHub::find(viewer.url());
  ASSERT_NE(hub, nullptr);
  ASSERT_TRUE(waitFor([&] { return hub->isOpen(); }));
  Seen a;
  int key = 0;
  ViewerHub::listen(viewer.url(), &key, a.fn());
  EXPECT_EQ(a.connected, 1);  // inside listen, before returning

  // A second listen with the same key replaces the callback instead of adding one.
  Seen again;
  ViewerHub::listen(viewer.url(), &key, again.fn());
  EXPECT_EQ(hub->listeners(), 1);
  EXPECT_EQ(again.connected, 1);

  ViewerHub::forget(viewer.url(), &key);
  EXPECT_EQ(ViewerHub::find(viewer.url()), hub);  // still held
  ViewerHub::release(viewer.url());
  EXPECT_EQ(ViewerHub::find(viewer.url()), nullptr);
  EXPECT_TRUE(waitFor([&] { return viewer.open() == 0; }));
}

TEST_F(ViewerHubTest, ReleaseNeverGoesBelowZeroAndIgnoresUnknownUrls) {
  FakeViewer viewer;
  ViewerHub::release(viewer.url());  // no hub: nothing
  ViewerHub::release(QString());
  ViewerHub::hold(QString());
  EXPECT_EQ(ViewerHub::find(QString()), nullptr);

  Seen a;
  int key = 0;
  ViewerHub* hub = ViewerHub::listen(viewer.url(), &key, a.fn());
  ViewerHub::release(viewer.url());  // never held
  EXPECT_EQ(hub->holds(), 0);
  EXPECT_EQ(ViewerHub::find(viewer.url()), hub);  // the listener keeps it
  ViewerHub::hold(viewer.url());
  EXPECT_EQ(hub->holds(), 1);
  ViewerHub::forget(viewer.url(), &key);
  ViewerHub::release(viewer.url());
  EXPECT_EQ(ViewerHub::find(viewer.url()), nullptr);
}

TEST_F(ViewerHubTest, SocketEndWhileHeldReconnectsAtOnceAndTellsListenersOnlyOfTheNewSocket) {
  FakeViewer viewer;
  ViewerHub::hold(viewer.url());
  Seen a;
  int key = 0;
  ViewerHub* hub = ViewerHub::listen(viewer.url(), &key, a.fn());
  ASSERT_TRUE(waitFor([&] { return a.connected == 1; }));
  viewer.broadcastText(QStringLiteral("hello"));
  ASSERT_TRUE(waitFor([&] { return a.texts.size() == 1; }));

  viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return a.connected == 2; }));
  EXPECT_EQ(a.errors, 0);
  EXPECT_EQ(viewer.accepted(), 2);
  EXPECT_TRUE(backoffs_.empty());  // the socket had carried messages: no pause

  // A socket that ends before carrying anything is retried after a growing pause.
  viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return a.connected == 3; }));
  viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return a.connected == 4; }));
  EXPECT_EQ(backoffs_, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.errors, 0);

  ViewerHub::forget(viewer.url(), &key);
  ViewerHub::release(viewer.url());
  EXPECT_EQ(ViewerHub::find(viewer.url()), nullptr);
  (void)hub;
}

TEST_F(ViewerHubTest, RefusedConnectIsReportedOnceAndOnlyALaterListenOrHoldTriesAgain) {
  quint16 port = 0;
  {
    FakeViewer gone;
    port = gone.port();
  }
  const QString url = QStringLiteral("ws://127.0.0.1:%1/ws").arg(port);
  Seen a;
  int key = 0;
  ViewerHub* hub = ViewerHub::listen(url, &key, a.fn());
  ASSERT_TRUE(waitFor([&] { return a.errors == 1; }));
  FakeViewer back(port);
  waitFor([] { return false; }, 100);
  EXPECT_EQ(a.errors, 1);
  EXPECT_EQ(a.connected, 0);
  EXPECT_EQ(hub->attempts(), 1);
  EXPECT_TRUE(backoffs_.empty());
  EXPECT_EQ(back.accepted(), 0);

  ViewerHub::hold(url);
  ASSERT_TRUE(waitFor([&] { return a.connected == 1; }));
  EXPECT_EQ(back.accepted(), 1);
  ViewerHub::release(url);

  // Once nobody wants the hub, retries stop for good.
  ViewerHub::forget(url, &key);
  back.stop();
  const int attempts = back.accepted();
  waitFor([] { return false; }, 50);
  EXPECT_EQ(back.accepted(), attempts);
  EXPECT_EQ(ViewerHub::find(url), nullptr);
}

TEST_F(ViewerHubTest, ConnectFinishingAfterTheLastUserLeftIsClosed) {
  FakeViewer viewer;
  ViewerHub::hold(viewer.url());
  ViewerHub::release(viewer.url());
  EXPECT_EQ(ViewerHub::find(viewer.url()), nullptr);
  waitFor([] { return false; }, 100);
  EXPECT_EQ(viewer.open(), 0);

  // A new hold makes a new hub, which sends nothing it was given before it opened.
  ViewerHub::hold(viewer.url());
  ViewerHub* hub = ViewerHub::find(viewer.url());
  hub->send(QStringLiteral("lost"));
  ASSERT_TRUE(waitFor([&] { return hub->isOpen(); }));
  hub->send(QStringLiteral("kept"));
  ASSERT_TRUE(waitFor([&] { return viewer.texts().size() == 1; }));
  EXPECT_EQ(viewer.texts()[0], QStringLiteral("kept"));
  ViewerHub::release(viewer.url());
}

TEST_F(ViewerHubTest, ListenerMayForgetItselfWhileEventsAreDelivered) {
  FakeViewer viewer;
  Seen b;
  int ka = 0, kb = 0;
  int a_events = 0;
  const QString url = viewer.url();
  ViewerHub::listen(url, &ka, [&](const HubEvent& e) {
    ++a_events;
    if (std::holds_alternative<QString>(e)) ViewerHub::forget(url, &ka);
  });
  ViewerHub::listen(url, &kb, b.fn());
  ASSERT_TRUE(waitFor([&] { return b.connected == 1; }));
  viewer.broadcastText(QStringLiteral("one"));
  viewer.broadcastText(QStringLiteral("two"));
  ASSERT_TRUE(waitFor([&] { return b.texts.size() == 2; }));
  EXPECT_EQ(a_events, 2);  // HubConnected and "one"
  ViewerHub::forget(url, &kb);
}

TEST(SessionLink, WindowTargetAndPath) {
  EXPECT_EQ(sessionWindowTarget(QString()), "0");
  EXPECT_EQ(sessionWindowTarget(QStringLiteral("  0 ")), "0");
  EXPECT_EQ(sessionWindowTarget(QStringLiteral(" 4242\n")), "4242");
  EXPECT_TRUE(sessionPathIsDirect(QStringLiteral("lan")));
  EXPECT_TRUE(sessionPathIsDirect(QStringLiteral("udp")));
  EXPECT_FALSE(sessionPathIsDirect(QStringLiteral("relay")));
  EXPECT_FALSE(sessionPathIsDirect(QStringLiteral("LAN")));
}

TEST(SessionLink, NoticeForEachStatus) {
  struct Case {
    const char *state, *error, *phase;
    int attempt;
    std::optional<LinkNotice> want;
  };
  const QString restoring =
      QStringLiteral("Восстанавливаю сеанс. Если на компьютере обновляется программа, подождите.");
  const Case cases[] = {
      {"reconnecting", "", "attach", 1, LinkNotice{"Связь прервана", restoring, true}},
      {"connecting", "", "new_session", 3,
       LinkNotice{"Связь прервана", "Открываю сеанс заново. Попытка 3.", true}},
      {"reconnecting", "", "wait_host", 2,
       LinkNotice{"Связь прервана",
                  "Жду, пока программа на компьютере снова запустится. Попытка 2.", true}},
      {"reconnecting", "", "probe", 0,
       LinkNotice{"Связь прервана", "Проверяю связь с сервером.", true}},
      {"Reconnecting", "", "", 1, std::nullopt},  // exact text only
      {"resume_failed", "  ", "", 0,
       LinkNotice{"Сеанс прерван",
                  "Картинка не восстановилась. На компьютере могла перезапуститься программа — "
                  "нажмите «Подключить снова».",
                  false, true}},
      {"resume_failed", " host gone ", "", 0,
       LinkNotice{"Сеанс прерван", "host gone", false, true}},
      {"ENDED", "", "", 0,
       LinkNotice{"Сеанс завершён", "Связь с компьютером оборвалась.", false, false, true}},
      {"closed", "bye", "", 0, LinkNotice{"Сеанс завершён", "bye", false, false, true}},
      {"error", "The Session Closed by admin", "", 0,
       LinkNotice{"Сеанс завершён", "The Session Closed by admin", false, false, true}},
      {"error", "Токен ИСТЕК", "", 0,
       LinkNotice{"Сеанс завершён", "Токен ИСТЕК", false, false, true}},
      {"error", "relay refused", "", 0, LinkNotice{"Нет связи", "relay refused", false, true}},
      {"error", "", "", 0, std::nullopt},
      {"live", "", "", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.error);
    const auto got = linkNoticeFor(QString::fromUtf8(c.state), QString::fromUtf8(c.error),
                                   QString::fromUtf8(c.phase), c.attempt);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(testutil::s(got->title), testutil::s(c.want->title));
      EXPECT_EQ(testutil::s(got->detail), testutil::s(c.want->detail));
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(SessionLink, CalmHoldsBackReconnectingUntilItLasts) {
  std::vector<LinkNotice> shown;
  QObject owner;
  LinkCalm calm([&](const LinkNotice& n) { shown.push_back(n); }, &owner,
                std::chrono::milliseconds(20));
  // Before the first picture the status line stays: ignored.
  calm.apply("reconnecting", "", "", 1, std::nullopt, false);
  EXPECT_FALSE(calm.waiting());
  // A notice on screen is not replaced.
  calm.apply("reconnecting", "", "", 1, lostLinkNotice(), true);
  EXPECT_FALSE(calm.waiting());

  // After a picture: held back; a later status only updates what is shown when it fires.
  calm.apply("reconnecting", "", "", 1, std::nullopt, true);
  calm.apply("reconnecting", "", "probe", 4, std::nullopt, true);
  EXPECT_TRUE(calm.waiting());
  EXPECT_TRUE(shown.empty());
  ASSERT_TRUE(testutil::waitFor([&] { return !shown.empty(); }, 2000));
  EXPECT_EQ(testutil::s(shown[0].detail), "Проверяю связь с сервером. Попытка 4.");

  // A frame arriving in time cancels it.
  shown.clear();
  calm.apply("reconnecting", "", "", 1, std::nullopt, true);
  calm.cancel();
  testutil::waitFor([] { return false; }, 60);
  EXPECT_TRUE(shown.empty());

  // "live" over a notice shows the busy restored notice; without one nothing.
  calm.apply("live", "", "", 0, std::nullopt, true);
  EXPECT_TRUE(shown.empty());
  calm.apply("reconnecting", "", "", 1, std::nullopt, true);
  calm.apply("live", "", "", 0, lostLinkNotice(), true);
  EXPECT_FALSE(calm.waiting());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (LinkNotice{"Связь восстановлена", "Жду картинку…", true}));
  calm.apply("error", "no route", "", 0, std::nullopt, true);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(testutil::s(shown[1].title), "Нет связи");
}

TEST(SessionLink, OpenSessionMakesAHostAndAUniqueKey) {
  OpenSession a("d1", "s1", "PC", "ws://127.0.0.1:1/ws");
  auto host = std::make_shared<SessionHost>();
  OpenSession b("d1", "s2", "PC", "ws://127.0.0.1:1/ws", "77", true, host);
  ASSERT_NE(a.host, nullptr);
  EXPECT_EQ(b.host, host);
  EXPECT_NE(a.pageKey, b.pageKey);
  EXPECT_EQ(a.host->transferMode, "both");
  EXPECT_EQ(a.host->maxFileBytes, 52428800);
  int pings = 0;
  QObject::connect(host.get(), &SessionHost::changed, [&] { ++pings; });
  host->ping();
  EXPECT_EQ(pings, 1);
}

}  // namespace
}  // namespace qel::app
