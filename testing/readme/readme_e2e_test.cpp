// What the README tells a newcomer to run, run as a newcomer would: the commands of "Running the
// programs by hand" in order in a fresh shell, each output checked against the block the README
// shows after it; and scripts/demo's ways to start and to end.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/x11/xvfb_testutil.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSource = QEL_TEST_SOURCE_DIR;
const fs::path kBinary = QEL_TEST_BINARY_DIR;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// A shell block of the README and the output the README shows after it, if any.
struct Block {
  std::string code;
  std::vector<std::string> expected;
  bool shows_output = false;
};

// The fenced blocks of one "## " section: each ```sh block, and the ```text block that follows it
// as its output.
std::vector<Block> sectionBlocks(const std::string& readme, const std::string& heading) {
  std::vector<Block> blocks;
  bool inSection = false;
  std::string fence;
  std::string body;
  for (const auto& line : splitLines(readme)) {
    if (fence.empty()) {
      if (line.starts_with("## ")) inSection = line == heading;
      if (!inSection) continue;
      if (line == "```sh" || line == "```text") {
        fence = line.substr(3);
        body.clear();
      }
      continue;
    }
    if (line != "```") {
      body += line + "\n";
      continue;
    }
    if (fence == "sh") {
      blocks.push_back({body, {}, false});
    } else if (!blocks.empty() && !blocks.back().shows_output) {
      blocks.back().expected = splitLines(body);
      blocks.back().shows_output = true;
    }
    fence.clear();
  }
  return blocks;
}

// Whether line matches pattern, where "…" in the pattern stands for any text.
bool matches(const std::string& pattern, const std::string& line) {
  static const std::string kAny = "…";
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at; (at = pattern.find(kAny, from)) != std::string::npos;
       from = at + kAny.size())
    parts.push_back(pattern.substr(from, at - from));
  parts.push_back(pattern.substr(from));
  if (parts.size() == 1) return line == pattern;
  if (!line.starts_with(parts.front()) ||
      line.size() < parts.front().size() + parts.back().size() || !line.ends_with(parts.back()))
    return false;
  std::size_t pos = parts.front().size();
  const std::size_t end = line.size() - parts.back().size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    std::size_t hit = line.find(parts[i], pos);
    if (hit == std::string::npos || hit + parts[i].size() > end) return false;
    pos = hit + parts[i].size();
  }
  return pos <= end;
}

