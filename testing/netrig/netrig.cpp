#include "netrig/netrig.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/net.h"

namespace qel::netrig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = "qelrig";
const fs::path kNetnsDir = "/run/netns";
// The hubs' and filters' sockets: a short fixed base, as socket paths are limited to 107 bytes.
const fs::path kSocketBase = "/tmp";
constexpr auto kCommandWait = 15s;

// The full path of a tool, looked up in PATH and the system folders (ip and nft live in sbin,
// which a test's PATH may lack); empty when it is nowhere.
std::string tool(const std::string& name) {
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) dirs = std::string(p) + ":" + dirs;
  std::stringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    if (d.empty()) continue;
    fs::path f = fs::path(d) / name;
    if (::access(f.c_str(), X_OK) == 0) return f.string();
  }
  return "";
}

// Runs a tool to its end with input on its standard input; its output (standard error joined)
// goes to out. Fails with the output when the tool fails.
Error run(const std::vector<std::string>& argv, std::string* out = nullptr,
          const std::string& input = "") {
  platform::ProcessOptions o;
  o.program = tool(argv.at(0));
  if (o.program.empty()) return Errorf("netrig: {} is not installed", argv[0]);
  o.args.assign(argv.begin() + 1, argv.end());
  o.std_in = input.empty() ? platform::Stdio::Null() : platform::Stdio::Pipe();
  o.std_out = platform::Stdio::Pipe();
  o.std_err = platform::Stdio::ToStdout();
  o.end_with_owner = true;
  auto p = platform::StartProcess(o);
  if (!p) return Wrapf(p.error(), "netrig");
  if (!input.empty()) {
    (void)(*p)->Stdin()->Write(AsBytes(input));
    (void)(*p)->Stdin()->Close();
  }
  (void)(*p)->Stdout()->SetReadDeadline(RealClock().Now() + kCommandWait);
  auto text = ReadAll(*(*p)->Stdout(), 1 << 20);
  auto st = (*p)->WaitFor(kCommandWait);
  std::string said = text ? std::string(AsString(*text)) : std::string();
  if (out) *out = said;
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (!st) {
    (void)(*p)->KillGroup();
    return Errorf("netrig: {}: did not end", line);
  }
  if (!st->Success()) return Errorf("netrig: {}: {}: {}", line, st->String(), said);
  return {};
}

// Runs ip commands in one process: the lines of a batch, in the namespace ns (root when empty).
Error ipBatch(const std::string& ns, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::vector<std::string> argv = {"ip"};
  if (!ns.empty()) argv.insert(argv.end(), {"-n", ns});
  argv.insert(argv.end(), {"-batch", "-"});
  return run(argv, nullptr, text);
}

