#include "app/expresswarmup.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;

DeviceRecord dev(const char* id, bool online = true, bool express = true) {
  return {.id = id, .status = online ? "online" : "offline", .expressReady = express};
}

// The warm-up with its hub holds written down as "+url" and "-url".
struct Warmup {
  QStringList hub;
  ExpressWarmup x{[this](const QString& u) { hub << "+" + u; },
                  [this](const QString& u) { hub << "-" + u; }};
};

TEST(ExpressWarmup, EveryNewRequestAndEveryDropMakesEarlierAnswersStale) {
  Warmup w;
  const auto first = w.x.begin("a");
  EXPECT_TRUE(w.x.current(first.generation));
  EXPECT_TRUE(w.x.creating("a"));
  EXPECT_FALSE(w.x.creating("b"));
  EXPECT_FALSE(first.previous);
  const auto second = w.x.begin("b");
  EXPECT_FALSE(w.x.current(first.generation));
  EXPECT_TRUE(w.x.current(second.generation));
  w.x.adopt("b", "s2", "ws://b");
  const auto third = w.x.begin("b");
  EXPECT_EQ(third.previous, std::optional<QString>("s2"));
  w.x.detach();
  EXPECT_FALSE(w.x.current(third.generation));
  EXPECT_FALSE(w.x.exists());
}

TEST(ExpressWarmup, TheHubHoldFollowsTheViewerURL) {
  Warmup w;
  w.x.adopt("a", "s1", "ws://1");
  w.x.adopt("a", "s1", "ws://1");  // unchanged: still the one hold
  w.x.adopt("a", "s2", "ws://2");
  EXPECT_TRUE(w.x.usable("a"));
  EXPECT_FALSE(w.x.usable("b"));
  const ExpressWarmup::Dropped d = w.x.detach();
  EXPECT_EQ(d.session, std::optional<QString>("s2"));
  EXPECT_FALSE(w.x.detach().session);
  EXPECT_EQ(w.hub, (QStringList{"+ws://1", "-ws://1", "+ws://2", "-ws://2"}));
  // A session without a viewer URL is neither live nor held.
  w.x.adopt("a", "s3", "");
  EXPECT_FALSE(w.x.live("a"));
  EXPECT_EQ(w.x.detach().session, std::optional<QString>("s3"));
  EXPECT_EQ(w.hub.size(), 4);
}

TEST(ExpressWarmup, SelectingADeviceDropsAndWarmsByTheRules) {
  struct Case {
    const char* name;
    std::function<void(ExpressWarmup&)> before;
    DeviceRecord device;
    bool selected, detach, open;
  };
  const auto none = [](ExpressWarmup&) {};
  const Case cases[] = {
      {"nothing warm", none, dev("a"), true, false, true},
      {"no longer selected", none, dev("a"), false, false, false},
      {"another warm", [](ExpressWarmup& x) { x.adopt("b", "s", "ws://b"); }, dev("a"), true, true,
       true},
      {"another opening", [](ExpressWarmup& x) { x.begin("b"); }, dev("a"), true, true, true},
      {"this one opening", [](ExpressWarmup& x) { x.begin("a"); }, dev("a"), true, false, false},
      {"this one live", [](ExpressWarmup& x) { x.adopt("a", "s", "ws://a"); }, dev("a"), true,
       false, false},
      {"this one failed: no retry",
       [](ExpressWarmup& x) {
         x.begin("a");
         x.fail("a", "нет");
       },
       dev("a"), true, false, false},
      {"offline drops", [](ExpressWarmup& x) { x.adopt("b", "s", "ws://b"); }, dev("a", false),
       true, true, false},
      {"not ready drops", [](ExpressWarmup& x) { x.begin("b"); }, dev("a", true, false), true, true,
       false},
      {"unsupported drops",
       [](ExpressWarmup& x) {
         x.markUnsupported("a");
         x.adopt("b", "s", "ws://b");
       },
       dev("a"), true, true, false},
      {"offline, nothing to drop", none, dev("a", false), true, false, false},
      {"no id", none, dev(""), true, false, false},
      {"the open panel decides",
       [](ExpressWarmup& x) {
         x.show(dev("b"));
         x.adopt("b", "s", "ws://b");
       },
       dev("a"), true, false, false},
  };
  for (const Case& c : cases) {
    Warmup w;
    c.before(w.x);
    const ExpressWarmup::Warm got = w.x.warm(c.device, c.selected);
    EXPECT_EQ(got.detach, c.detach) << c.name;
    EXPECT_EQ(got.open, c.open) << c.name;
  }
}

