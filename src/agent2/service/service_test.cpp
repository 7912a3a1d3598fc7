// The service body around the broker, and the update-service upkeep.
#include "agent2/service/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/textwriter.h"
#include "fixtures/environment.h"
#include "platform/commands.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/simrunner.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

using namespace std::chrono_literals;

class ServiceBodyTest : public ::testing::Test {
 protected:
  void SetUp() override { product::UseV2(); }
  void TearDown() override { product::UseClassic(); }
  fixtures::TempRoot root_;
  std::shared_ptr<TextWriter> out_ = std::make_shared<TextWriter>();
  Logger log_{out_};
  std::shared_ptr<platform::SimulatedRunner> runner_ =
      std::make_shared<platform::SimulatedRunner>();
  platform::ScopedCommandRunner scoped_{runner_};
};

TEST_F(ServiceBodyTest, PreparesTheComputerThenRunsTheBrokerUntilTheStop) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  runner_->On("netsh", platform::ArgsStartWith({"advfirewall", "firewall", "show"}),
              {0, "Program: " + exe->string()});
  Signal stop;
  int flushes = 0;
  bool broker_ran = false;
  ServiceBodyOptions opts;
  opts.flush = [&] { ++flushes; };
  opts.run_broker = [&](const Signal& s, const Logger& l, const BrokerOptions&) {
    broker_ran = true;
    l.Info("test broker");
    s.Wait();
  };
  std::thread stopper([&] {
    while (!out_->Has("test broker")) std::this_thread::sleep_for(5ms);
    stop.Close();
  });
  Error err = serviceBody(stop, log_, opts);
  stopper.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(broker_ran);
  EXPECT_GE(flushes, 1);
  // The own program's firewall rule was found in place: only listed.
  auto netsh = runner_->CallsOf("netsh");
  ASSERT_EQ(netsh.size(), 1u);
  EXPECT_EQ(netsh[0].args.back(), "name=QEL-Direct-UDP-Agent");
  std::string text = out_->Text();
  EXPECT_LT(text.find("broker service handler started"), text.find("test broker"));
  EXPECT_EQ(text.find("direct udp firewall"), std::string::npos) << text;
}

TEST_F(ServiceBodyTest, AFaultIsLoggedAndEndsTheBodyWithAnError) {
  Signal stop;
  int flushes = 0;
  ServiceBodyOptions opts;
  opts.flush = [&] { ++flushes; };
  opts.run_broker = [](const Signal&, const Logger&, const BrokerOptions&) {
    throw std::runtime_error("boom");
  };
  Error err = serviceBody(stop, log_, opts);
  EXPECT_EQ(err.Message(), "broker panic: boom");
  EXPECT_TRUE(out_->Has("msg=\"broker panic\" recover=boom")) << out_->Text();
  // The netsh failure of the simulation is only a warning.
  EXPECT_TRUE(out_->Has("msg=\"direct udp firewall\""));
  EXPECT_GE(flushes, 2);
}

TEST_F(ServiceBodyTest, TheUpkeepStartsAStoppedUpdateServiceAndIsSilentWithoutOne) {
  Signal stop;
  std::thread none([&] { ensureWatchdog(&log_, stop, 5ms); });
  std::this_thread::sleep_for(50ms);
  stop.Close();
  none.join();
  EXPECT_EQ(out_->Text(), "");

  auto script = root_.path() / "qel-watchdog.exe";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  auto& scm = platform::SystemServiceManager();
  platform::ServiceConfig cfg;
  cfg.name = "QELGateway2Update";
  cfg.binary_path = script.string();
  ASSERT_FALSE(scm.Create(cfg));
  Signal stop2;
  std::thread upkeep([&] { ensureWatchdog(&log_, stop2, 5ms); });
  EXPECT_FALSE(
      platform::WaitServiceState(scm, "QELGateway2Update", platform::kServiceStartPending, 10s));
  stop2.Close();
  upkeep.join();
  (void)scm.Control("QELGateway2Update", platform::kControlStop);
  EXPECT_FALSE(
      platform::WaitServiceState(scm, "QELGateway2Update", platform::kServiceStopped, 10s));
  EXPECT_EQ(out_->Text(), "");
}

}  // namespace
}  // namespace qel::agent2
