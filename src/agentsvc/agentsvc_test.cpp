#include "agentsvc/agentsvc.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "platform/sessions.h"

namespace qel::agentsvc {
namespace {

using namespace std::chrono_literals;
using namespace platform;

struct Reports {
  std::mutex mu;
  std::vector<ServiceStatus> all;
  ServiceStatusReporter fn() {
    return [this](const ServiceStatus& s) {
      std::lock_guard lk(mu);
      all.push_back(s);
    };
  }
  std::vector<std::uint32_t> states() {
    std::lock_guard lk(mu);
    std::vector<std::uint32_t> out;
    for (auto& s : all) out.push_back(s.state);
    return out;
  }
};

const Timing kFast{.stop_wait = 300ms, .done_poll = 5ms};

TEST(HandlerTest, StopAsksTheBodyAndWaitsForIt) {
  for (std::uint32_t control : {kControlStop, kControlShutdown}) {
    bool body_saw_stop = false;
    Handler h(
        [&](const Signal& stop) {
          stop.Wait();
          body_saw_stop = true;
          return Error();
        },
        kFast);
    ServiceRequestQueue q;
    Reports rep;
    auto fut = std::async(std::launch::async, [&] { return h.Execute({}, q, rep.fn()); });
    q.Push({kControlPause, {}});  // ignored
    q.Push({kControlInterrogate, {}});
    q.Push({control, {}});
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0u);
    EXPECT_TRUE(h.done().IsClosed());
    EXPECT_TRUE(body_saw_stop);
    EXPECT_EQ(rep.states(), (std::vector<std::uint32_t>{kServiceStartPending, kServiceRunning,
                                                        kServiceRunning, kServiceStopPending}));
    std::lock_guard lk(rep.mu);
    EXPECT_EQ(rep.all[1].controls_accepted, kAcceptStop | kAcceptShutdown);
  }
}

TEST(HandlerTest, ASlowBodyIsGivenTheStopWaitOnly) {
  Signal release;
  Handler h(
      [&](const Signal&) {
        release.Wait();
        return Error();
      },
      kFast);
  ServiceRequestQueue q;
  Reports rep;
  q.Push({kControlStop, {}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(h.Execute({}, q, rep.fn()), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kFast.stop_wait);
  EXPECT_FALSE(h.done().IsClosed());
  release.Close();
  EXPECT_TRUE(h.done().WaitFor(5s));
}

TEST(HandlerTest, AFaultInTheBodyStopsTheServiceWithAnError) {
  const std::vector<Body> faulting = {
      [](const Signal&) { return Error("broker panic: boom"); },
      [](const Signal&) -> Error { throw std::runtime_error("escaped"); },
  };
  for (const Body& body : faulting) {
    Handler h(body, kFast);
    ServiceRequestQueue q;
    Reports rep;
    auto fut = std::async(std::launch::async, [&] { return h.Execute({}, q, rep.fn()); });
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), kFaultExitCode);
    EXPECT_FALSE(h.stop().IsClosed());
    EXPECT_EQ(rep.states().back(), kServiceStopPending);
  }
}

TEST(HandlerTest, ABodyThatReturnsByItselfLeavesTheServiceRunning) {
  Handler h([](const Signal&) { return Error(); }, kFast);
  ServiceRequestQueue q;
  Reports rep;
  auto fut = std::async(std::launch::async, [&] { return h.Execute({}, q, rep.fn()); });
  ASSERT_TRUE(h.done().WaitFor(5s));
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  q.Push({kControlStop, {}});
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0u);
}

TEST(RunTest, FailsWhenTheManagerDidNotStartTheProcess) {
  bool ran = false;
  Error err = agentsvc::Run([&](const Signal&) {
    ran = true;
    return Error();
  });
  EXPECT_EQ(SystemErrorCode(err), kErrorFailedServiceControllerConnect);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qel::agentsvc