bool processAlive(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The process id a rig name carries ("qelrig123-host" gives 123), or 0.
long rigPid(const std::string& name) {
  if (!name.starts_with(kPrefix)) return 0;
  std::size_t i = kPrefix.size(), j = i;
  while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
  if (j == i || (j < name.size() && name[j] != '-')) return 0;
  return std::strtol(name.substr(i, j - i).c_str(), nullptr, 10);
}

// Ends the processes left in a namespace and removes it.
void removeNamespace(const std::string& ns) {
  std::string pids;
  if (!run({"ip", "netns", "pids", ns}, &pids)) {
    std::stringstream in(pids);
    for (long pid; in >> pid;)
      (void)platform::TerminateProcessByID(static_cast<platform::ProcessId>(pid), 1);
  }
  (void)run({"ip", "netns", "del", ns});
}

std::string macOf(std::size_t index) {
  return fmt::format("02:00:c6:12:00:{:02x}", index + 1);
}

// One exchange with a wirefilter's management socket. Its answer ends with a line "NNNN text"
// (code 0000 opens a listing); 1000 is success.
Error wirefilterCommand(Conn& c, const std::string& command) {
  if (Error e = WriteString(c, command + "\n")) return e;
  std::string seen;
  std::uint8_t buf[512];
  for (;;) {
    auto n = c.Read(MutableByteView(buf, sizeof buf));
    if (!n) return Wrapf(n.error(), "netrig: wirefilter {}", command);
    seen.append(reinterpret_cast<const char*>(buf), *n);
    std::size_t end;
    while ((end = seen.find('\n')) != std::string::npos) {
      std::string line = seen.substr(0, end);
      seen.erase(0, end + 1);
      // The code may follow the prompt ("VDEwf$ 1000 Success").
      if (auto prompt = line.rfind("$ "); prompt != std::string::npos) line.erase(0, prompt + 2);
      bool coded = line.size() >= 5 && line[4] == ' ' && !line.starts_with("0000");
      for (int i = 0; coded && i < 4; ++i) coded = line[i] >= '0' && line[i] <= '9';
      if (!coded) continue;
      if (line.starts_with("1000")) return {};
      return Errorf("netrig: wirefilter {}: {}", command, line);
    }
  }
}

bool waitFor(const fs::path& p, Duration within) {
  auto until = RealClock().Now() + within;
  while (RealClock().Now() < until) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

struct Rig::Impl {
  std::string id;  // "qelrig<pid>"
  fs::path dir;    // the hubs' and filters' sockets
  std::vector<std::string> hosts;
  std::vector<std::string> namespaces;  // made so far
  std::vector<platform::ProcessPtr> daemons;

  std::string ns(const std::string& host) const { return id + "-" + host; }
  std::string net() const { return id + "-net"; }

  int index(const std::string& host) const {
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (hosts[i] == host) return static_cast<int>(i);
    return -1;
  }

  // A daemon in the bridge's namespace, its standard input held open (both end when the rig
  // ends, or with this process).
  Error daemon(std::vector<std::string> argv, const fs::path& log, const fs::path& ready) {
    platform::ProcessOptions o;
    o.program = tool("ip");
    std::string program = tool(argv.at(0));
    if (program.empty()) return Errorf("netrig: {} is not installed", argv[0]);
    o.args = {"netns", "exec", net(), program};
    o.args.insert(o.args.end(), argv.begin() + 1, argv.end());
    o.std_in = platform::Stdio::Pipe();
    o.std_out = platform::Stdio::File(log);
    o.std_err = platform::Stdio::ToStdout();
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    if (!p) return Wrapf(p.error(), "netrig");
    daemons.push_back(std::move(*p));
    if (!waitFor(ready, 5s)) {
      std::ifstream in(log);
      std::stringstream said;
      said << in.rdbuf();
      return Errorf("netrig: {} did not start: {}", argv[0], said.str());
    }
    return {};
  }

  Error makeHost(std::size_t i) {
    const std::string& h = hosts[i];
    const std::string hns = ns(h);
    if (Error e = run({"ip", "netns", "add", hns})) return e;
    namespaces.push_back(hns);
    if (Error e = ipBatch("", {fmt::format("link add eth0 address {} netns {} type veth peer name "
                                           "v-{} netns {}",
                                           macOf(i), hns, h, net())}))
      return e;
    std::vector<std::string> own = {"link set lo up",
                                    fmt::format("addr add 198.18.0.{}/24 dev eth0", i + 1),
                                    "link set eth0 up"};
    if (Error e = ipBatch(hns, own)) return e;
    // The host's veth meets tap ta-H on a bridge of its own; the hub joins ta-H to the filter,
    // which joins the network's bridge through tap tb-H.
    std::vector<std::string> lines = {
        fmt::format("link add bh-{} type bridge", h),
        fmt::format("link set v-{} master bh-{}", h, h),
        fmt::format("tuntap add ta-{} mode tap", h),
        fmt::format("tuntap add tb-{} mode tap", h),
        fmt::format("link set ta-{} master bh-{}", h, h),
        fmt::format("link set tb-{} master br0", h),
    };
    for (const auto& d : {"bh-", "v-", "ta-", "tb-"})
      lines.push_back(fmt::format("link set {}{} up", d, h));
    if (Error e = ipBatch(net(), lines)) return e;
    fs::path sw = dir / ("sw-" + h), mg = dir / ("mg-" + h);
    if (Error e = daemon({"vde_switch", "--hub", "--tap", "ta-" + h, "--sock", sw.string()},
                         dir / ("sw-" + h + ".log"), sw / "ctl"))
      return e;
    return daemon({"wirefilter", "-v", sw.string() + ":tap://tb-" + h, "-M", mg.string()},
                  dir / ("wf-" + h + ".log"), mg);
  }

  Error make() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return Errorf("netrig: {}: {}", dir.string(), ec.message());
    if (Error e = run({"ip", "netns", "add", net()})) return e;
    namespaces.push_back(net());
    if (Error e = ipBatch(net(), {"link set lo up", "link add br0 type bridge", "link set br0 up"}))
      return e;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      if (Error e = makeHost(i)) return e;
    }
    // Fixed neighbours: no ARP exchange to lose or delay on a lossy link.
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      std::vector<std::string> lines;
      for (std::size_t j = 0; j < hosts.size(); ++j) {
        if (i == j) continue;
        lines.push_back(fmt::format("neigh replace 198.18.0.{} lladdr {} dev eth0 nud permanent",
                                    j + 1, macOf(j)));
      }
      if (!lines.empty()) {
        if (Error e = ipBatch(ns(hosts[i]), lines)) return e;
      }
    }
    return {};
  }

  void teardown() {
    for (auto& d : daemons) {
      (void)d->Stdin()->Close();
      (void)d->KillGroup();
      (void)d->WaitFor(5s);
    }
    daemons.clear();
    for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it) removeNamespace(*it);
    namespaces.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string Rig::Unavailable() {
  if (::geteuid() != 0) return "the network rig needs root (network namespaces, taps, nftables)";
  for (const char* t : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (tool(t).empty())
      return fmt::format("the network rig needs {} (scripts/setup installs vde2 and nftables)", t);
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the network rig needs /dev/net/tun";
  std::string probe = fmt::format("{}{}-probe", kPrefix, ::getpid());
  if (Error e = run({"ip", "netns", "add", probe}))
    return "this machine cannot make network namespaces: " + e.Message();
  (void)run({"ip", "netns", "del", probe});
  return "";
}

int RemoveStaleRigs() {
  int removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kNetnsDir, ec)) {
    std::string name = e.path().filename().string();
    long pid = rigPid(name);
    if (pid <= 0 || pid == ::getpid() || processAlive(pid)) continue;
    removeNamespace(name);
    ++removed;
  }
  for (const auto& e : fs::directory_iterator(kSocketBase, ec)) {
    std::string name = e.path().filename().string();
    long pid = rigPid(name);
    if (pid <= 0 || pid == ::getpid() || processAlive(pid)) continue;
    fs::remove_all(e.path(), ec);
  }
  return removed;
}

