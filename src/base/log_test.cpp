#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/fileutil.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override {
    std::lock_guard lk(mu_);
    text_.append(AsString(buf));
    ++writes_;
    return buf.size();
  }
  std::string text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  int writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

class FailingWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView) override { return Unexpected(Error("disk full")); }
};

// A clock whose wall time a test sets.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(WallTime t) : t_(t) {}
  TimePoint Now() const override { return TimePoint{}; }
  WallTime WallNow() const override { return t_; }
  std::shared_ptr<Timer> AfterFunc(Duration, std::function<void()>) override { return nullptr; }

 private:
  WallTime t_;
};

// 2026-12-15T16:23:13.123456789Z
const WallTime kTime = WallTime(
    std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(1797351793123456789)));
const std::chrono::seconds kMsk = 3h;

struct Fixture {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  FixedClock clock{kTime};
  Logger Make(LogFormat format = LogFormat::kText, Level min = Level::kInfo) {
    return Logger(out, LoggerOptions{format, min, &clock, kMsk});
  }
};

TEST(LogText, QuotesValuesThatNeedIt) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"k=v", R"("k=v")"},
      {"tab\there", R"("tab\there")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"back\\slash", "back\\slash"},  // a backslash alone needs no quotes
      {"C:\\ProgramData\\QEL", "C:\\ProgramData\\QEL"},
      {"Привет", "Привет"},
      {"Привет мир", "\"Привет мир\""},
      {"bad\xff", R"("bad\xff")"},
      {"nb\u00a0sp", R"("nb\u00a0sp")"},
      {"\U0001F600", "\U0001F600"},
      {"del\x7f", R"("del\x7f")"},
      {"http://127.0.0.1:8080/ws?x", "http://127.0.0.1:8080/ws?x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteLogText(c.value), c.written) << c.written;
    EXPECT_EQ(FormatAttr({"k", c.value}), "k=" + c.written);
  }
  EXPECT_EQ(FormatAttr({"bad key", 1}), "\"bad key\"=1");
}

TEST(LogText, WritesEveryValueKind) {
  Error err = Wrap(Error("connection refused"), "dial helper");
  Error none;
  std::string name = "agent.json";  // values refer to the caller's data
  struct Case {
    Attr attr;
    std::string written;
  } cases[] = {
      {{"host_session", 3}, "host_session=3"},
      {{"neg", -7}, "neg=-7"},
      {{"u", std::uint64_t(18446744073709551615u)}, "u=18446744073709551615"},
      {{"pid", std::int64_t(-9000000000)}, "pid=-9000000000"},
      {{"ok", true}, "ok=true"},
      {{"off", false}, "off=false"},
      {{"ratio", 0.5}, "ratio=0.5"},
      {{"big", 1e21}, "big=1e+21"},
      {{"million", 1e6}, "million=1e+06"},
      {{"almost", 123456.0}, "almost=123456"},
      {{"tiny", 0.0001}, "tiny=0.0001"},
      {{"tinier", 0.00001}, "tinier=1e-05"},
      {{"err", err}, R"(err="dial helper: connection refused")"},
      {{"err", none}, "err=<nil>"},
      {{"wait", 1500ms}, "wait=1.5s"},
      {{"every", std::chrono::minutes(90)}, "every=1h30m0s"},
      {{"tick", 250us}, "tick=250\u00b5s"},
      {{"name", name}, "name=agent.json"},
      {{"path", std::string_view("a b")}, R"(path="a b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAttr(c.attr), c.written);
}

TEST(Logger, WritesOneRecordLine) {
  Fixture f;
  Logger log = f.Make();
  Error err("pipe closed");
  log.Info("broker: helper started", {{"host_session", 3}, {"err", err}, {"spawn", "user"}});
  log.Warn("agent disconnected", {{"server", "https://qel.example"}});
  log.Error("", {});
  EXPECT_EQ(f.out->text(),
            "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=\"broker: helper started\" "
            "host_session=3 err=\"pipe closed\" spawn=user\n"
            "time=2026-12-15T19:23:13.123+03:00 level=WARN msg=\"agent disconnected\" "
            "server=https://qel.example\n"
            "time=2026-12-15T19:23:13.123+03:00 level=ERROR msg=\"\"\n");
  EXPECT_EQ(f.out->writes(), 3);  // one write per record
}

TEST(Logger, ZeroOffsetIsWrittenAsZ) {
  auto out = std::make_shared<StringWriter>();
  FixedClock clock{kTime};
  Logger(out, {.clock = &clock, .utc_offset = std::chrono::seconds(0)}).Info("x");
  EXPECT_EQ(out->text(), "time=2026-12-15T16:23:13.123Z level=INFO msg=x\n");
}

TEST(Logger, UsesTheLocalZoneByDefault) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-3", 1);
  ::tzset();
  auto out = std::make_shared<StringWriter>();
  FixedClock clock{kTime};
  Logger(out, {.clock = &clock}).Info("x");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(out->text(), "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=x\n");
}

