#include "gateway/session/mstsc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/sync.h"
#include "desktop/secret/secret.h"
#include "fixtures/environment.h"
#include "gateway/session/rdp_testutil.h"
#include "platform/knownfolders.h"
#include "platform/utf16.h"

namespace qel::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string utf8Of(const std::string& raw) {
  Bytes units(raw.begin() + 2, raw.end());
  units.push_back(0);
  units.push_back(0);
  return platform::UTF8FromUTF16(units, 0, units.size() / 2, nullptr);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2) {
    out.push_back(text.substr(start, p - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
  return out;
}

class MstscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = *platform::EnsureKnownFolder(platform::KnownFolder::kSystem);
    temp_ = *platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  }
  void InstallStandIn() { ASSERT_FALSE(clients_.Install(sys_)); }
  // The runs the stand-in logged: pid and arguments.
  std::vector<std::pair<std::string, std::string>> Runs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(sys_ / "runs.log");
    for (std::string l; std::getline(in, l);) {
      auto sp = l.find(' ');
      out.emplace_back(l.substr(0, sp), sp == std::string::npos ? "" : l.substr(sp + 1));
    }
    return out;
  }
  void Exit(const std::string& pid) {
    ASSERT_FALSE(WriteFileAtomic(sys_ / ("exit-" + pid), std::string_view("x")));
  }
  std::vector<fs::path> RDPFiles() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp_)) out.push_back(e.path());
    return out;
  }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fixtures::TempRoot root_;
  fs::path sys_, temp_;
  standInClients clients_;  // ends the clients before the root goes
};

TEST_F(MstscTest, CommandLines) {
  struct {
    std::string user, password;
    bool console;
    bool file;
    std::vector<std::string> tail;
  } cases[] = {
      {"admin", "pw", false, true, {}},
      {"admin", "pw", true, true, {"/admin"}},
      {"admin", "", false, false, {"/v:127.0.0.1:5000"}},
      {"", "", true, false, {"/v:127.0.0.1:5000", "/admin"}},
      {"", "pw", false, false, {"/v:127.0.0.1:5000"}},
  };
  for (const auto& c : cases) {
    auto cmd = mstscLaunch("127.0.0.1:5000", c.user, c.password, c.console);
    ASSERT_TRUE(cmd) << cmd.error().Message();
    std::vector<std::string> tail = cmd->args;
    if (c.file) {
      ASSERT_FALSE(tail.empty());
      fs::path p = tail.front();
      EXPECT_EQ(p.parent_path(), temp_);
      EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(qel-rdp-\d+\.rdp)")));
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      ASSERT_TRUE(cmd->cleanup);
      cmd->cleanup();
      EXPECT_FALSE(fs::exists(p));
      tail.erase(tail.begin());
    } else {
      EXPECT_FALSE(cmd->cleanup);
    }
    EXPECT_EQ(tail, c.tail) << c.user << "/" << c.password;
  }
  EXPECT_TRUE(RDPFiles().empty());
  EXPECT_EQ(rdpTarget("127.0.0.1:5000"), "127.0.0.1:5000");
  EXPECT_EQ(rdpTarget("a b"), "a b");
}