Result<std::unique_ptr<Rig>> Rig::Make(const std::vector<std::string>& hosts) {
  if (hosts.empty() || hosts.size() > 200) return Unexpected(Error("netrig: 1 to 200 hosts"));
  for (const auto& h : hosts) {
    bool ok = !h.empty() && h.size() <= 6 && h != "net";
    for (char c : h) ok = ok && std::isalnum(static_cast<unsigned char>(c));
    if (!ok) return Unexpected(Errorf("netrig: bad host name \"{}\"", h));
  }
  RemoveStaleRigs();
  auto impl = std::make_unique<Impl>();
  impl->id = fmt::format("{}{}", kPrefix, ::getpid());
  impl->dir = kSocketBase / impl->id;
  impl->hosts = hosts;
  // A rig of this process made before (and not ended) goes first.
  for (const auto& h : hosts) {
    if (fs::exists(kNetnsDir / impl->ns(h))) removeNamespace(impl->ns(h));
  }
  if (fs::exists(kNetnsDir / impl->net())) removeNamespace(impl->net());
  if (Error e = impl->make()) {
    impl->teardown();
    return Unexpected(e);
  }
  return std::unique_ptr<Rig>(new Rig(std::move(impl)));
}

Rig::Rig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Rig::~Rig() {
  impl_->teardown();
}

std::string Rig::Address(const std::string& host) const {
  int i = impl_->index(host);
  return i < 0 ? "" : fmt::format("198.18.0.{}", i + 1);
}

std::string Rig::Namespace(const std::string& host) const {
  return impl_->index(host) < 0 ? "" : impl_->ns(host);
}

Error Rig::Shape(const std::string& host, const LinkShape& shape) {
  if (impl_->index(host) < 0) return Errorf("netrig: no host {}", host);
  auto c = DialUnix((impl_->dir / ("mg-" + host)).string());
  if (!c) return Wrapf(c.error(), "netrig: wirefilter of {}", host);
  (void)(*c)->SetDeadline(RealClock().Now() + 5s);
  std::vector<std::string> commands = {
      fmt::format("delay {}+{}", shape.delay_ms, shape.jitter_ms),
      fmt::format("bandwidth {}", shape.bytes_per_sec),
      fmt::format("loss {}", shape.loss_percent),
  };
  Error err;
  for (const auto& cmd : commands) {
    if ((err = wirefilterCommand(**c, cmd))) break;
  }
  (void)(*c)->Close();
  return err;
}

Error Rig::Cut(const std::string& a, const std::string& b) {
  if (impl_->index(a) < 0 || impl_->index(b) < 0 || a == b) return Error("netrig: bad cut");
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    std::string rules = fmt::format(
        "table inet qelrig_cut_{0} {{\n"
        " chain in {{\n  type filter hook input priority 0;\n  ip saddr {1} drop\n }}\n"
        " chain out {{\n  type filter hook output priority 0;\n  ip daddr {1} drop\n }}\n"
        "}}\n",
        to, Address(to));
    if (Error e =
            run({"ip", "netns", "exec", impl_->ns(from), tool("nft"), "-f", "-"}, nullptr, rules))
      return e;
  }
  return {};
}

Error Rig::Mend(const std::string& a, const std::string& b) {
  if (impl_->index(a) < 0 || impl_->index(b) < 0 || a == b) return Error("netrig: bad mend");
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    if (Error e = run({"ip", "netns", "exec", impl_->ns(from), tool("nft"), "delete", "table",
                       "inet", "qelrig_cut_" + to}))
      return e;
  }
  return {};
}

Error Rig::In(const std::string& host, const std::function<void()>& fn) const {
  if (impl_->index(host) < 0) return Errorf("netrig: no host {}", host);
  Error err;
  std::thread t([&] {
    fs::path p = kNetnsDir / impl_->ns(host);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      err = Errorf("netrig: enter {}: {}", p.string(), std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return err;
}

Result<platform::ProcessPtr> Rig::Start(const std::string& host, platform::ProcessOptions o) const {
  if (impl_->index(host) < 0) return Unexpected(Errorf("netrig: no host {}", host));
  std::vector<std::string> args = {"netns", "exec", impl_->ns(host), o.program};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = std::move(args);
  o.program = tool("ip");
  return platform::StartProcess(o);
}

}  // namespace qel::netrig