TEST(Logger, DropsRecordsBelowItsLevel) {
  Fixture f;
  Logger info = f.Make();
  EXPECT_FALSE(info.Enabled(Level::kDebug));
  EXPECT_TRUE(info.Enabled(Level::kInfo));
  info.Debug("hidden", {{"k", 1}});
  EXPECT_EQ(f.out->text(), "");
  info.Info("shown");
  EXPECT_NE(f.out->text().find("msg=shown"), std::string::npos);

  Fixture g;
  Logger warn = g.Make(LogFormat::kText, Level::kWarn);
  warn.Info("hidden");
  warn.Warn("w");
  warn.Error("e");
  EXPECT_EQ(g.out->text(),
            "time=2026-12-15T19:23:13.123+03:00 level=WARN msg=w\n"
            "time=2026-12-15T19:23:13.123+03:00 level=ERROR msg=e\n");

  Fixture h;
  h.Make(LogFormat::kText, Level::kDebug).Debug("d");
  EXPECT_EQ(h.out->text(), "time=2026-12-15T19:23:13.123+03:00 level=DEBUG msg=d\n");
}

TEST(Logger, WithAddsAttributesBeforeTheRecordsOwn) {
  Fixture f;
  Logger base = f.Make();
  Logger tunnel = base.With({{"tunnel", "t-1"}, {"mode", "relay udp"}});
  tunnel.Info("open", {{"n", 2}});
  base.Info("plain");
  EXPECT_EQ(f.out->text(),
            "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=open tunnel=t-1 "
            "mode=\"relay udp\" n=2\n"
            "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=plain\n");
}

TEST(Logger, PlainFormatMatchesGosStandardLogger) {
  Fixture f;
  Logger log = f.Make(LogFormat::kPlain);
  log.Error("AGENT_TOKEN or -token required");
  log.Error("insecure server URL rejected", {{"err", Error("plain http refused")}});
  log.Print("engine listening on 127.0.0.1:47321");
  log.Print("already ends in a line feed\n");
  log.Printf("wait-pid={} attempts={}", 42, 3);
  log.Debug("hidden");
  EXPECT_EQ(f.out->text(),
            "2026/12/15 19:23:13 ERROR AGENT_TOKEN or -token required\n"
            "2026/12/15 19:23:13 ERROR insecure server URL rejected err=\"plain http refused\"\n"
            "2026/12/15 19:23:13 engine listening on 127.0.0.1:47321\n"
            "2026/12/15 19:23:13 already ends in a line feed\n"
            "2026/12/15 19:23:13 wait-pid=42 attempts=3\n");
}

TEST(Logger, PrintOnATextLoggerIsAnInfoRecord) {
  Fixture f;
  f.Make().Print("from the standard logger\n");
  EXPECT_EQ(f.out->text(),
            "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=\"from the standard logger\"\n");
}

