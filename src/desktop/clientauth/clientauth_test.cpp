#include "desktop/clientauth/clientauth.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fileutil.h"
#include "fixtures/environment.h"

namespace qel::clientauth {
namespace {

using config::ClientConfig;

void WriteFile(const std::string& text) {
  auto p = *config::ClientConfigPath();
  ASSERT_FALSE(MakeDirs(p.parent_path()));
  std::ofstream(p) << text;
}

TEST(Persist, StateTable) {
  struct Case {
    const char* name;
    std::string before;  // the file's text ("" = no file)
    std::string server, email, org_name, org_code, password;
    bool remember;
    ClientConfig want;  // secret checked separately
    std::string want_password;
  } cases[] = {
      {"remember on an empty disk",
       "",
       "https://s",
       "a@b",
       "Орг",
       "ORG",
       "pw1",
       true,
       {"https://s", {}, "a@b", "", "Орг", "ORG", "", true, "*"},
       "pw1"},
      {"forget keeps server, servers and active_url",
       R"({"server":"https://old","servers":["https://x"],"email":"a@b","token":"t","org_name":"O","org_code":"C","active_url":"https://act","remember":true,"secret":"c2Vj"})",
       "https://new",
       "a@b",
       "O",
       "C",
       "pw",
       false,
       {"https://new", {"https://x"}, "", "", "", "", "https://act", false, ""},
       ""},
      {"an old token is dropped; an empty password keeps the old secret",
       R"({"server":"https://s","email":"old@b","token":"bearer","secret":"KEEP"})",
       "",
       "new@b",
       "",
       "",
       "",
       true,
       {"https://s", {}, "new@b", "", "", "", "", true, "KEEP"},
       ""},
      {"a broken file starts afresh",
       "{broken",
       "https://s",
       "a@b",
       "",
       "",
       "",
       false,
       {"https://s", {}, "", "", "", "", "", false, ""},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempRoot root;
    if (!c.before.empty()) WriteFile(c.before);
    (void)Persist(c.server, c.email, "bearer-token", c.org_name, c.org_code, c.password,
                  c.remember);
    auto got = config::LoadClient();
    ASSERT_TRUE(got) << got.error().Message();
    ClientConfig want = c.want;
    if (want.secret == "*") {
      EXPECT_FALSE(got->secret.empty());
      want.secret = got->secret;
    }
    EXPECT_EQ(*got, want) << config::EncodeClient(*got);
    EXPECT_EQ(LoadSecret(*got), c.want_password);
    std::ifstream in(*config::ClientConfigPath());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("bearer"), std::string::npos);
  }
}

// A client file that does not parse is kept beside the new one, not lost; one that cannot be
// written is reported.
TEST(Persist, KeepsAnUnreadableFileAndReportsAFailedWrite) {
  fixtures::TempRoot root;
  auto path = *config::ClientConfigPath();
  WriteFile("{\"server\": \"https://old\", broken");
  EXPECT_FALSE(Persist("https://new", "op@example.org", "", "", "", "pw", true));
  std::ifstream bad(path.string() + ".bad");
  std::string kept((std::istreambuf_iterator<char>(bad)), {});
  EXPECT_EQ(kept, "{\"server\": \"https://old\", broken");
  auto now = config::LoadClient();
  ASSERT_TRUE(now) << now.error().Message();
  EXPECT_EQ(now->server, "https://new");
  EXPECT_TRUE(now->remember);

  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder where the file belongs
  EXPECT_TRUE(Persist("https://new", "op@example.org", "", "", "", "pw", true));
}

TEST(LoadSecret, EmptyWhenItCannotBeOpened) {
  fixtures::TempRoot root;
  EXPECT_EQ(LoadSecret(std::nullopt), "");
  ClientConfig c;
  c.secret = "not base64!";
  EXPECT_EQ(LoadSecret(c), "");
  c.secret = "AAAA";
  EXPECT_EQ(LoadSecret(c), "");
}

}  // namespace
}  // namespace qel::clientauth