TEST_F(MstscTest, TheRDPFile) {
  struct {
    std::string target, user;
    bool console;
    std::vector<std::string> head;  // the lines before the password line
    std::vector<std::string> tail;  // the lines after it
  } cases[] = {
      {"127.0.0.1:3390",
       "ad\r\nmin",
       false,
       {"full address:s:127.0.0.1", "server port:i:3390", "username:s:admin"},
       {"prompt for credentials:i:0", "promptcredentialonce:i:1"}},
      {"127.0.0.1:3390",
       "Админ",
       true,
       {"full address:s:127.0.0.1", "server port:i:3390", "username:s:Админ"},
       {"prompt for credentials:i:0", "promptcredentialonce:i:1", "administrative session:i:1"}},
      {"pc-7",
       "u",
       false,
       {"full address:s:pc-7", "username:s:u"},
       {"prompt for credentials:i:0", "promptcredentialonce:i:1"}},
  };
  for (const auto& c : cases) {
    auto path = writeCredentialRDP(c.target, c.user, "пароль😀", c.console);
    ASSERT_TRUE(path) << path.error().Message();
    std::string raw = Read(*path);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0xFE);
    EXPECT_EQ(raw.size() % 2, 0u);
    auto ls = lines(utf8Of(raw));
    ASSERT_EQ(ls.size(), c.head.size() + 1 + c.tail.size()) << c.target;
    for (std::size_t i = 0; i < c.head.size(); i++) EXPECT_EQ(ls[i], c.head[i]);
    for (std::size_t i = 0; i < c.tail.size(); i++) EXPECT_EQ(ls[c.head.size() + 1 + i], c.tail[i]);
    std::string pw = ls[c.head.size()];
    ASSERT_TRUE(pw.starts_with("password 51:b:"));
    std::string hex = pw.substr(14);
    EXPECT_TRUE(std::regex_match(hex, std::regex("([0-9A-F]{2})+"))) << hex;
    auto blob = HexDecode(hex);
    ASSERT_TRUE(blob);
    auto plain = secret::cryptUnprotect(*blob);
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(*plain, utf16LE("пароль😀"));
    removeRDPFile(*path);
    EXPECT_FALSE(fs::exists(*path));
  }
  // The file is overwritten with zeros before it goes (seen through a second link to it).
  auto path = writeCredentialRDP("127.0.0.1:1", "u", "p", false);
  ASSERT_TRUE(path);
  fs::path link = temp_ / "link";
  fs::create_hard_link(*path, link);
  std::size_t size = fs::file_size(link);
  removeRDPFile(*path);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(Read(link), std::string(size, '\0'));
  fs::remove(link);
  // Characters outside the basic plane as surrogate pairs.
  EXPECT_EQ(utf16LE("a😀"), (Bytes{'a', 0, 0x3D, 0xD8, 0x00, 0xDE}));
}

TEST_F(MstscTest, TheClientEndsTheSessionAndItsFileGoesWithIt) {
  InstallStandIn();
  auto h = std::make_shared<mstscProc>("admin", "pw", true);
  Chan<bool> closed(4);
  h->setOnClose([closed]() mutable { closed.TrySend(true); });
  ASSERT_FALSE(h->Start("127.0.0.1:5000"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));
  auto [pid, args] = Runs()[0];
  EXPECT_TRUE(std::regex_match(args, std::regex(R"(.*qel-rdp-\d+\.rdp /admin)"))) << args;
  ASSERT_EQ(RDPFiles().size(), 1u);
  EXPECT_TRUE(Read(sys_ / ("copy-" + pid + ".rdp")).size() > 100) << "the client read its file";
  EXPECT_FALSE(closed.TryRecv());
  Exit(pid);
  ASSERT_TRUE(closed.RecvFor(10s));
  EXPECT_TRUE(RDPFiles().empty());
}

TEST_F(MstscTest, ARestartEndsTheOlderClientWithoutClosingTheSession) {
  InstallStandIn();
  auto h = std::make_shared<mstscProc>("admin", "pw", false);
  Chan<bool> closed(4);
  h->setOnClose([closed]() mutable { closed.TrySend(true); });
  ASSERT_FALSE(h->Start("127.0.0.1:5000"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));
  ASSERT_FALSE(h->Start("127.0.0.1:5001"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 2 && RDPFiles().size() == 1; }))
      << "the older client was killed and its file removed";
  EXPECT_FALSE(closed.RecvFor(200ms)) << "a replaced client does not end the session";
  Exit(Runs()[1].first);
  EXPECT_TRUE(closed.RecvFor(10s));
  EXPECT_TRUE(RDPFiles().empty());
}

TEST_F(MstscTest, TheFileDoesNotOutliveTheClientsStartForLong) {
  InstallStandIn();
  auto h = std::make_shared<mstscProc>("admin", "pw", false);
  h->fileLife = 100ms;
  ASSERT_FALSE(h->Start("127.0.0.1:5000"));
  ASSERT_TRUE(eventually([&] { return Runs().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return RDPFiles().empty(); }, 5s));
  Exit(Runs()[0].first);
}

TEST_F(MstscTest, AFailedStartLeavesNoFile) {
  // A client program that cannot be run.
  ASSERT_FALSE(WriteFileAtomic(sys_ / "mstsc.exe", std::string_view("x"), 0644));
  auto h = std::make_shared<mstscProc>("admin", "pw", false);
  EXPECT_TRUE(h->Start("127.0.0.1:5000"));
  EXPECT_TRUE(RDPFiles().empty());
}

}  // namespace
}  // namespace qel::session
