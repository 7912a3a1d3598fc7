#include "app/updateoffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/app_testutil.h"

namespace qel::app {
namespace {

using testutil::s;

// An offer whose engine calls wait in a list until the test answers them.
struct Offer {
  struct Call {
    bool probe, apply;
    std::function<void(const QJsonObject&)> done;
  };
  Offer()
      : offer({.status =
                   [this](bool probe, bool apply, auto done) {
                     calls.push_back({probe, apply, std::move(done)});
                   },
               .exit = [this] { exits++; },
               .changed = [this] { changes++; }}) {}
  void answer(const char* state) {
    Call c = std::move(calls.back());
    calls.pop_back();
    c.done(state ? QJsonObject{{"state", state}} : QJsonObject{});
  }
  std::vector<Call> calls;
  int exits = 0, changes = 0;
  UpdateOffer offer;
};

TEST(UpdateOffer, TheProbeDecidesWhetherTheButtonShows) {
  struct Case {
    const char* state;
    std::optional<QString> text;
  };
  const Case cases[] = {{"available", QString("Есть новая версия. Обновить?")},
                        {"staged", QString("Новая версия скачана. Перезапустить?")},
                        {"none", std::nullopt},
                        {"failed", std::nullopt},
                        {nullptr, std::nullopt}};  // the call failed: an empty reply
  for (const Case& c : cases) {
    Offer o;
    o.offer.probe();
    ASSERT_EQ(o.calls.size(), 1u);
    EXPECT_TRUE(o.calls[0].probe);
    EXPECT_FALSE(o.calls[0].apply);
    o.answer(c.state);
    EXPECT_EQ(o.offer.buttonText(), c.text) << (c.state ? c.state : "(empty)");
    EXPECT_EQ(o.changes, 1);
    EXPECT_FALSE(o.offer.running());
    EXPECT_EQ(o.exits, 0);
  }
}

TEST(UpdateOffer, ARunEndsTheProcessWhenStagedOrAppliedAndOtherwiseShowsTheNewState) {
  struct Case {
    const char* after;
    bool exits;
  };
  const Case cases[] = {{"staged", true},
                        {"applied", true},
                        {"failed", false},
                        {"available", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    const char* name = c.after ? c.after : "(empty)";
    Offer o;
    o.offer.probe();
    o.answer("available");
    o.offer.run();
    EXPECT_TRUE(o.offer.running()) << name;
    EXPECT_EQ(o.offer.buttonText(), std::optional<QString>("Обновление…")) << name;
    ASSERT_EQ(o.calls.size(), 1u);
    EXPECT_FALSE(o.calls[0].probe);
    EXPECT_TRUE(o.calls[0].apply);
    o.answer(c.after);
    EXPECT_EQ(o.exits, c.exits ? 1 : 0) << name;
    if (!c.exits) {
      EXPECT_FALSE(o.offer.running()) << name;
      EXPECT_EQ(s(o.offer.state()), c.after ? c.after : "") << name;
    }
  }
}

}  // namespace
}  // namespace qel::app