TEST(Logger, DefaultLoggerCanBeReplacedAndRestored) {
  Logger saved = DefaultLogger();
  Fixture f;
  SetDefaultLogger(f.Make());
  LogPrintf("replaced {}", 1);
  DefaultLogger().Warn("warned");
  SetDefaultLogger(saved);
  EXPECT_EQ(f.out->text(),
            "time=2026-12-15T19:23:13.123+03:00 level=INFO msg=\"replaced 1\"\n"
            "time=2026-12-15T19:23:13.123+03:00 level=WARN msg=warned\n");
  LogPrint("after restore");  // goes to standard error again
  EXPECT_EQ(f.out->writes(), 2);
}

TEST(Logger, DefaultConstructedDiscards) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("nothing happens");
  none.With({{"k", 1}}).Print("nor here");
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  Fixture f;
  Logger log = f.Make();
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string payload(50, char('a' + t));
        for (int i = 0; i < kLines; ++i) log.Info("tick", {{"thread", t}, {"payload", payload}});
      });
    }
  }
  std::istringstream lines(f.out->text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("time=2026-12-15T19:23:13.123+03:00 level=INFO msg=tick thread=", 0), 0u)
        << line;
    char t = line[line.find("thread=") + 7];
    EXPECT_EQ(line.substr(line.find("payload=") + 8), std::string(50, char('a' + (t - '0'))));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Writers, CopyWriterWritesPrimaryFirstAndReturnsItsResult) {
  auto file = std::make_shared<StringWriter>();
  auto console = std::make_shared<StringWriter>();
  auto both = CopyWriter(file, console);
  EXPECT_EQ(both->Write(AsBytes("abc")).value(), 3u);
  EXPECT_EQ(file->text(), "abc");
  EXPECT_EQ(console->text(), "abc");

  // A failing console copy is ignored; a failing primary is reported, and the copy still gets
  // the bytes.
  EXPECT_EQ(CopyWriter(file, std::make_shared<FailingWriter>())->Write(AsBytes("d")).value(), 1u);
  auto r = CopyWriter(std::make_shared<FailingWriter>(), console)->Write(AsBytes("e"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
  EXPECT_EQ(console->text(), "abce");
  // No console at all.
  EXPECT_EQ(CopyWriter(file, nullptr)->Write(AsBytes("f")).value(), 1u);
  EXPECT_EQ(file->text(), "abcdf");
  EXPECT_EQ(DiscardWriter()->Write(AsBytes("gone")).value(), 4u);
}

TEST(Writers, AppendFileKeepsEarlierContent) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "qel_log_append";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "agent.log";
  { std::ofstream(path) << "old\n"; }
  {
    auto w = OpenAppendFile(path);
    ASSERT_TRUE(w) << w.error().Message();
    FixedClock clock{kTime};
    Logger(*w, {.clock = &clock, .utc_offset = kMsk}).Info("new");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "old\ntime=2026-12-15T19:23:13.123+03:00 level=INFO msg=new\n");

  auto missing = OpenAppendFile(dir / "no-such-folder" / "x.log");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Redact, GivesLengthAndHashPrefixOnly) {
  EXPECT_EQ(Redact(""), "len=0");
  // SHA-256("abc") = ba7816bf8f01cfea...
  EXPECT_EQ(Redact("abc"), "len=3 sha256=ba7816bf");
  std::string token = "s3cr3t-device-token-0123456789ab";
  std::string r = Redact(token);
  EXPECT_EQ(r.rfind("len=32 sha256=", 0), 0u);
  EXPECT_EQ(r.size(), std::string("len=32 sha256=").size() + 8);
  EXPECT_EQ(r.find("s3cr3t"), std::string::npos);
  EXPECT_NE(Redact(token), Redact(token + "x"));
  EXPECT_EQ(FormatAttr({"token", Redact("abc")}), R"(token="len=3 sha256=ba7816bf")");
}

}  // namespace
}  // namespace qel
