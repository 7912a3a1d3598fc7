#include "desktop/config/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures/environment.h"
#include "platform/knownfolders.h"

namespace qel::config {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ClientFile, EncodesKeysInOrderAndLeavesEmptyOnesOut) {
  ClientConfig c;
  EXPECT_EQ(EncodeClient(c), "{\n  \"server\": \"\",\n  \"email\": \"\"\n}");
  c = {"https://s", {"https://a"}, "op@x", "", "Орг", "ORG1", "https://act", true, "c2VjcmV0"};
  EXPECT_EQ(EncodeClient(c),
            "{\n  \"server\": \"https://s\",\n  \"servers\": [\n    \"https://a\"\n  ],\n"
            "  \"email\": \"op@x\",\n  \"org_name\": \"Орг\",\n  \"org_code\": \"ORG1\",\n"
            "  \"active_url\": \"https://act\",\n  \"remember\": true,\n"
            "  \"secret\": \"c2VjcmV0\"\n}");
  auto back = DecodeClient(EncodeClient(c));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
}

TEST(ClientFile, DecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string token, email;
  } cases[] = {
      {R"({"server":"https://s","email":"a@b","token":"old","extra":{"x":1}})", true, "old", "a@b"},
      {R"({"Email":"c@d"})", true, "", "c@d"},
      {"null", true, "", ""},
      {R"({"remember":"yes"})", false, "", ""},
      {R"({"servers":"one"})", false, "", ""},
      {"[1]", false, "", ""},
      {"{", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeClient(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->token, c.token) << c.text;
      EXPECT_EQ(r->email, c.email) << c.text;
    }
  }
}

TEST(ClientFile, SavesUnderTheRoamingFolderAndLoadsBack) {
  fixtures::TempRoot root;
  EXPECT_FALSE(LoadClient());
  auto path = ClientConfigPath();
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, *platform::KnownFolderPath(platform::KnownFolder::kRoamingAppData) /
                       "QELGateway" / "client.json");
  ClientConfig c;
  c.server = "https://s";
  c.email = "a@b";
  c.remember = true;
  ASSERT_FALSE(SaveClient(c));
  EXPECT_EQ(Read(*path), EncodeClient(c));
  auto back = LoadClient();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);
  int files = 0;
  for (const auto& e : fs::directory_iterator(path->parent_path())) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1);
  { std::ofstream(*path) << "{broken"; }
  EXPECT_FALSE(LoadClient());
}

}  // namespace
}  // namespace qel::config
