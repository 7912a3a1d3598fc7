#include "autoupdate/diagnostics.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "fixtures/environment.h"

namespace qel::autoupdate {
namespace {

namespace fs = std::filesystem;

// The entries of an archive, read back with their modification times.
std::map<std::string, std::string> Unzip(const Bytes& data, std::time_t* mtime = nullptr) {
  std::map<std::string, std::string> out;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    ADD_FAILURE() << "not a zip archive";
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    if (mtime) *mtime = st.mtime;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string body(st.size, '\0');
    if (st.size) zip_fread(f, body.data(), st.size);
    zip_fclose(f);
    out[st.name] = body;
  }
  zip_discard(z);
  return out;
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    src.update_dir = root.path() / "updates";
    src.config_dir = root.path() / "config";
    src.clock = &clock;
    fs::create_directories(src.update_dir);
    fs::create_directories(src.config_dir);
  }
  void put(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    ASSERT_FALSE(WriteFileAtomic(p, data));
  }
  std::map<std::string, std::string> build() {
    auto z = BuildDiagnosticsZip(src);
    if (!z) {
      ADD_FAILURE() << z.error().Message();
      return {};
    }
    return Unzip(*z);
  }

  fixtures::TempRoot root;
  FakeClock clock;
  DiagnosticsSources src;
};

TEST_F(Diagnostics, NothingToCollectGivesMetaAlone) {
  src.update_dir = root.path() / "missing";
  auto z = BuildDiagnosticsZip(src);
  ASSERT_TRUE(z);
  std::time_t mtime = 0;
  auto entries = Unzip(*z, &mtime);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(
      entries["meta.txt"],
      "collected_at=" + FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock.WallNow())) +
          "\nupdate_dir=" + src.update_dir.string() + "\n");
  EXPECT_EQ(mtime, std::chrono::system_clock::to_time_t(clock.WallNow()));
}

TEST_F(Diagnostics, SecretsNeverLeaveTheMachine) {
  put(src.update_dir / "status.json", R"({"state":"ready","message":"Password reset"})");
  put(src.update_dir / "updater.log", "applied build abc\n");
  put(src.update_dir / "current" / "manifest.json", R"({"schema":1})");
  put(src.update_dir / "pending" / "manifest.json", R"({"api_key":"k1"})");
  put(src.config_dir / "agent.log",
      "line one\n"
      "GET /x Authorization: BEARER eyJabc\n"
      "header X-Agent-Token: t0k3n\n"
      "line four\n"
      "{\"token\":\"abc\",\"x\":1}\n"
      "private_key=deadbeef\n"
      "server password: hunter2\n"
      "signing key=\"k\"\n"
      "last line with Пароль: 1");
  put(src.config_dir / "agent-crash.log", "panic: boom\n");
  fs::path print = root.path() / "print" / "s2";
  put(print / "response.json", R"({"ok":true,"job_token":"zzz"})");
  put(print / "last-ok.txt", "pages=1 copies=1");
  src.print_folders = {{"s2", print}, {"s3", root.path() / "print" / "s3"}};
  auto entries = build();
  EXPECT_FALSE(entries.contains("status.json"));
  EXPECT_FALSE(entries.contains("pending/manifest.json"));
  EXPECT_EQ(entries["updater.log"], "applied build abc\n");
  EXPECT_EQ(entries["current/manifest.json"], R"({"schema":1})");
  EXPECT_EQ(entries["logs/agent.log"],
            "line one\n[redacted]\n[redacted]\nline four\n[redacted]\n[redacted]\n[redacted]\n"
            "[redacted]\n[redacted]\n");
  EXPECT_EQ(entries["logs/agent-crash.log"], "panic: boom\n");
  EXPECT_EQ(entries["logs/s2/print-response.json"], "[redacted]\n");
  EXPECT_EQ(entries["logs/s2/print-last-ok.txt"], "pages=1 copies=1");
  for (const auto& [name, body] : entries) {
    for (const char* secret : {"eyJabc", "t0k3n", "hunter2", "deadbeef", "zzz", "k1"}) {
      EXPECT_EQ(body.find(secret), std::string::npos) << name << " holds " << secret;
    }
  }
}

