#include "setup/service.h"

#include <gtest/gtest.h>

#include <map>

#include "product/product.h"

namespace qel::setup {
namespace {

// A service manager that knows only which services exist and in which state; a missing status
// stands for a status query that fails.
class StateManager final : public platform::ServiceManager {
 public:
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> services;

  Error Create(const platform::ServiceConfig&) override { return Error("not here"); }
  Error ChangeConfig(const platform::ServiceConfig&) override { return Error("not here"); }
  Result<platform::ServiceConfig> QueryConfig(std::string_view name) override {
    auto it = services.find(name);
    if (it == services.end())
      return Unexpected(Error("The specified service does not exist as an installed service."));
    return platform::ServiceConfig{.name = std::string(name)};
  }
  Result<platform::ServiceStatus> Query(std::string_view name) override {
    auto it = services.find(name);
    if (it == services.end() || !it->second) return Unexpected(Error("query failed"));
    return platform::ServiceStatus{.state = *it->second};
  }
  Error Start(std::string_view, const std::vector<std::string>&) override {
    return Error("not here");
  }
  Result<platform::ServiceStatus> Control(std::string_view, std::uint32_t) override {
    return Unexpected(Error("not here"));
  }
  Error Delete(std::string_view) override { return Error("not here"); }
  Result<std::vector<std::string>> List() override { return std::vector<std::string>{}; }
};

TEST(AdoptInstalledProductLine, RunningWinsLineTwoFirstThenAnInstalledLineTwo) {
  constexpr auto run = platform::kServiceRunning, stop = platform::kServiceStopped;
  struct Case {
    std::map<std::string, std::optional<std::uint32_t>, std::less<>> services;
    std::int32_t want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, product::LineClassic},
           {{{"QELGateway2Agent", stop}, {"QELGatewayAgent", run}}, product::LineClassic},
           {{{"QELGateway2Agent", run}, {"QELGatewayAgent", run}}, product::LineV2},
           {{{"QELGateway2Agent", stop}}, product::LineV2},
           {{{"QELGatewayAgent", stop}}, product::LineClassic},
           {{{"QELGateway2Agent", std::nullopt}}, product::LineV2},  // status unreadable
       }) {
    StateManager scm;
    scm.services = c.services;
    product::UseV2();
    AdoptInstalledProductLine(scm);
    EXPECT_EQ(product::Current(), c.want) << c.services.size();
  }
  StateManager scm;
  scm.services = {{"X", std::nullopt}, {"Y", run}};
  EXPECT_EQ(queryService("X", scm), std::make_pair(true, false));
  EXPECT_EQ(queryService("Y", scm), std::make_pair(true, true));
  EXPECT_EQ(queryService("Z", scm), std::make_pair(false, false));
  product::UseClassic();
}

}  // namespace
}  // namespace qel::setup
