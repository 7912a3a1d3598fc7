#include "client-engine/entry.h"

#include <gtest/gtest.h>

namespace qel::enginemain {
namespace {

TEST(Listen, Table) {
  struct Case {
    std::string_view addr;
    bool ok;
  } cases[] = {
      {"127.0.0.1:47321", true}, {"[::1]:47321", true},    {"localhost:5000", true},
      {"127.0.0.1", false},      {"0.0.0.0:47321", false}, {"127.0.0.2:47321", false},
      {":47321", false},         {"[::]:1", false},        {"LOCALHOST:1", false},
      {"example.org:80", false}, {"127.0.0.1:1:2", false}, {"", false},
  };
  for (const auto& c : cases) {
    Error e = CheckListen(c.addr);
    EXPECT_EQ(!e, c.ok) << c.addr;
    if (e) {
      EXPECT_EQ(e.Message(), "listen must be 127.0.0.1 or localhost");
    }
  }
}

TEST(Modes, OneOffModesComeFirstAndEndWithAClearError) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"engine", "--install-agent=job.json", "-listen", "0.0.0.0:1"},
           {"engine", "--apply-ui-client=C:\\ui", "--wait-pid=4", "--install-agent=j"},
           {"engine", "--uninstall-agent=r.json"},
       }) {
    EXPECT_EQ(Main(args), 1) << args[1];
  }
  EXPECT_EQ(Main({"engine", "-listen", "127.0.0.2:1"}), 1);
  EXPECT_EQ(Main({"engine", "-nosuchflag"}), 2);
  EXPECT_EQ(Main({"engine", "-h"}), 0);
}

}  // namespace
}  // namespace qel::enginemain