TEST_F(Diagnostics, TailsFollowTheLogKind) {
  put(src.config_dir / "agent-helper-crash.log", std::string(1 << 20, 'c') + "END");
  put(src.config_dir / "agent.log", std::string(3 << 20, 'a') + "TAIL");
  auto entries = build();
  EXPECT_EQ(entries["logs/agent-helper-crash.log"].size(), 262144u);
  EXPECT_TRUE(entries["logs/agent-helper-crash.log"].ends_with("END"));
  EXPECT_EQ(entries["logs/agent.log"].size(), 1048576u);
  EXPECT_TRUE(entries["logs/agent.log"].ends_with("TAIL"));
}

TEST_F(Diagnostics, LinksFoldersAndHardLinksAreSkipped) {
  fs::path secret = root.path() / "elsewhere.txt";
  put(secret, "outside file");
  fs::create_symlink(secret, src.config_dir / "agent.log");
  fs::create_directories(src.config_dir / "agent-broker.log");
  fs::create_hard_link(secret, src.update_dir / "updater.log");
  auto entries = build();
  EXPECT_EQ(entries.size(), 1u) << "only meta.txt";
}

TEST_F(Diagnostics, TheBudgetCoversTheWholeArchive) {
  put(src.update_dir / "updater.log", std::string(7 << 20, 'u'));
  put(src.config_dir / "agent.log", std::string(1 << 20, 'a'));
  put(src.config_dir / "agent-broker.log", std::string(1 << 20, 'b'));
  auto z = BuildDiagnosticsZip(src);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), "diagnostics package too large");
  // Exactly the budget in one whole file passes its own size test, but meta.txt came first.
  put(src.update_dir / "updater.log", std::string(kDiagnosticsBudget, 'u'));
  fs::remove(src.config_dir / "agent.log");
  fs::remove(src.config_dir / "agent-broker.log");
  z = BuildDiagnosticsZip(src);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Message(), "diagnostics package too large");
}

TEST(Redaction, OnlyLinesWithSecretsChange) {
  EXPECT_EQ(redactSecretLines("a\nb\n"), "a\nb\n");
  EXPECT_EQ(redactSecretLines("a\nuse -token x"), "a\n[redacted]\n");
  EXPECT_EQ(redactSecretLines("jwt=1\n\nok\n"), "[redacted]\n\nok\n");
  EXPECT_FALSE(containsSecrets("peer connected on udp"));
  EXPECT_TRUE(containsSecrets("UPDATE-SIGNING seed"));
}

}  // namespace
}  // namespace qel::autoupdate

namespace qel::autoupdate {
namespace {

// Sets TZ for the life of a scope.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(Diagnostics, EntryTimesAreUTCWhateverTheLocalZone) {
  ScopedTZ tz("JST-9");  // nine hours ahead of UTC, no daylight saving
  clock.Advance(std::chrono::hours(3) + std::chrono::minutes(25) + std::chrono::seconds(47));
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.WallNow());
  auto z = BuildDiagnosticsZip(src);
  ASSERT_TRUE(z);
  // The first entry's local header: the DOS time at offset 10, the date at 12.
  const Bytes& b = *z;
  ASSERT_GT(b.size(), 30u);
  ASSERT_EQ(b[0], 'P');
  const unsigned dos_time = b[10] | (b[11] << 8), dos_date = b[12] | (b[13] << 8);
  EXPECT_EQ(dos_time >> 11, 3u) << "hour";  // 2026-01-01 03:25:46 UTC, not 12:25 in Tokyo
  EXPECT_EQ((dos_time >> 5) & 63, 25u) << "minute";
  EXPECT_EQ((dos_time & 31) * 2, 46u) << "seconds, in steps of two";
  EXPECT_EQ(dos_date, ((2026u - 1980) << 9) | (1 << 5) | 1);
  // The extended timestamp holds the exact time, in the central directory and beside the data.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* s = zip_source_buffer_create(b.data(), b.size(), 0, &ze);
  zip_t* archive = zip_open_from_source(s, ZIP_RDONLY, &ze);
  ASSERT_TRUE(archive);
  for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_uint16_t len = 0;
    const zip_uint8_t* ut = zip_file_extra_field_get_by_id(archive, 0, 0x5455, 0, &len, where);
    ASSERT_TRUE(ut) << where;
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(ut[0], 1u);
    EXPECT_EQ(static_cast<std::time_t>(ut[1] | (ut[2] << 8) | (ut[3] << 16) |
                                       (std::uint32_t(ut[4]) << 24)),
              now);
  }
  zip_discard(archive);
}

}  // namespace
}  // namespace qel::autoupdate
