#include "base/flags.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

using namespace std::chrono_literals;

class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(ByteView buf) override {
    text.append(AsString(buf));
    return buf.size();
  }
  std::string text;
};

// A set like a program's: every kind, defaults that do and do not differ from zero.
struct Flags {
  FlagSet fs{"qel-agent2"};
  StringWriter out;
  std::string* server = fs.String("server", "http://localhost:8080", "control server URL");
  std::string* token = fs.String("token", "", "device agent token");
  bool* insecure = fs.Bool("allow-insecure", false, "allow plain HTTP to non-localhost servers");
  bool* v = fs.Bool("v", false, "verbose");
  bool* on = fs.Bool("on", true, "on by default");
  int* n = fs.Int("n", 0, "a `count` of things");
  int* port = fs.Int("port", 3389, "local port");
  Duration* wait = fs.Duration("wait", 30s, "how long to wait\nbefore giving up");
  Duration* idle = fs.Duration("idle", 0s, "idle time");
  Flags() { fs.SetOutput(&out); }
};

const char kUsage[] =
    "Usage of qel-agent2:\n"
    "  -allow-insecure\n"
    "    \tallow plain HTTP to non-localhost servers\n"
    "  -idle duration\n"
    "    \tidle time\n"
    "  -n count\n"
    "    \ta count of things\n"
    "  -on\n"
    "    \ton by default (default true)\n"
    "  -port int\n"
    "    \tlocal port (default 3389)\n"
    "  -server string\n"
    "    \tcontrol server URL (default \"http://localhost:8080\")\n"
    "  -token string\n"
    "    \tdevice agent token\n"
    "  -v\tverbose\n"
    "  -wait duration\n"
    "    \thow long to wait\n"
    "    \tbefore giving up (default 30s)\n";

TEST(Flags, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool v;
    int n;
    Duration wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "http://localhost:8080", false, 0, 30s, {}},
      {{"-server", "http://x", "-v", "rest", "-n", "1"},
       "http://x",
       true,
       0,
       30s,
       {"rest", "-n", "1"}},
      {{"--server=http://y", "--v"}, "http://y", true, 0, 30s, {}},
      {{"--server", "http://z", "-n=7"}, "http://z", false, 7, 30s, {}},
      {{"-v=false", "-n", "5"}, "http://localhost:8080", false, 5, 30s, {}},
      {{"-v=1", "-v=F"}, "http://localhost:8080", false, 0, 30s, {}},
      {{"-v", "false"}, "http://localhost:8080", true, 0, 30s, {"false"}},  // bools take no arg
      {{"-wait", "1m30s"}, "http://localhost:8080", false, 0, 90s, {}},
      {{"-wait=500ms"}, "http://localhost:8080", false, 0, 500ms, {}},
      {{"--", "-v"}, "http://localhost:8080", false, 0, 30s, {"-v"}},
      {{"-", "-v"}, "http://localhost:8080", false, 0, 30s, {"-", "-v"}},
      {{"-n", "-5"}, "http://localhost:8080", false, -5, 30s, {}},
      {{"-n=0x1F"}, "http://localhost:8080", false, 31, 30s, {}},
      {{"-n=017", "-n=0b101"}, "http://localhost:8080", false, 5, 30s, {}},
      {{"-n=1_000"}, "http://localhost:8080", false, 1000, 30s, {}},
      {{"-server="}, "", false, 0, 30s, {}},
      {{"-server", "-v"}, "-v", false, 0, 30s, {}},  // a value may look like a flag
      {{"-server=a=b"}, "a=b", false, 0, 30s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    Error err = f.fs.Parse(c.args);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(*f.server, c.server);
    EXPECT_EQ(*f.v, c.v);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.text, "");
  }
}

TEST(Flags, ErrorsReadLikeGoAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
      {{"-n", "3000000000"}, R"(invalid value "3000000000" for flag -n: value out of range)"},
      {{"-n", "_1"}, R"(invalid value "_1" for flag -n: parse error)"},
      {{"-n", "08"}, R"(invalid value "08" for flag -n: parse error)"},
      {{"-v=maybe"}, R"(invalid boolean value "maybe" for -v: parse error)"},
      {{"-v="}, R"(invalid boolean value "" for -v: parse error)"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-wait", "5"}, R"(invalid value "5" for flag -wait: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Flags f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(FlagSet::ExitCode(err), 2);
    EXPECT_EQ(f.out.text, c.err + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageAndExitsWithZero) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Flags f;
    std::vector<std::string> args = {"-v", arg, "-n", "3"};
    Error err = f.fs.Parse(args);
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(err.Message(), "flag: help requested");
    EXPECT_EQ(FlagSet::ExitCode(err), 0);
    EXPECT_EQ(f.out.text, kUsage);
    EXPECT_EQ(*f.n, 0);  // parsing stopped there
  }
  EXPECT_EQ(FlagSet::ExitCode(Error()), 0);

  // A program that defines -h itself gets the flag, not the help.
  FlagSet fs("p");
  bool* h = fs.Bool("h", false, "host mode");
  std::vector<std::string> args = {"-h"};
  EXPECT_FALSE(fs.Parse(args));
  EXPECT_TRUE(*h);
}

TEST(Flags, UsageTextIsGosFormat) {
  Flags f;
  EXPECT_EQ(f.fs.UsageText(), kUsage);
  FlagSet unnamed("");
  unnamed.Bool("x", false, "");
  EXPECT_EQ(unnamed.UsageText(), "Usage:\n  -x\t\n");
  unnamed.SetEpilogue("Environment:\n  X_TOKEN  the token\n");
  EXPECT_EQ(unnamed.UsageText(), "Usage:\n  -x\t\nEnvironment:\n  X_TOKEN  the token\n");
}

TEST(Flags, KnowsWhichFlagsWereGiven) {
  Flags f;
  std::vector<std::string> args = {"-port", "3389", "-v"};
  ASSERT_FALSE(f.fs.Parse(args));
  EXPECT_TRUE(f.fs.IsSet("port"));  // given, even though equal to the default
  EXPECT_TRUE(f.fs.IsSet("v"));
  EXPECT_FALSE(f.fs.IsSet("server"));
  std::vector<std::string> visited;
  f.fs.Visit([&](const Flag& flag) { visited.push_back(flag.name + "=" + flag.Value()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"port=3389", "v=true"}));
  std::size_t all = 0;
  f.fs.VisitAll([&](const Flag&) { ++all; });
  EXPECT_EQ(all, 9u);

  ASSERT_NE(f.fs.Lookup("wait"), nullptr);
  EXPECT_EQ(f.fs.Lookup("wait")->def_value, "30s");
  EXPECT_EQ(f.fs.Lookup("missing"), nullptr);

  EXPECT_FALSE(f.fs.Set("token", "abc"));
  EXPECT_EQ(*f.token, "abc");
  EXPECT_TRUE(f.fs.IsSet("token"));
  EXPECT_EQ(f.fs.Set("zz", "1").Message(), "no such flag -zz");
  EXPECT_TRUE(f.fs.Set("n", "x"));
}

TEST(Flags, VarFormsBindCallerVariables) {
  FlagSet fs("p");
  std::string s = "changed-before";
  int i = -1;
  std::int64_t big = 0;
  bool b = true;
  Duration d{};
  fs.StringVar(&s, "s", "def", "");
  fs.IntVar(&i, "i", 4, "");
  fs.Int64Var(&big, "big", 0, "");
  fs.BoolVar(&b, "b", false, "");
  fs.DurationVar(&d, "d", 1s, "");
  EXPECT_EQ(s, "def");  // defining sets the default
  EXPECT_EQ(i, 4);
  EXPECT_FALSE(b);
  std::vector<std::string> args = {"-s", "x", "-big", "9000000000", "-b", "-d", "2h"};
  ASSERT_FALSE(fs.Parse(args));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(big, 9000000000);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2h);
  EXPECT_EQ(i, 4);
  EXPECT_TRUE(fs.Parsed());
}

TEST(OneOffArgs, FindsPrefixedValuesAndWholeArguments) {
  std::vector<std::string> args = {"--apply-ui-client=\"C:\\QEL\"", "--wait-pid=42", "--",
                                   "--skip-ui-apply", "--wait-pid=7"};
  EXPECT_EQ(FindArgValue(args, "--wait-pid="), "42");  // the first one
  EXPECT_EQ(FindArgValue(args, "--apply-ui-client="), "\"C:\\QEL\"");
  EXPECT_EQ(FindArgValue(args, "--install-agent="), std::nullopt);
  EXPECT_EQ(FindArgValue(std::vector<std::string>{"--install-agent="}, "--install-agent="), "");
  EXPECT_TRUE(HasArg(args, "--skip-ui-apply"));
  EXPECT_FALSE(HasArg(args, "--skip-ui"));

  const char* argv[] = {"prog", "-v", "x"};
  EXPECT_EQ(CommandArgs(3, argv), (std::vector<std::string>{"-v", "x"}));
}

}  // namespace
}  // namespace qel
