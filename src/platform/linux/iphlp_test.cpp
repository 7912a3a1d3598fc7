#include "platform/iphlp.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Interfaces, TheInterfaceFileStandsInForTheMachine) {
  testing::TempRoot root;
  auto machine = Interfaces();
  ASSERT_TRUE(machine) << machine.error().Message();
  for (const auto& i : *machine) EXPECT_FALSE(i.given) << i.name;

  Write(InterfaceFilePath(),
        R"([{"name":"lan0","up":true,"loopback":false,"addresses":["127.0.0.1/8","::1/128"]},
            {"name":"down0","addresses":[]}])");
  EXPECT_EQ(InterfaceFilePath(), root.path() / ".kernel" / "Network" / "interfaces.json");
  auto given = Interfaces();
  ASSERT_TRUE(given) << given.error().Message();
  ASSERT_EQ(given->size(), 2u);
  EXPECT_EQ((*given)[0].name, "lan0");
  EXPECT_TRUE((*given)[0].up);
  EXPECT_FALSE((*given)[0].loopback);
  EXPECT_EQ((*given)[0].addresses, (std::vector<std::string>{"127.0.0.1/8", "::1/128"}));
  EXPECT_TRUE((*given)[0].given);
  EXPECT_FALSE((*given)[1].up);
}

TEST(Interfaces, ABrokenInterfaceFileIsAnError) {
  testing::TempRoot root;
  for (const char* text : {"not json", R"({"name":"lan0"})", R"([{"name":"lan0","up":"yes"}])",
                           R"([{"name":"lan0","addresses":["10.0.0.1"]}])", "[7]"}) {
    Write(InterfaceFilePath(), text);
    auto r = Interfaces();
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().Message().find("interfaces.json"), std::string::npos)
        << r.error().Message();
  }
}

}  // namespace
}  // namespace qel::platform