TEST(ReadmeMatch, AnEllipsisStandsForAnyText) {
  struct Case {
    const char* pattern;
    const char* line;
    bool want;
  } cases[] = {
      {"{\"org_name\":\"\"}", "{\"org_name\":\"\"}", true},
      {"{\"org_name\":\"\"}", "{\"org_name\":\"x\"}", false},
      {"server http://127.0.0.1:…, device …", "server http://127.0.0.1:4001, device ab-1", true},
      {"server http://127.0.0.1:…, device …", "server http://10.0.0.1:4001, device ab-1", false},
      {"{\"a\":\"…\",\"b\":\"…\"}", "{\"a\":\"1\",\"b\":\"2\"}", true},
      {"{\"a\":\"…\",\"b\":\"…\"}", "{\"a\":\"1\"}", false},
      {"…x…x…", "x", false},
      {"…x…x…", "axbxc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.line), c.want) << c.pattern << " ~ " << c.line;
}

// A display number that no X server holds, above the ones the tests and the demo take. It is
// claimed for the rest of the process as Xvfb::Start claims its numbers (a lock held on
// /tmp/.qel-xvfb-N.lock), so tests running side by side never get the same one: the by-hand
// run starts a server on its number, and the demo's test needs its number to have none.
int freeDisplayNumber() {
  auto unused = [](int n) {
    return !fs::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
           !fs::exists("/tmp/.X11-unix/X" + std::to_string(n));
  };
  for (int n = 150; n < 200; ++n) {
    if (!unused(n)) continue;
    std::string claim = "/tmp/.qel-xvfb-" + std::to_string(n) + ".lock";
    int fd = open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !unused(n)) {
      close(fd);
      continue;
    }
    return n;  // the descriptor stays open: the claim lasts until the process ends
  }
  return -1;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Replaces the line that starts with prefix; false when there is none.
bool setLine(std::string& code, const std::string& prefix, const std::string& line) {
  std::size_t at = code.starts_with(prefix) ? 0 : code.find("\n" + prefix);
  if (at == std::string::npos) return false;
  if (at != 0) ++at;
  std::size_t end = code.find('\n', at);
  code.replace(at, end == std::string::npos ? std::string::npos : end - at, line);
  return true;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

// Waits until no process of the group is left, at most limit.
bool groupGone(pid_t group, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (kill(-group, 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Folder {
 public:
  Folder() {
    std::string t = (fs::temp_directory_path() / "qel-readme-XXXXXX").string();
    path_ = mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The build folder as the README names it: build/dev, or the folder these tests were built in.
std::string buildPrefix() {
  std::error_code ec;
  fs::path rel = fs::relative(kBinary, kSource, ec);
  return ec || rel.empty() ? kBinary.string() + "/" : rel.string() + "/";
}

TEST(ReadmeByHand, TheCommandsRunInOrderAndPrintWhatTheReadmeShows) {
  auto blocks = sectionBlocks(readFile(kSource / "README.md"), "## Running the programs by hand");
  ASSERT_GE(blocks.size(), 6u) << "the section's shell blocks are gone";
  const int display = freeDisplayNumber();
  const int port = freeLoopbackPort();
  ASSERT_GT(display, 0);
  ASSERT_GT(port, 0);
  auto operatorScreen = platform::x11::Xvfb::Start(1280, 800);
  ASSERT_TRUE(operatorScreen) << operatorScreen.error().Message();

  // The first block names the display and port to use; this run takes free ones.
  ASSERT_TRUE(setLine(blocks[0].code, "HOST_DISPLAY=", "HOST_DISPLAY=:" + std::to_string(display)));
  ASSERT_TRUE(setLine(blocks[0].code, "ENGINE=", "ENGINE=127.0.0.1:" + std::to_string(port)));
  ASSERT_NE(blocks.back().code.find("kill $(jobs -p)"), std::string::npos)
      << "the last block no longer ends the programs";

  Folder work;
  std::string script = "cd '" + kSource.string() + "' || exit 9\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::string code = blocks[i].code;
    replaceAll(code, "build/dev/", buildPrefix());
    // Before the programs are ended, every one of them must still run.
    if (i + 1 == blocks.size())
      script += "jobs -l >'" + (work.path() / "jobs.txt").string() + "'\n";
    script += "{\n" + code + "} >'" + (work.path() / (std::to_string(i) + ".out")).string() +
              "' 2>'" + (work.path() / (std::to_string(i) + ".err")).string() + "'\n";
  }
  std::ofstream(work.path() / "byhand.sh") << script;

  platform::ProcessOptions o;
  o.program = "/bin/bash";
  o.args = {"--noprofile", "--norc", (work.path() / "byhand.sh").string()};
  o.inherit_env = false;
  o.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"HOME", work.path().string()},
           {"TMPDIR", work.path().string()},
           {"LANG", "C.UTF-8"},
           {"DISPLAY", (*operatorScreen)->display()}};
  if (const char* user = getenv("USER")) o.env.push_back({"USER", user});
  o.new_group = true;
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::File(work.path() / "shell.out");
  o.std_err = platform::Stdio::File(work.path() / "shell.err");
  auto shell = platform::StartProcess(o);
  ASSERT_TRUE(shell) << shell.error().Message();
  const pid_t group = static_cast<pid_t>((*shell)->Pid());
  auto status = (*shell)->WaitFor(90s);
  const bool ended = groupGone(group, 15s);
  kill(-group, SIGKILL);
  ASSERT_TRUE(status) << "the commands did not finish within 90 s";
  EXPECT_TRUE(ended) << "programs still ran after the README's kill";

  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].shows_output) continue;
    auto got = splitLines(readFile(work.path() / (std::to_string(i) + ".out")));
    std::string context = "block " + std::to_string(i) + ":\n" + blocks[i].code + "its errors:\n" +
                          readFile(work.path() / (std::to_string(i) + ".err"));
    ASSERT_EQ(got.size(), blocks[i].expected.size())
        << context << "printed:\n"
        << readFile(work.path() / (std::to_string(i) + ".out"));
    for (std::size_t l = 0; l < got.size(); ++l)
      EXPECT_TRUE(matches(blocks[i].expected[l], got[l]))
          << context << "line " << l << ": " << got[l]
          << "\nthe README shows: " << blocks[i].expected[l];
  }
  // The windows' programs start without warnings of their own set-up in their logs.
  int windowLogs = 0;
  for (const auto& e : fs::recursive_directory_iterator(work.path())) {
    const std::string name = e.path().filename().string();
    if (name != "ui.log" && name != "oneshot-window.log") continue;
    ++windowLogs;
    std::string text = readFile(e.path());
    EXPECT_EQ(text.find("XDG_RUNTIME_DIR"), std::string::npos) << name << ":\n" << text;
  }
  EXPECT_EQ(windowLogs, 2) << "the README's window programs no longer log where it says";
  std::string jobs = readFile(work.path() / "jobs.txt");
  EXPECT_NE(jobs.find("Running"), std::string::npos) << jobs;
  for (const char* gone : {"Done", "Exit", "Killed", "Terminated", "Aborted", "Segmentation"})
    EXPECT_EQ(jobs.find(gone), std::string::npos) << "a program ended early:\n" << jobs;
}

// scripts/demo as a person runs it, its output kept in files of the work folder.
class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = platform::x11::Xvfb::Start(1280, 800);
    ASSERT_TRUE(x) << x.error().Message();
    screen_ = std::move(*x);
  }
  void TearDown() override {
    if (demo_) {
      const pid_t group = static_cast<pid_t>(demo_->Pid());
      if (!demo_->Exited()) kill(-group, SIGKILL);
      groupGone(group, 5s);
    }
  }

  void start(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = "/bin/bash";
    o.args = {(kSource / "scripts/demo").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"QEL_DEMO_UI_DISPLAY", screen_->display()},
             {"QEL_PRESET", kBinary.filename().string()},
             {"QEL_JOBS", "2"}};
    o.new_group = true;
    o.std_in = platform::Stdio::Null();
    o.std_out = platform::Stdio::File(work_.path() / "demo.out");
    o.std_err = platform::Stdio::File(work_.path() / "demo.err");
    auto p = platform::StartProcess(o);
    ASSERT_TRUE(p) << p.error().Message();
    demo_ = std::move(*p);
  }
  std::string out() { return readFile(work_.path() / "demo.out"); }
  std::string err() { return readFile(work_.path() / "demo.err"); }
  std::string both() { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
  bool waitForOutput(const std::string& text, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (out().find(text) == std::string::npos) {
      if (demo_->Exited() || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The demo, up and showing the operator's window.
  void startAndWaitForTheWindow() {
    start({});
    ASSERT_TRUE(waitForOutput("Ctrl+C ends the demo", 120s)) << both();
  }

  std::unique_ptr<platform::x11::Xvfb> screen_;
  Folder work_;
  std::unique_ptr<platform::Process> demo_;
};

TEST_F(Demo, ADisplayWithNoServerIsRefusedBeforeAnythingStarts) {
  const int n = freeDisplayNumber();
  ASSERT_GT(n, 0);
  start({":" + std::to_string(n)});
  auto status = demo_->WaitFor(120s);
  ASSERT_TRUE(status) << both();
  EXPECT_EQ(status->code, 1) << both();
  EXPECT_NE(err().find("no X display :" + std::to_string(n)), std::string::npos) << both();
  EXPECT_EQ(out().find("control server"), std::string::npos) << "it started programs:\n" << both();
}

TEST_F(Demo, ClosingTheOperatorsWindowEndsItAsANormalEnd) {
  startAndWaitForTheWindow();
  if (HasFatalFailure()) return;
  auto paint = platform::x11::Painter::Connect(screen_->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  platform::x11::Painter::Id window = 0;
  for (int i = 0; i < 100 && window == 0; ++i) {
    window = (*paint)->FindTitled("qel_ui");
    if (window == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(window, 0u) << "no window of qel_ui on " << screen_->display();
  (*paint)->RequestClose(window);
  auto status = demo_->WaitFor(30s);
  ASSERT_TRUE(status) << both();
  EXPECT_EQ(status->code, 0) << both();
  EXPECT_NE(out().find("the operator's window was closed: the demo ends"), std::string::npos)
      << both();
  EXPECT_EQ(err().find("the demo stops"), std::string::npos) << both();
  EXPECT_TRUE(groupGone(static_cast<pid_t>(demo_->Pid()), 10s));
}

// Ctrl+C in a terminal signals the whole foreground group at once; the demo then ends what it
// started and says so, never that one of its programs failed.
TEST_F(Demo, CtrlCEndsEverythingItStarted) {
  startAndWaitForTheWindow();
  if (HasFatalFailure()) return;
  const pid_t group = static_cast<pid_t>(demo_->Pid());
  ASSERT_EQ(kill(-group, SIGINT), 0);
  auto status = demo_->WaitFor(30s);
  ASSERT_TRUE(status) << both();
  EXPECT_EQ(status->code, 130) << both();
  EXPECT_NE(out().find("ending the demo"), std::string::npos) << both();
  EXPECT_EQ(err().find("ended"), std::string::npos) << both();
  // What it started ran in sessions of its own: none of them is left.
  std::string logs = out().substr(out().find("logs ") + 5);
  logs = logs.substr(logs.find_first_not_of(' '));
  logs = logs.substr(0, logs.find('\n'));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(logs) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(logs)) << "the demo's folder " << logs << " was not removed";
}

}  // namespace
}  // namespace qel
