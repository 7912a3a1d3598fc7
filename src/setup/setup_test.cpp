#include "setup/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::setup {
namespace {

namespace fs = std::filesystem;

TEST(LocalDeviceID, ReadsTheTrimmedDeviceIDOfTheAgentFile) {
  fixtures::TempRoot root;
  product::UseV2();
  fs::path file = root.path() / "ProgramData" / "QELGateway2" / "agent.json";
  auto write = [&](const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  EXPECT_EQ(LocalDeviceID(), "");  // no file
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"server":"https://a","token":"t","device_id":"  dev-7 \n"})", "dev-7"},
           {R"({"device_id":""})", ""},
           {R"({"token":"t"})", ""},
           {R"({"device_id":7})", ""},
           {R"(["device_id"])", ""},
           {"{not json", ""},
       }) {
    write(c.text);
    EXPECT_EQ(LocalDeviceID(), c.want) << c.text;
  }
  product::UseClassic();
}

}  // namespace
}  // namespace qel::setup