TEST(ExpressWarmup, TheWindowButtonShowsKeepsRefusesAndCloses) {
  Warmup w;
  EXPECT_EQ(w.x.show(dev("a", true, false)), ExpressWarmup::Show::Refused);
  EXPECT_EQ(w.x.error(), std::optional<QString>(ExpressWarmup::kNotOffered));
  EXPECT_EQ(w.x.panelDevice(), std::optional<QString>("a"));
  EXPECT_TRUE(w.x.closesOn("a"));
  w.x.detach();
  EXPECT_FALSE(w.x.shown());
  EXPECT_FALSE(w.x.error());

  w.x.begin("a");
  EXPECT_TRUE(w.x.othersExist("b"));
  EXPECT_FALSE(w.x.othersExist("a"));
  w.x.fail("a", "сбой");
  EXPECT_EQ(w.x.show(dev("a")), ExpressWarmup::Show::Open);  // a failed one is tried again
  EXPECT_FALSE(w.x.error());
  w.x.begin("a");
  EXPECT_EQ(w.x.show(dev("a")), ExpressWarmup::Show::Keep);
  w.x.adopt("a", "s1", "ws://a");
  EXPECT_EQ(w.x.show(dev("a")), ExpressWarmup::Show::Keep);
  EXPECT_TRUE(w.x.closesOn("a"));
  EXPECT_FALSE(w.x.closesOn("b"));
  // Unsupported from now on: the button refuses.
  w.x.markUnsupported("a");
  w.x.detach();
  EXPECT_FALSE(w.x.offered(dev("a")));
  EXPECT_EQ(w.x.show(dev("a")), ExpressWarmup::Show::Refused);
  EXPECT_EQ(w.x.unsupported(), QSet<QString>{"a"});
}

TEST(ExpressWarmup, AWaitingScreenOpenEndsWithTheWarmUp) {
  Warmup w;
  w.x.begin("a");
  w.x.waitToOpen("a");
  EXPECT_FALSE(w.x.takeOpenAfterWarm("b"));
  EXPECT_TRUE(w.x.fail("a", "нет связи"));
  EXPECT_FALSE(w.x.opening());
  EXPECT_EQ(w.x.error(), std::optional<QString>("нет связи"));
  EXPECT_FALSE(w.x.openAfterWarm());
  EXPECT_FALSE(w.x.fail("a", "снова"));

  w.x.begin("a");
  w.x.waitToOpen("a");
  EXPECT_TRUE(w.x.detach().openCancelled);
  EXPECT_FALSE(w.x.openAfterWarm());
  EXPECT_FALSE(w.x.detach().openCancelled);

  w.x.begin("a");
  w.x.waitToOpen("a");
  w.x.adopt("a", "s", "ws://a");
  EXPECT_TRUE(w.x.takeOpenAfterWarm("a"));
  EXPECT_FALSE(w.x.takeOpenAfterWarm("a"));
}

TEST(ExpressWarmup, ThePanelShowsOnlyAnOpenPanelsLiveOpeningOrFailedWarmUp) {
  Warmup w;
  w.x.adopt("a", "s", "ws://a");
  EXPECT_FALSE(w.x.panelDevice());  // closed
  w.x.show(dev("a"));
  EXPECT_EQ(w.x.panelDevice(), std::optional<QString>("a"));
  w.x.detach();
  EXPECT_FALSE(w.x.panelDevice());
  w.x.show(dev("a"));
  EXPECT_FALSE(w.x.panelDevice());  // shown, nothing begun yet
  w.x.begin("a");
  EXPECT_EQ(w.x.panelDevice(), std::optional<QString>("a"));
  w.x.detach(QString("ушло"));
  EXPECT_EQ(w.x.error(), std::optional<QString>("ушло"));
  EXPECT_FALSE(w.x.panelDevice());  // the panel closed with the drop
}

}  // namespace
}  // namespace qel::app
