// The engine program started as the runner starts it, against the local control server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/io.h"
#include "base/json.h"
#include "base/net.h"
#include "clientupdate/uiupdate.h"
#include "controlserver/release.h"
#include "controlserver/server.h"
#include "fixtures/consoleagent.h"
#include "fixtures/echo.h"
#include "fixtures/environment.h"
#include "fixtures/flood.h"
#include "fixtures/loopback.h"
#include "fixtures/rawhttp.h"
#include "fixtures/xrdp.h"
#include "gateway/api/api.h"
#include "gateway/session/session.h"
#include "netutil/websocket.h"
#include "platform/knownfolders.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sim/spooler.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/capture/png.h"
#include "screen/protocol/image.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

#include "platform/programfiles.h"

namespace {
// The programs' file names on this platform.
const std::string kUiProgramFile = qel::platform::ProgramFile(qel::platform::kRunnerProgram);
const std::string kEngineProgramFile = qel::platform::ProgramFile(qel::platform::kEngineProgram);
const std::string kOneshotProgramFile = qel::platform::ProgramFile(qel::platform::kOneshotProgram);
}  // namespace

namespace qel::enginemain {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string freePort() {
  std::string port = fixtures::FreePort();
  EXPECT_FALSE(port.empty());
  return port;
}

using Reply = fixtures::HTTPReply;

// One HTTP/1.0 exchange, as the runner's probe makes it, or with a JSON body.
Reply exchange(const std::string& addr, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& host = "127.0.0.1",
               Duration wait = 30s) {
  return fixtures::RawExchange(addr, method, path, body, host, wait);
}

// Signs the engine in as the operator of the test accounts.
// Signs the engine in as the test operator (org: the organisation code, when the account has one).
Reply signIn(const std::string& addr, const std::string& server, const std::string& org = "") {
  json body{{"server", server}, {"email", "op@example.org"}, {"password", "secret1"}};
  if (!org.empty()) body["org"] = org;
  return exchange(addr, "POST", "/v1/login", body.dump());
}

class Engine {
 public:
  explicit Engine(std::vector<std::string> args, platform::EnvList env = {},
                  std::string program = QEL_CLIENT_ENGINE_EXE) {
    platform::ProcessOptions o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.env = std::move(env);
    o.std_err = platform::Stdio::Pipe();
    o.end_with_owner = true;
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p) << p.error().Message();
    if (p) p_ = std::move(*p);
  }
  ~Engine() {
    if (p_ && !p_->Exited()) {
      (void)p_->Kill();
      (void)p_->WaitFor(10s);
    }
  }
  // Waits for the API to answer the liveness probe (as the runner does, up to its 4 s).
  bool WaitUp(const std::string& addr, const std::string& host = "127.0.0.1") {
    for (int i = 0; i < 400; i++) {
      if (exchange(addr, "GET", "/v1/dovrin/seat", "", host).status == 401) return true;
      if (p_->Exited()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Exit code and standard error of a program that ends by itself.
  std::pair<int, std::string> Finish() {
    auto err = ReadAll(*p_->Stderr(), 1 << 16);
    auto st = p_->WaitFor(10s);
    return {st ? st->code : -100, err ? std::string(AsString(*err)) : ""};
  }
  std::string StopAndLog() {
    (void)p_->Kill();
    return Finish().second;
  }
  // Ends the engine with every process of its group, as the runner's job ends at its close.
  std::string EndJobAndLog() {
    (void)p_->KillGroup();
    return Finish().second;
  }
  std::uint32_t Pid() const { return static_cast<std::uint32_t>(p_->Pid()); }
  bool Running() { return !p_->Exited(); }

 private:
  std::unique_ptr<platform::Process> p_;
};

TEST(EngineE2E, RefusesListenAddressesThatAreNotLoopback) {
  fixtures::TempRoot root;
  for (std::string addr : {"127.0.0.1", "0.0.0.0:47321", "127.0.0.2:47321", ":47321"}) {
    Engine e({"-listen", addr});
    auto [code, err] = e.Finish();
    EXPECT_EQ(code, 1) << addr;
    EXPECT_NE(err.find("listen must be 127.0.0.1 or localhost"), std::string::npos) << err;
  }
  // The install child comes before the listen flag: without its job it only reports that.
  Engine child({"--install-agent=" + (root.path() / "job.json").string(), "-listen", "0.0.0.0:1"});
  auto [code, err] = child.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.find("listen"), std::string::npos) << err;
  auto result = ReadFileLimited(root.path() / "qel-ui-agent-result.json", 4096);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("файл установки не найден"), std::string::npos) << *result;
}

TEST(EngineE2E, ServesOnLocalhostAndIPv6Loopback) {
  fixtures::TempRoot root;
  std::string port = freePort();
  Engine v4({"-listen", "localhost:" + port});
  EXPECT_TRUE(v4.WaitUp("127.0.0.1:" + port));
  auto ln6 = ListenTCP("[::1]:0");
  if (!ln6) GTEST_SKIP() << "no IPv6 loopback here";
  std::string port6 = SplitHostPort((*ln6)->Address().address)->second;
  (void)(*ln6)->Close();
  Engine v6({"-listen", "[::1]:" + port6});
  EXPECT_TRUE(v6.WaitUp("[::1]:" + port6, "[::1]:" + port6));
}

// The start line comes once the address is the engine's; a second engine on the same port says
// that another engine serves there; -version prints the release.
TEST(EngineE2E, StartLineVersionAndASecondEngineOnThePort) {
  fixtures::TempRoot root;
  std::string addr = "127.0.0.1:" + freePort();
  Engine first({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
  ASSERT_TRUE(first.WaitUp(addr));
  Engine second({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
  auto [code, log] = second.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(log.find("another engine already serves http://" + addr), std::string::npos) << log;
  EXPECT_EQ(log.find("qel client engine on"), std::string::npos) << log;
  std::string firstLog = first.StopAndLog();
  EXPECT_NE(firstLog.find("qel client engine on http://" + addr), std::string::npos) << firstLog;

  // A port another program holds is not called an engine.
  auto other = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(other);
  std::string taken = (*other)->Address().address;
  Engine third({"-listen", taken}, {}, QEL_DIST_ENGINE_EXE);
  auto [code3, log3] = third.Finish();
  EXPECT_EQ(code3, 1);
  EXPECT_EQ(log3.find("another engine"), std::string::npos) << log3;
  EXPECT_NE(log3.find("address already in use"), std::string::npos) << log3;

  platform::ProcessOptions o;
  o.program = QEL_DIST_ENGINE_EXE;
  o.args = {"-version"};
  o.std_out = platform::Stdio::Pipe();
  auto p = platform::StartProcess(o);
  ASSERT_TRUE(p) << p.error().Message();
  auto out = ReadAll(*(*p)->Stdout(), 4096);
  auto st = (*p)->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  auto release = ReadFileLimited(std::string(QEL_DIST_UI_DIR) + "/release-version.txt", 256);
  ASSERT_TRUE(release);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(AsString(*out)), *release);
}

TEST(EngineE2E, SignsInAndListsDevices) {
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  ASSERT_TRUE((*cs)->CreateDevice({"dev-1", "", "Бухгалтерия-1"}));
  (*cs)->Engine().SetDeviceInfo("dev-1", {"склад", "2026.11.01-q1", true, "org-7", "", {}, ""});

  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr});
  ASSERT_TRUE(e.WaitUp(addr));
  Reply login = exchange(addr, "POST", "/v1/login",
                         json{{"server", (*cs)->HTTPURL() + "/"},
                              {"email", "op@example.org"},
                              {"password", "secret1"},
                              {"org", "ORG7"},
                              {"remember", true}}
                             .dump());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(*ParseJson(login.body), json::parse(R"({"org_name":"Ромашка"})"));
  Reply list = exchange(addr, "GET", "/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(*ParseJson(list.body), json::parse(R"({"devices":[{"id":"dev-1","name":"Бухгалтерия-1",
      "label":"склад","status":"offline","org_name":"Ромашка","rdp_ready":"true",
      "express_ready":"true","oneshot":"false","this_pc":"false"}]})"));
  // The login is remembered for the next start, without the bearer token.
  Reply saved = exchange(addr, "GET", "/v1/saved");
  EXPECT_EQ(*ParseJson(saved.body), json::parse(json{
                                        {"server", (*cs)->HTTPURL()},
                                        {"email", "op@example.org"},
                                        {"org", "ORG7"},
                                        {"password", "secret1"},
                                        {"remember",
                                         true}}.dump()));
  // A dot segment never becomes the id of a server route.
  for (std::string id : {"..", "%2E%2E"}) {
    Reply dots = exchange(addr, "PATCH", "/v1/devices/" + id + "/label", R"({"label":"x"})");
    EXPECT_EQ(dots.status, 400) << id;
    EXPECT_EQ(*ParseJson(dots.body), json::parse(R"({"error":"недопустимый идентификатор"})"));
  }
  for (const auto& r : (*cs)->Requests()) EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
  EXPECT_TRUE((*cs)->Faults().empty()) << (*cs)->Faults()[0];
  std::string log = e.StopAndLog();
  EXPECT_NE(log.find("qel client engine on http://" + addr), std::string::npos) << log;
  EXPECT_EQ(log.find("secret1"), std::string::npos);
}

// A JPEG page of one colour, base64 as the UI posts it.
std::string jpegPage(int w, int h, std::array<std::uint8_t, 3> rgb) {
  std::vector<std::uint8_t> pix(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < pix.size(); i++) pix[i] = rgb[i % 3];
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, pix.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
  std::string b64 = Base64Encode(ByteView(out, size));
  tjFree(out);
  tjDestroy(tj);
  return b64;
}

TEST(EngineE2E, ListsThePrintersAndPrintsARemoteJobAsOneDocument) {
  fixtures::TempRoot root;
  // The operator's printers: the spooler of this machine, as the engine finds it.
  platform::SpoolFolderSpooler spooler(platform::PlatformRoot() / "spool");
  for (std::string name : {"Кухня", "Microsoft Print to PDF", "Склад (этот компьютер)", "Офис"}) {
    auto port = root.path() / (std::to_string(spooler.LocalPrinters()->size()) + ".prn");
    ASSERT_EQ(spooler.AddPort(port.string()), 0u);
    ASSERT_EQ(
        spooler.AddPrinter({name, port.string(), std::string(platform::kCompatPrinterDriver)}), 0u);
  }
  spooler.SetDefaultPrinter("Офис");
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Ромашка", "org-7"});

  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr});
  ASSERT_TRUE(e.WaitUp(addr));
  Reply login = signIn(addr, (*cs)->HTTPURL());
  ASSERT_EQ(login.status, 200) << login.body;

  Reply list = exchange(addr, "GET", "/v1/printers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(*ParseJson(list.body), json::parse(R"({"printers":[{"name":"Кухня","default":false},
      {"name":"Офис","default":true}]})"));

  json job{{"printer", "Офис"},
           {"pages", {jpegPage(120, 170, {255, 0, 0}), jpegPage(170, 120, {0, 0, 255})}},
           {"copies", 2}};
  Reply printed = exchange(addr, "POST", "/v1/print", job.dump());
  ASSERT_EQ(printed.status, 200) << printed.body;
  EXPECT_EQ(*ParseJson(printed.body), json::parse(R"({"ok":true})"));
  Reply refused =
      exchange(addr, "POST", "/v1/print",
               json{{"printer", "Microsoft Print to PDF"}, {"pages", job["pages"]}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(*ParseJson(refused.body), json::parse(R"({"error":"принтер недоступен"})"));

  auto docs = spooler.PrintedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].printer, "Офис");
  EXPECT_EQ(docs[0].name, "QEL");
  ASSERT_EQ(docs[0].pages.size(), 4u);
  for (std::size_t i = 0; i < 4; i++) {
    const auto& p = docs[0].pages[i];
    ASSERT_EQ(p.draws.size(), 1u) << i;
    // Pages 1, 2, 1, 2; the landscape page turns the paper.
    EXPECT_EQ(p.orientation, i % 2 ? platform::kLandscape : platform::kPortrait) << i;
    EXPECT_EQ(p.draws[0].source_width, i % 2 ? 170 : 120) << i;
    const std::string& c = p.draws[0].centre;
    ASSERT_EQ(c.size(), 6u);
    int red = std::stoi(c.substr(0, 2), nullptr, 16), blue = std::stoi(c.substr(4, 2), nullptr, 16);
    EXPECT_TRUE(i % 2 ? blue > 240 && red < 16 : red > 240 && blue < 16) << i << " " << c;
  }
}

TEST(EngineE2E, SharesThisPCThroughTheHeadlessOneshotChild) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  // The engine and the one-shot program side by side, as they are installed.
  auto bin = root.path() / "bin";
  std::filesystem::create_directories(bin);
  for (auto [from, to] : {std::pair{QEL_CLIENT_ENGINE_EXE, kEngineProgramFile},
                          std::pair{QEL_AGENT2_EXE, kOneshotProgramFile}}) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, bin / to, ec);
    if (ec) std::filesystem::copy_file(from, bin / to, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr}, {{"DISPLAY", (*x)->display()}}, (bin / kEngineProgramFile).string());
  ASSERT_TRUE(e.WaitUp(addr));

  Reply open = exchange(addr, "POST", "/v1/guest/host", json{{"server", (*cs)->HTTPURL()}}.dump());
  ASSERT_EQ(open.status, 200) << open.body;
  auto j = *ParseJson(open.body);
  auto access = (*cs)->OneshotByCode(j["code"]);
  ASSERT_TRUE(access) << open.body;
  EXPECT_EQ(j["password"], access->password);
  EXPECT_EQ(j["device_id"], access->device_id);
  EXPECT_EQ(j["host_device_id"], access->device_id);
  EXPECT_EQ(j["host_via"], "oneshot");
  EXPECT_EQ(*ParseJson(exchange(addr, "GET", "/v1/invite").body), j);

  Reply again = exchange(addr, "POST", "/v1/guest/host", json{{"server", (*cs)->HTTPURL()}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ((*cs)->OneshotAccesses().size(), 1u);

  // Stopping closes the child's input: it closes its access on the server and exits.
  EXPECT_EQ(exchange(addr, "POST", "/v1/invite/stop").status, 200);
  EXPECT_TRUE((*cs)->OneshotByCode(j["code"])->closed);
  EXPECT_EQ(exchange(addr, "GET", "/v1/invite").status, 404);
}

TEST(EngineE2E, ClientOfAnotherUserIsRefused) {
  fixtures::TempRoot root;
  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr});
  ASSERT_TRUE(e.WaitUp(addr));
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/curl", X_OK)) {
    GTEST_SKIP() << "needs root, setpriv and curl to start a client as another user";
  }
  auto curl = [&](std::vector<std::string> prefix) {
    platform::ProcessOptions o;
    o.program = prefix.empty() ? "/usr/bin/curl" : prefix[0];
    if (!prefix.empty()) o.args.assign(prefix.begin() + 1, prefix.end());
    if (!prefix.empty()) o.args.push_back("/usr/bin/curl");
    for (std::string a : {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"}) {
      o.args.push_back(a);
    }
    o.args.push_back("http://" + addr + "/v1/saved");
    o.std_out = platform::Stdio::Pipe();
    auto p = platform::StartProcess(o);
    EXPECT_TRUE(p);
    if (!p) return std::string();
    auto out = ReadAll(*(*p)->Stdout(), 1 << 10);
    (void)(*p)->WaitFor(15s);
    return out ? std::string(AsString(*out)) : std::string();
  };
  EXPECT_EQ(curl({}), "200");
  EXPECT_EQ(curl({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "403");
}

// The engine program as a user gets it, under floods of this user and of another one, and short
// of descriptors: it keeps serving this user where it can tell the flood's user apart, never
// holds more than its bounds, and its threads and descriptors come back afterwards.
TEST(EngineE2E, FloodsAndDescriptorShortageLeaveTheEngineServing) {
  fixtures::TempRoot root;
  struct Case {
    fixtures::FloodCase flood;
    std::string nofile;  // the engine's descriptor limit ("": the default)
    long rss_growth_kib = 64 * 1024;
  } cases[] = {
      {{.name = "another user, half heads",
        .count = 300,
        .user = fixtures::kOtherUser,
        .held = 64}},
      {{.name = "this user, half heads", .count = 300, .held = 64, .own_served = false}},
      {{.name = "this user, print jobs from a foreign origin",
        .mode = "body:https://evil.example",
        .count = 50,
        .held = 0},
       "",
       16 * 1024},
      {{.name = "this user, print jobs begun",
        .mode = "body:http://127.0.0.1",
        .count = 40,
        .held = 40},
       "",
       16 * 1024},
      // Connections the engine can't take wait in the listen queue: none is closed.
      {{.name = "another user, engine short of descriptors",
        .count = 300,
        .user = fixtures::kOtherUser,
        .held = 300,
        .own_served = false},
       "48"},
  };
  for (const auto& c : cases) {
    // The engine is built as this test is: under the vptr check it cannot run short of
    // descriptors either.
    if (!c.nofile.empty() && !fixtures::ShortageTestable()) continue;
    std::string addr = "127.0.0.1:" + freePort();
    std::vector<std::string> args = {"-listen", addr};
    std::string program = QEL_DIST_ENGINE_EXE;
    if (!c.nofile.empty()) {
      args.insert(args.begin(), {"--nofile=" + c.nofile, program});
      program = "/usr/bin/prlimit";
    }
    Engine e(args, {}, program);
    ASSERT_TRUE(e.WaitUp(addr)) << c.flood.name;
    auto own = [&] {
      return exchange(addr, "GET", "/v1/dovrin/seat", "", "127.0.0.1", 3s).status == 401;
    };
    auto figures = [&] { return fixtures::FiguresOf(e.Pid()); };
    auto r = fixtures::RunFlood(c.flood, "tcp:" + addr, own, figures);
    if (!r && c.flood.user) {
      std::cout << "skipped " << c.flood.name << ": " << r.error().Message() << "\n";
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    std::cout << r->Report(c.flood) << "\n";
    EXPECT_EQ(fixtures::FloodViolations(c.flood, *r), "");
    EXPECT_LT(r->during.rss_kib - r->before.rss_kib, c.rss_growth_kib) << r->Report(c.flood);
    if (!c.nofile.empty()) {
      EXPECT_LE(r->during.descriptors, std::stoi(c.nofile)) << r->Report(c.flood);
    }
    EXPECT_TRUE(own()) << c.flood.name;
    ASSERT_TRUE(e.Running()) << c.flood.name;
    std::string log = e.StopAndLog();
    if (!c.nofile.empty()) {
      std::size_t first = log.find("accept paused");
      EXPECT_NE(first, std::string::npos) << log;
      EXPECT_NE(log.find("too many open files"), std::string::npos) << log;
      EXPECT_NE(log.find("accept resumed"), std::string::npos) << log;
    }
  }
}

Result<std::unique_ptr<platform::Process>> startConsoleAgent(const fixtures::TempRoot& root,
                                                             const std::string& server,
                                                             const std::string& token,
                                                             const std::string& display,
                                                             std::vector<std::string> extra = {}) {
  return fixtures::StartConsoleAgent(QEL_AGENT2_EXE, root, server, token, display,
                                     std::move(extra));
}

std::string consoleAgentLog(const fixtures::TempRoot& root) {
  return fixtures::ConsoleAgentLog(root);
}

// The network between the operator's PC and the agent's, both on this machine: the agent's
// machine has one simulated adapter with a loopback address, so it publishes a LAN address, and
// every LAN address a viewer reads from an offer is a forwarder to it that the test can cut.
class hostLAN {
 public:
  hostLAN(const fixtures::TempRoot& root, controlserver::ControlServer& cs) : cs_(cs) {
    std::filesystem::path f = root.path() / ".kernel" / "Network" / "interfaces.json";
    std::filesystem::create_directories(f.parent_path());
    std::ofstream(f)
        << R"([{"name":"lan0","up":true,"loopback":false,"addresses":["127.0.0.1/8"]}])";
    cs_.Engine().MapHostLAN([this](const std::string& host) -> std::string {
      std::lock_guard lk(mu_);
      if (!reachable_) return "127.0.0.1:9";  // nothing listens there
      auto& f = lan_[host];
      if (!f) {
        auto started = fixtures::TCPForwarder::Start(host);
        if (!started) return host;
        f = std::move(*started);
      }
      return f->Address();
    });
  }
  ~hostLAN() { cs_.Engine().MapHostLAN(nullptr); }
  // Cuts every connection over the LAN; false when there was none yet.
  bool Cut() {
    std::lock_guard lk(mu_);
    for (auto& [host, f] : lan_) f->CloseConnections();
    return !lan_.empty();
  }
  // Offers read from now on name a LAN address that refuses every connection.
  void Unreachable() {
    std::lock_guard lk(mu_);
    reachable_ = false;
  }
  // Connections made over the LAN so far.
  int Connections() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [host, f] : lan_) n += f->Connections();
    return n;
  }

 private:
  controlserver::ControlServer& cs_;
  std::mutex mu_;
  bool reachable_ = true;
  std::map<std::string, std::unique_ptr<fixtures::TCPForwarder>> lan_;
};

// The whole road on one machine: a real console agent on a private X display and the engine,
// both started as a user starts them, against the local control server. The agent's machine has
// one simulated adapter with a loopback address, so it publishes a LAN address; the network
// between the two "PCs" is a forwarder the test can cut. The session starts on the relay, moves
// to the LAN, and falls back to the relay when the LAN is cut.
TEST(EngineE2E, ScreenSessionFromOpenToDelete) {
  auto x = platform::x11::Xvfb::Start(640, 480);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot({40, 90, 160});
  (*paint)->Window(100, 80, 200, 150, {230, 230, 230});
  (*paint)->Warp(600, 400);

  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  (*cs)->Engine().OfferPaths(true, false);
  hostLAN lan(root, **cs);

  auto agent = startConsoleAgent(root, (*cs)->HTTPURL(), dev->token, (*x)->display());
  ASSERT_TRUE(agent) << agent.error().Message();
  auto agentLog = [&] { return consoleAgentLog(root); };
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << agentLog();

  // The engine of the program folder a user gets.
  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
  ASSERT_TRUE(e.WaitUp(addr));
  Reply login = signIn(addr, (*cs)->HTTPURL());
  ASSERT_EQ(login.status, 200) << login.body;
  Reply open =
      exchange(addr, "POST", "/v1/screen", json{{"device_id", dev->id}, {"name", "PC-1"}}.dump());
  ASSERT_EQ(open.status, 200) << open.body << "\n" << agentLog();
  auto opened = ParseJson(open.body);
  ASSERT_TRUE(opened);
  std::string sid = (*opened)["session_id"], viewerWS = (*opened)["viewer_ws"];
  ASSERT_TRUE(viewerWS.starts_with("ws://127.0.0.1:")) << viewerWS;
  ASSERT_TRUE(viewerWS.ends_with("/ws?pixels=1")) << viewerWS;

  // A corner of the screen changes all the time, so that frames keep coming whatever the codec
  // (its own X connection: the test thread uses the other).
  auto animPaint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(animPaint) << animPaint.error().Message();
  auto animWin = (*animPaint)->Window(600, 0, 40, 40, {0, 0, 0});
  std::jthread animate([&](std::stop_token stop) {
    for (std::uint8_t i = 0; !stop.stop_requested(); i++) {
      (*animPaint)->Fill(animWin, 0, 0, 40, 40, {static_cast<std::uint8_t>(i * 40), 120, 60});
      std::this_thread::sleep_for(100ms);
    }
  });

  // The viewer's websocket carries the host's frames and tells the path the stream runs on.
  netutil::Dialer d{.handshake_timeout = 5s};
  auto ws = d.Dial(Context(), viewerWS);
  ASSERT_TRUE(ws) << ws.error().Message();
  auto sock = ws->conn;
  std::string path;
  // Reads until a frame arrived after the path became want (at most 30 s).
  auto framesOn = [&](const std::string& want) {
    auto until = RealClock().Now() + 30s;
    while (RealClock().Now() < until) {
      (void)sock->SetReadDeadline(until);
      auto m = sock->ReadMessage();
      if (!m) return false;
      if (m->type == netutil::MessageType::kText) {
        auto j = ParseJson(AsString(m->data));
        if (j && j->value("type", "") == "path") path = j->value("kind", "");
        continue;
      }
      if (m->data.empty() || path != want) continue;
      std::uint8_t t = m->data[0];
      if (t == screen::MsgFrame || t == screen::MsgFrameV2 || t == screen::MsgFrameRects ||
          t == 30)  // decoded pixels
        return true;
    }
    return false;
  };
  // A mouse message from the page moves the X pointer.
  auto pointerFollows = [&](int x, int y) {
    Bytes mouse{screen::MsgMouse};
    screen::PutU32(mouse, 7);
    screen::PutU16(mouse, static_cast<std::uint16_t>(x));
    screen::PutU16(mouse, static_cast<std::uint16_t>(y));
    screen::PutU8(mouse, 0);
    screen::PutU8(mouse, screen::MouseMove);
    screen::PutU8(mouse, 0);
    if (sock->WriteMessage(netutil::MessageType::kBinary, mouse)) return false;
    for (int i = 0; i < 200; i++) {
      if ((*paint)->Pointer() == std::pair{x, y}) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_TRUE(framesOn("lan")) << "path " << path << "\n" << agentLog();
  EXPECT_TRUE(pointerFollows(123, 77));
  ASSERT_TRUE(lan.Cut());
  ASSERT_TRUE(framesOn("relay")) << "path " << path;
  EXPECT_TRUE(pointerFollows(222, 111));

  // Ctrl+Alt+Del: this PC has no service that could send it and no secure attention sequence,
  // and the page's answer says that it was not sent.
  Bytes cad{screen::MsgSpecial};
  screen::PutU32(cad, 1);
  screen::PutU8(cad, screen::SpecialCAD);
  ASSERT_FALSE(sock->WriteMessage(netutil::MessageType::kBinary, cad));
  std::optional<json> cadAck;
  for (auto until = RealClock().Now() + 20s; !cadAck && RealClock().Now() < until;) {
    (void)sock->SetReadDeadline(until);
    auto m = sock->ReadMessage();
    if (!m) break;
    if (m->type != netutil::MessageType::kText) continue;
    auto j = ParseJson(AsString(m->data));
    if (!j || j->value("type", "") != "input_ack") continue;
    const json& a = (*j)["ack"];
    if (a.value("x", 0) == 0 && a.value("y", 0) == 0) cadAck = a;
  }
  ASSERT_TRUE(cadAck) << agentLog();
  EXPECT_FALSE(cadAck->value("applied", true)) << cadAck->dump();
  EXPECT_NE(cadAck->value("reason", "").find("sas.dll"), std::string::npos) << cadAck->dump();
  EXPECT_NE(agentLog().find("msg=\"screen cad\""), std::string::npos) << agentLog();

  // DELETE ends the session and with it the host's stream.
  Reply del = exchange(addr, "DELETE", "/v1/screen/" + sid);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(*ParseJson(del.body), json::parse(R"({"status":"closed"})"));
  bool hostGone = false;
  for (int i = 0; i < 200 && !hostGone; i++) {
    hostGone = !(*cs)->Relay(sid).host;
    if (!hostGone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(hostGone);
  auto s = (*cs)->GetSession(sid);
  EXPECT_TRUE(!s || s->status == "closed");
  (void)sock->Close();
  ::kill((*agent)->Pid(), SIGTERM);
  EXPECT_TRUE((*agent)->WaitFor(10s));
  if (::testing::Test::HasFailure()) std::cerr << "agent.log:\n" << agentLog() << "\n";
}

// The shared sections (picture rings) of the engine with that process id in /dev/shm.
std::vector<std::string> viewerRings(std::uint32_t pid) {
  std::vector<std::string> out;
  std::string mark = "QEL_View_" + std::to_string(pid) + "_";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    std::string n = e.path().filename().string();
    if (n.find(mark) != std::string::npos) out.push_back(n);
  }
  return out;
}

// An engine ended by SIGTERM closes its sessions on the server and removes its picture rings;
// one that was killed leaves rings that the next engine's start removes at once.
TEST(EngineE2E, StopSignalClosesTheSessionsAndAStartRemovesDeadRings) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  auto paint = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(paint) << paint.error().Message();
  (*paint)->FillRoot({40, 90, 160});
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  auto agent = startConsoleAgent(root, (*cs)->HTTPURL(), dev->token, (*x)->display());
  ASSERT_TRUE(agent) << agent.error().Message();
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << consoleAgentLog(root);
  std::jthread animate([&](std::stop_token stop) {
    for (std::uint8_t i = 0; !stop.stop_requested(); i++) {
      (*paint)->FillRoot({static_cast<std::uint8_t>(i * 40), 90, 160});
      std::this_thread::sleep_for(100ms);
    }
  });

  // Opens a session on the engine and reads its pixels until the engine has a picture ring.
  auto openWithRing = [&](Engine& e, const std::string& addr, std::string& sid,
                          netutil::WebSocketPtr& sock) {
    if (signIn(addr, (*cs)->HTTPURL()).status != 200) return false;
    Reply open =
        exchange(addr, "POST", "/v1/screen", json{{"device_id", dev->id}, {"name", "PC"}}.dump());
    if (open.status != 200) {
      ADD_FAILURE() << open.body << "\n" << consoleAgentLog(root);
      return false;
    }
    auto j = ParseJson(open.body);
    sid = (*j)["session_id"];
    // As the UI asks: decoded pictures, handed over in the engine's rings.
    std::string url = (*j)["viewer_ws"].get<std::string>() + "&texture=1";
    auto ws = netutil::Dialer{.handshake_timeout = 5s}.Dial(Context(), url);
    if (!ws) return false;
    sock = ws->conn;
    // The page's capabilities: H.264, whose pictures the engine decodes into its rings.
    std::string caps = R"({"role":"viewer","codecs":["h264","jpeg"],"protocol_version":2})";
    Bytes msg{screen::MsgCapabilities};
    screen::PutU32(msg, static_cast<std::uint32_t>(caps.size()));
    msg.insert(msg.end(), caps.begin(), caps.end());
    if (sock->WriteMessage(netutil::MessageType::kBinary, msg)) return false;
    auto until = RealClock().Now() + 30s;
    while (RealClock().Now() < until && viewerRings(e.Pid()).empty()) {
      (void)sock->SetReadDeadline(until);
      if (!sock->ReadMessage()) return false;
    }
    return !viewerRings(e.Pid()).empty();
  };

  std::string addr = "127.0.0.1:" + freePort();
  {
    Engine e({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
    ASSERT_TRUE(e.WaitUp(addr));
    std::string sid;
    netutil::WebSocketPtr sock;
    ASSERT_TRUE(openWithRing(e, addr, sid, sock));
    ::kill(static_cast<pid_t>(e.Pid()), SIGTERM);
    auto [code, log] = e.Finish();
    EXPECT_EQ(code, 0) << log;
    EXPECT_TRUE(viewerRings(e.Pid()).empty());
    auto s = (*cs)->GetSession(sid);
    EXPECT_TRUE(!s || s->status == "closed") << log;
    (void)sock->Close();
  }
  std::uint32_t killed = 0;
  {
    Engine e({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
    ASSERT_TRUE(e.WaitUp(addr));
    std::string sid;
    netutil::WebSocketPtr sock;
    ASSERT_TRUE(openWithRing(e, addr, sid, sock));
    killed = e.Pid();
    (void)e.StopAndLog();  // SIGKILL: nothing of its own runs
    EXPECT_FALSE(viewerRings(killed).empty());
    (void)sock->Close();
  }
  Engine next({"-listen", addr}, {}, QEL_DIST_ENGINE_EXE);
  ASSERT_TRUE(next.WaitUp(addr));
  EXPECT_TRUE(viewerRings(killed).empty());
  animate.request_stop();
  ::kill((*agent)->Pid(), SIGTERM);
  EXPECT_TRUE((*agent)->WaitFor(10s));
}

// The RDP tunnel of the engine's session code with the real agent leaves the relay at a
// re-dial for a direct path the peer link staged meanwhile: one session for the LAN (a forwarder
// on loopback stands for the network between the PCs; the agent's machine has one simulated
// adapter with a loopback address), one whose LAN is unreachable for direct UDP (both ends on
// loopback, STUN of the control server). The engine reaches the server through a forwarder as
// well, so the test can cut the relay; on each direct path the bytes of a connection to the local
// RDP port reach the host's RDP port (an echo service) while the relay is cut.
TEST(EngineE2E, RDPTunnelsMoveToTheLANAndToDirectUDP) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  (*cs)->Engine().OfferPaths(true, false);
  hostLAN lan(root, **cs);
  auto echo = fixtures::EchoServer::Start();
  ASSERT_TRUE(echo);
  auto agent = startConsoleAgent(root, (*cs)->HTTPURL(), dev->token, (*x)->display(),
                                 {"-rdp-port", SplitHostPort((*echo)->Address())->second});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto agentLog = [&] { return consoleAgentLog(root); };
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << agentLog();

  auto toServer = fixtures::TCPForwarder::Start((*cs)->HTTPURL().substr(7));
  ASSERT_TRUE(toServer);
  auto api = api::Client::New((*cs)->HTTPURL());
  ASSERT_TRUE(api->Login("op@example.org", "secret1", ""));
  session::ConnectOptions o;
  o.Server = "http://" + (*toServer)->Address();
  o.Token = api->Token();
  o.DeviceID = dev->id;
  o.Mode = "rdp";

  // The path announcements of a session's viewer from index since on.
  auto announced = [&](const std::string& sid, std::size_t since,
                       Duration wait) -> std::optional<controlserver::RequestRecord> {
    return (*cs)->WaitRequest(
        [&](const controlserver::RequestRecord& r) {
          return r.method == "POST" && r.path == "/api/sessions/" + sid + "/peer";
        },
        wait, since);
  };
  // Waits until the session's peer link has staged a want connection (its own announcement of
  // the path), then cuts the relay until a re-dial of the session announces want as its path;
  // then, with the relay cut once more, a connection to the local RDP port carries 256 KiB both
  // ways, and the session's path stayed want. The link tries the LAN once only, and every cut
  // ends the host's half of the session with its LAN listener, so cutting before the link's
  // attempt has its result could take the LAN path away from the link for good.
  auto movesTo = [&](const session::ActiveSession& s, const std::string& want) -> std::string {
    const std::string sid = s.SessionID();
    auto staged = (*cs)->WaitRequest(
        [&](const controlserver::RequestRecord& r) {
          auto body = ParseJson(r.body);
          return r.method == "POST" && r.path == "/api/sessions/" + sid + "/peer" && body &&
                 body->value("path", "") == want;
        },
        40s);
    if (!staged) return "the peer link staged no " + want + " connection";
    std::string last;
    std::optional<controlserver::RequestRecord> on;
    for (int i = 0; i < 30 && !on; i++) {
      (*toServer)->CloseConnections();
      auto posted = announced(sid, (*cs)->Requests().size(), 15s);
      if (!posted) return "no re-dial after the relay was cut";
      auto body = ParseJson(posted->body);
      last = body ? body->value("path", "") : posted->body;
      if (last == want) on = posted;
    }
    if (!on) return "the path stayed " + last;
    (*toServer)->CloseConnections();
    // The gate takes the new tunnel just after its dial announced it.
    Error err;
    for (int i = 0; i < 50; i++) {
      auto c = DialTCP(Context(), s.LocalAddr, 2s);
      if (!c) return c.error().Message();
      (void)(*c)->SetDeadline(RealClock().Now() + 20s);
      err = fixtures::EchoRoundTrip(*c, 256 << 10);
      (void)(*c)->Close();
      if (!err) break;
      std::this_thread::sleep_for(100ms);
    }
    if (err) return "no bytes through the gate: " + err.Message();
    // The link repeats its path now and then; another path would mean a re-dial.
    for (const auto& r : (*cs)->Requests(on->index + 1)) {
      if (r.method == "POST" && r.path == on->path && r.body != on->body)
        return "re-dialled: " + r.body;
    }
    return "";
  };

  auto onLAN = session::Connect(Context(), o);
  ASSERT_TRUE(onLAN) << onLAN.error().Message() << "\n" << agentLog();
  EXPECT_EQ(movesTo(**onLAN, "lan"), "") << agentLog();
  EXPECT_GE(lan.Connections(), 1);

  lan.Unreachable();
  auto onUDP = session::Connect(Context(), o);
  ASSERT_TRUE(onUDP) << onUDP.error().Message() << "\n" << agentLog();
  EXPECT_EQ(movesTo(**onUDP, "udp"), "") << agentLog();

  (*onUDP)->Close();
  (*onLAN)->Close();
  ::kill((*agent)->Pid(), SIGTERM);
  EXPECT_TRUE((*agent)->WaitFor(10s));
  if (::testing::Test::HasFailure()) {
    // The engine's side: every path its sessions announced, and what the relays saw.
    std::cerr << "engine path announcements:\n";
    for (const auto& r : (*cs)->Requests()) {
      if (r.method == "POST" && r.path.ends_with("/peer")) {
        std::cerr << "  #" << r.index << " " << r.path << " " << r.body << " -> " << r.status
                  << "\n";
      }
    }
    std::cerr << "LAN connections: " << lan.Connections() << "\nrelay events:\n";
    for (const auto& e : (*cs)->Events()) std::cerr << "  " << e << "\n";
    std::cerr << "agent.log:\n" << agentLog() << "\n";
  }
}

// An RDP session with a saved login: the stand-in client started by the engine reaches a loopback
// echo service (the host's RDP port) through the gate, the relay and the agent's RDP bridge; the
// vault outlives the engine and opens with the recovery code after the password changed.
TEST(EngineE2E, RDPSessionWithASavedLoginAndTheVaultAcrossRestarts) {
  auto x = platform::x11::Xvfb::Start(320, 240);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  auto echo = fixtures::EchoServer::Start();
  ASSERT_TRUE(echo);
  std::string rdpPort = SplitHostPort((*echo)->Address())->second;

  auto agent = startConsoleAgent(root, (*cs)->HTTPURL(), dev->token, (*x)->display(),
                                 {"-rdp-port", rdpPort});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto agentLog = [&] { return consoleAgentLog(root); };
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << agentLog();

  // The stand-in Remote Desktop client where the engine looks for mstsc.exe.
  std::filesystem::path sys = root.path() / "Windows" / "System32";
  std::filesystem::create_directories(sys);
  std::filesystem::copy_file(QEL_RDPCLIENT_EXE, sys / "mstsc.exe");
  std::filesystem::path temp = root.path() / "Users" / *platform::KnownFolders().CurrentUser() /
                               "AppData" / "Local" / "Temp";

  auto signIn = [&](const std::string& addr, const std::string& password) {
    Reply login = exchange(
        addr, "POST", "/v1/login",
        json{{"server", (*cs)->HTTPURL()}, {"email", "op@example.org"}, {"password", password}}
            .dump());
    EXPECT_EQ(login.status, 200) << login.body;
  };
  auto accounts = [&](const std::string& addr) {
    Reply r = exchange(addr, "GET", "/v1/rdp-accounts?device_id=" + dev->id);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = ParseJson(r.body);
    return j ? *j : json();
  };

  std::string addr = "127.0.0.1:" + freePort();
  std::string code;
  {
    Engine e({"-listen", addr});
    ASSERT_TRUE(e.WaitUp(addr));
    signIn(addr, "secret1");
    Reply add = exchange(
        addr, "POST", "/v1/rdp-accounts",
        json{{"device_id", dev->id}, {"username", "Администратор"}, {"password", "Пароль-1"}}
            .dump());
    ASSERT_EQ(add.status, 200) << add.body;
    auto added = *ParseJson(add.body);
    code = added["recovery_code"];
    std::string account = added["id"];

    Reply open = exchange(addr, "POST", "/v1/rdp",
                          json{{"device_id", dev->id}, {"account_id", account}}.dump());
    ASSERT_EQ(open.status, 200) << open.body << "\n" << agentLog();
    auto opened = *ParseJson(open.body);
    EXPECT_EQ(opened["mode"], "rdp");
    std::string sid = opened["session_id"];
    EXPECT_EQ(*ParseJson(exchange(addr, "GET", "/v1/rdp-open").body), json({{"sessions", {sid}}}));

    // The client ran, read its file and carried 10 MiB both ways.
    std::optional<json> run;
    for (int i = 0; i < 1200 && !run; i++) {
      for (const auto& f : std::filesystem::directory_iterator(sys)) {
        if (f.path().filename().string().starts_with("run-") && f.path().extension() == ".json") {
          std::ifstream in(f.path());
          run = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
        }
      }
      if (!run) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(run) << "the stand-in client never finished\n" << agentLog();
    EXPECT_EQ((*run)["echo"], "ok") << run->dump() << "\n" << agentLog();
    EXPECT_EQ((*run)["echo_bytes"], 10 << 20);
    ASSERT_EQ((*run)["args"].size(), 1u) << run->dump();
    std::filesystem::path file = (*run)["args"][0].get<std::string>();
    EXPECT_EQ(file.parent_path(), temp);
    EXPECT_EQ((*run)["file_mode"], 0600);
    EXPECT_EQ((*run)["password"], "Пароль-1");
    EXPECT_EQ((*run)["lines"][0], "full address:s:127.0.0.1");
    EXPECT_EQ((*run)["lines"][2], "username:s:Администратор");
    EXPECT_GE((*echo)->Connections(), 1);

    // The client's exit ends the session: the server session is deleted, the file is gone.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; i++) {
      auto s = (*cs)->GetSession(sid);
      ended =
          (!s || s->status == "closed") && *ParseJson(exchange(addr, "GET", "/v1/rdp-open").body) ==
                                               json::parse(R"({"sessions":[]})");
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  // A new engine finds the vault on the server.
  std::string addr2 = "127.0.0.1:" + freePort();
  Engine again({"-listen", addr2});
  ASSERT_TRUE(again.WaitUp(addr2));
  signIn(addr2, "secret1");
  json list = accounts(addr2);
  EXPECT_EQ(list["locked"], false);
  ASSERT_EQ(list["accounts"].size(), 1u) << list.dump();
  EXPECT_EQ(list["accounts"][0]["username"], "Администратор");

  // After a password change the vault is locked until the recovery code opens it.
  (*cs)->Engine().AddAccount({"op@example.org", "secret2", "", "Org", "org-1"});
  signIn(addr2, "secret2");
  EXPECT_EQ(accounts(addr2), json::parse(R"({"locked":true,"accounts":[]})"));
  Reply rec =
      exchange(addr2, "POST", "/v1/rdp-vault/recover", json{{"recovery_code", code}}.dump());
  EXPECT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(accounts(addr2)["accounts"].size(), 1u);

  ::kill((*agent)->Pid(), SIGTERM);
  EXPECT_TRUE((*agent)->WaitFor(10s));
  if (::testing::Test::HasFailure()) std::cerr << "agent.log:\n" << agentLog() << "\n";
}

// The root window of the X display as a PNG under build/<preset>/ui/screenshots/; its pixels.
std::vector<platform::x11::Rgb> saveRootScreenshot(const std::string& display, int w, int h,
                                                   const std::string& name) {
  auto painter = platform::x11::Painter::Connect(display);
  EXPECT_TRUE(painter);
  if (!painter) return {};
  auto px = (*painter)->RootImage(0, 0, w, h);
  screen::RGBAImage img(screen::Rect{0, 0, w, h});
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      std::uint8_t* p = img.Row(y) + x * 4;
      const auto& c = px[static_cast<std::size_t>(y * w + x)];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
  }
  auto png = screen::EncodePNG(img);
  EXPECT_TRUE(png);
  std::filesystem::path dir = std::filesystem::path(QEL_TEST_BINARY_DIR) / "ui" / "screenshots";
  std::filesystem::create_directories(dir);
  if (png) {
    EXPECT_FALSE(WriteFileAtomic(dir / (name + ".png"), AsString(*png), 0644));
  }
  return px;
}

// An RDP session as an operator gets it: the engine from the program folder starts the
// platform's Remote Desktop client (FreeRDP here) on its gate, which reaches a real RDP server
// (xrdp on a loopback port) through the relay and the agent's RDP bridge. Without a saved login
// the client shows xrdp's sign-in window; with one, xrdp receives that user and signs in at once
// with the saved password, and the temporary RDP file is gone.
TEST(EngineE2E, RDPSessionReachesARealServerThroughTheRemoteDesktopClient) {
  constexpr int kW = 1280, kH = 800;
  auto x = platform::x11::Xvfb::Start(kW, kH);
  ASSERT_TRUE(x) << x.error().Message();
  fixtures::TempRoot root;
  auto xrdp = fixtures::XrdpServer::Start();
  ASSERT_TRUE(xrdp) << xrdp.error().Message();
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "", "Org", "org-1"});
  auto dev = (*cs)->CreateDevice({"", "", "PC-1"});
  ASSERT_TRUE(dev);
  auto agent = startConsoleAgent(root, (*cs)->HTTPURL(), dev->token, (*x)->display(),
                                 {"-rdp-port", (*xrdp)->Port()});
  ASSERT_TRUE(agent) << agent.error().Message();
  auto agentLog = [&] { return consoleAgentLog(root); };
  ASSERT_TRUE((*cs)->WaitAgentConnected(dev->id, 15s)) << agentLog();

  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr}, {{"DISPLAY", (*x)->display()}},
           (std::filesystem::path(QEL_DIST_UI_DIR) / kEngineProgramFile).string());
  ASSERT_TRUE(e.WaitUp(addr));
  ASSERT_EQ(signIn(addr, (*cs)->HTTPURL()).status, 200);
  auto painter = platform::x11::Painter::Connect((*x)->display());
  ASSERT_TRUE(painter);
  // xrdp's sign-in window: its frame in the server's blue, on its grey panel.
  auto showsSignIn = [&](const std::vector<platform::x11::Rgb>& px) {
    auto count = [&](platform::x11::Rgb c) { return std::count(px.begin(), px.end(), c); };
    return count({0x00, 0x9c, 0xb5}) > 100000 && count({0xde, 0xde, 0xde}) > 50000;
  };
  auto waitFor = [&](const std::function<bool()>& f) {
    for (int i = 0; i < 600; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  auto rdpSessions = [&] { return *ParseJson(exchange(addr, "GET", "/v1/rdp-open").body); };

  // Another user: the client asks xrdp for its sign-in window.
  Reply open = exchange(addr, "POST", "/v1/rdp", json{{"device_id", dev->id}}.dump());
  ASSERT_EQ(open.status, 200) << open.body << "\n" << agentLog();
  std::string sid = (*ParseJson(open.body))["session_id"];
  std::vector<platform::x11::Rgb> px;
  EXPECT_TRUE(waitFor([&] {
    px = (*painter)->RootImage(0, 0, kW, kH);
    return showsSignIn(px);
  })) << (*xrdp)->Log();
  saveRootScreenshot((*x)->display(), kW, kH, "rdp-xrdp-sign-in");
  EXPECT_NE((*xrdp)->Log().find("TLS connection established from 127.0.0.1"), std::string::npos);
  EXPECT_EQ((*xrdp)->Log().find("Client requested auto logon"), std::string::npos);
  // The operator's close ends the tunnel, and with it the client's connection and the client.
  EXPECT_EQ(exchange(addr, "DELETE", "/v1/screen/" + sid).status, 200);
  EXPECT_TRUE(waitFor([&] { return rdpSessions()["sessions"].empty(); }));
  EXPECT_TRUE(waitFor([&] { return !showsSignIn((*painter)->RootImage(0, 0, kW, kH)); }))
      << "the client's window stayed";

  // A saved login: xrdp gets the user and a password and signs in without asking.
  Reply add = exchange(
      addr, "POST", "/v1/rdp-accounts",
      json{{"device_id", dev->id}, {"username", "qel-operator"}, {"password", "Secret-42"}}.dump());
  ASSERT_EQ(add.status, 200) << add.body;
  std::string account = (*ParseJson(add.body))["id"];
  open = exchange(addr, "POST", "/v1/rdp",
                  json{{"device_id", dev->id}, {"account_id", account}, {"console", true}}.dump());
  ASSERT_EQ(open.status, 200) << open.body << "\n" << agentLog();
  EXPECT_TRUE(waitFor([&] {
    return (*xrdp)->Log().find("Client supplied username: qel-operator") != std::string::npos;
  })) << (*xrdp)->Log();
  std::string log = (*xrdp)->Log();
  auto second = log.rfind("Client requested auto logon");
  EXPECT_NE(second, std::string::npos) << "the client brought the password";
  EXPECT_LT(second, log.rfind("Client supplied username: qel-operator"));
  EXPECT_TRUE(waitFor([&] { return (*xrdp)->SessionGotPassword("Secret-42"); }))
      << "xrdp signed in with the saved password\n"
      << (*xrdp)->Log();
  EXPECT_FALSE((*xrdp)->SessionGotPassword("Secret-X2"));
  std::filesystem::path temp = root.path() / "Users" / *platform::KnownFolders().CurrentUser() /
                               "AppData" / "Local" / "Temp";
  auto rdpFiles = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(temp, ec)) {
      n += f.path().extension() == ".rdp";
    }
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return rdpFiles() == 0; }))
      << "the RDP file is removed once the client has read it";
  std::this_thread::sleep_for(1s);
  saveRootScreenshot((*x)->display(), kW, kH, "rdp-xrdp-saved-login");
  sid = (*ParseJson(open.body))["session_id"];
  EXPECT_EQ(exchange(addr, "DELETE", "/v1/screen/" + sid).status, 200);
  EXPECT_TRUE(waitFor([&] { return rdpSessions()["sessions"].empty(); }));

  ::kill((*agent)->Pid(), SIGTERM);
  EXPECT_TRUE((*agent)->WaitFor(10s));
  if (::testing::Test::HasFailure()) std::cerr << "agent.log:\n" << agentLog() << "\n";
}

// The engine installs the agent through its elevated child: enrolment, the signed release from
// the control server, the service (simulated) that starts the installed agent, which connects to
// the control server; uninstall removes it all again.
TEST(EngineE2E, InstallsAndRemovesTheAgent) {
  fixtures::TempRoot root;
  namespace fs = std::filesystem;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  auto agentProgram = ReadFileLimited(QEL_AGENT2_EXE, std::size_t{1} << 30);
  ASSERT_TRUE(agentProgram);
  (*cs)->Engine().PublishAgentRelease(controlserver::MakeAgentRelease(
      controlserver::TestBuildReleaseKey(),
      {{"qel-agent2.exe", *agentProgram}, {"qel-updater.exe", "updater"}}, "2026.12.01-e2e"));

  std::string addr = "127.0.0.1:" + freePort();
  // The engine runs with a standard user's token; its elevated child gets the elevation.
  Engine e({"-listen", addr}, {{"QEL_ELEVATED_START", "none"}});
  ASSERT_TRUE(e.WaitUp(addr));
  EXPECT_EQ(exchange(addr, "POST", "/v1/agent/install").status, 401);
  Reply login = signIn(addr, (*cs)->HTTPURL(), "ORG7");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(json::parse(exchange(addr, "GET", "/v1/agent/status").body),
            json::parse(R"({"installed":false,"running":false})"));

  // The install copies and starts the whole agent: slow on a loaded two-core machine.
  Reply install = exchange(addr, "POST", "/v1/agent/install", "", "127.0.0.1", 120s);
  ASSERT_EQ(install.status, 200) << install.body;
  auto ij = json::parse(install.body);
  EXPECT_TRUE(ij["ok"].get<bool>());
  EXPECT_TRUE(ij["message"].get<std::string>().starts_with(
      "Агент установлен. Этот компьютер доступен для подключения."))
      << install.body;

  // The device the enrolment made; its agent, started by the service, connects.
  auto devices = (*cs)->Devices();
  ASSERT_EQ(devices.size(), 1u);
  fs::path inst = root.path() / "Program Files" / "QELGateway2";
  auto serviceLog = [&] {
    auto t =
        ReadFileLimited(root.path() / ".kernel" / "services" / "QELGateway2Agent.log", 1 << 20);
    return t ? *t : std::string();
  };
  EXPECT_TRUE((*cs)->WaitAgentConnected(devices[0].id, 30s)) << serviceLog();
  auto cfg = platform::SystemServiceManager().QueryConfig("QELGateway2Agent");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->binary_path, "\"" + (inst / "qel-agent2.exe").string() + "\"");
  EXPECT_EQ(cfg->start_type, platform::kServiceAutoStart);
  ASSERT_EQ(cfg->failure_actions.actions.size(), 3u);
  EXPECT_EQ(cfg->failure_actions.actions[2].delay, 60s);
  auto agentJson = ParseJson(
      *ReadFileLimited(root.path() / "ProgramData" / "QELGateway2" / "agent.json", 1 << 20));
  ASSERT_TRUE(agentJson);
  EXPECT_EQ((*agentJson)["token"], devices[0].token);
  EXPECT_EQ((*agentJson)["device_id"], devices[0].id);
  EXPECT_EQ((*agentJson)["org_code"], "ORG7");
  EXPECT_FALSE(agentJson->contains("allow_insecure"));  // a loopback server
  for (const char* f :
       {"qel-agent2.exe", "qel-updater.exe", "agent-tray.ps1", "start-agent.vbs", "icon.ico",
        "tray-running.ico", "tray-stopped.ico", "Open-QEL-Transfer.cmd"}) {
    EXPECT_TRUE(fs::exists(inst / f)) << f;
  }
  // The tray files are the generated ones: the script ASCII with CR LF, the icons multi-size.
  auto tray = ReadFileLimited(inst / "agent-tray.ps1", 1 << 20);
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->starts_with("# QEL host tray"));
  EXPECT_NE(tray->find("function Process-QELUiQueue {\r\n"), std::string::npos);
  EXPECT_EQ(std::ranges::count_if(*tray, [](char c) { return (c & 0x80) != 0; }), 0);
  auto icon = ReadFileLimited(inst / "tray-running.ico", 1 << 20);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->substr(0, 6), std::string("\0\0\1\0\7\0", 6));
  EXPECT_EQ(*ReadFileLimited(inst / "release-version.txt", 64), "2026.12.01-e2e\n");
  EXPECT_FALSE(fs::exists(root.path() / "ProgramData" / "QELGateway2" / "install-stage"));
  EXPECT_FALSE(
      fs::exists(root.path() / "ProgramData" / "QELGateway2" / "updates" / "manual-installing"));
  EXPECT_TRUE(fs::exists(root.path() / "Windows" / "System32" / "Tasks" / "QELGateway2Updater"));
  EXPECT_TRUE(fs::exists(root.path() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" /
                         "Programs" / "QEL.GATEWAY 2.0 Agent.lnk"));
  auto status = json::parse(exchange(addr, "GET", "/v1/agent/status").body);
  EXPECT_TRUE(status["installed"].get<bool>());

  // An agent the user started from the install folder (as the tray starts one) runs until the
  // uninstall ends it.
  platform::ProcessOptions console;
  console.program = (inst / "qel-agent2.exe").string();
  console.args = {"-server", (*cs)->HTTPURL()};
  console.env = {{"AGENT_TOKEN", devices[0].token}};
  console.std_in = console.std_out = console.std_err = platform::Stdio::Null();
  auto running = platform::StartProcess(console);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_FALSE((*running)->WaitFor(1s)) << "the console agent ended by itself";

  Reply un = exchange(addr, "POST", "/v1/agent/uninstall", "", "127.0.0.1", 120s);
  ASSERT_EQ(un.status, 200) << un.body;
  auto ended = (*running)->WaitFor(10s);
  ASSERT_TRUE(ended) << "the uninstall left the running agent";
  EXPECT_EQ(ended->signal, SIGKILL) << ended->String();
  EXPECT_EQ(json::parse(un.body)["message"],
            "Агент удалён с этого компьютера. Эта программа остаётся. В организации компьютер "
            "останется, пока его не удалит администратор.");
  EXPECT_FALSE(platform::SystemServiceManager().Query("QELGateway2Agent"));
  EXPECT_FALSE(fs::exists(inst));
  EXPECT_FALSE(fs::exists(root.path() / "ProgramData" / "QELGateway2" / "agent.json"));
  EXPECT_FALSE(fs::exists(root.path() / "Windows" / "System32" / "Tasks" / "QELGateway2Updater"));
  EXPECT_EQ((*cs)->Engine().UninstalledDevices(), std::vector<std::string>{devices[0].id});
  EXPECT_EQ(json::parse(exchange(addr, "POST", "/v1/agent/uninstall").body)["message"],
            "На этом компьютере агента уже нет.");
  // Both elevated starts were asked for with one mode argument each.
  auto starts = ReadFileLimited(root.path() / "Windows" / "Elevation" / "starts.log", 1 << 16);
  ASSERT_TRUE(starts);
  EXPECT_NE(starts->find("\t--install-agent="), std::string::npos) << *starts;
  EXPECT_NE(starts->find("\t--uninstall-agent="), std::string::npos) << *starts;
}

}  // namespace
}  // namespace qel::enginemain

namespace qel::enginemain {
namespace {

// The engine, installed beside an older UI, offers the newer UI package of the control server
// and stages it in ui-update for the next start.
TEST(EngineE2E, OffersAndStagesANewerUiPackage) {
  fixtures::TempRoot root;
  namespace fs = std::filesystem;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{kUiProgramFile, "new ui"}, {kEngineProgramFile, "new engine"}}, "2026.12.01-q2"));
  fs::path dir = root.path() / "Program Files" / "QEL" / "client";
  fs::create_directories(dir);
  fs::copy_file(QEL_CLIENT_ENGINE_EXE, dir / kEngineProgramFile);
  ASSERT_FALSE(WriteFileAtomic(dir / kUiProgramFile, std::string_view("old ui")));
  ASSERT_FALSE(WriteFileAtomic(dir / "release-version.txt", std::string_view("2026.11.01-q1\n")));

  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr}, {}, (dir / kEngineProgramFile).string());
  ASSERT_TRUE(e.WaitUp(addr));
  std::string server = (*cs)->HTTPURL();
  Reply probe =
      exchange(addr, "POST", "/v1/client/update", json{{"server", server}, {"probe", true}}.dump());
  ASSERT_EQ(probe.status, 200);
  EXPECT_EQ(json::parse(probe.body),
            json::parse(R"({"state":"available","version":"2026.12.01-q2",)"
                        R"("message":"Есть новая версия 2026.12.01-q2."})"));
  Reply check = exchange(addr, "POST", "/v1/client/update", json{{"server", server}}.dump());
  ASSERT_EQ(check.status, 200);
  EXPECT_EQ(json::parse(check.body)["state"], "staged") << check.body;
  fs::path stage = root.path() / "ProgramData" / "QEL" / "ui-update";
  EXPECT_EQ(*ReadFileLimited(stage / "ready", 100), "2026.12.01-q2");
  EXPECT_EQ(*ReadFileLimited(stage / "next" / kEngineProgramFile, 100), "new engine");
}

}  // namespace
}  // namespace qel::enginemain

namespace qel::enginemain {
namespace {

// The apply mode without a stage to install and without a UI to fall back to fails with the
// install's error and exit code 1, before the listen flag is looked at.
TEST(EngineE2E, ApplyModeWithNothingToInstallExitsWithOne) {
  fixtures::TempRoot root;
  Engine e({"--apply-ui-client=\"" + (root.path() / "gone").string() + "\"", "--wait-pid=0",
            "-listen", "0.0.0.0:1"});
  auto [code, err] = e.Finish();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("manifest.json"), std::string::npos) << err;
  EXPECT_EQ(err.find("listen"), std::string::npos) << err;
}

// The whole apply: the engine beside an older UI stages the control server's package and hands
// over to the staged engine outside its job; once the old engine has ended, the staged engine
// installs into the launch folder and starts the new UI with --skip-ui-apply, whose own engine
// answers on the same port.
// Starts the engine of the program folder `launch` with the stand-in UI recording into `dir`,
// asks it to apply the update the server offers, and waits for the UI the update starts;
// `addr` is the engine's address, `started` what the new UI recorded.
void applyFromFolder(const std::filesystem::path& launch, const std::filesystem::path& dir,
                     const std::string& server, std::string& addr, json& started) {
  addr = "127.0.0.1:" + freePort();
  std::filesystem::path record = dir / "ui-started.json";
  platform::EnvList env = {{"QEL_TEST_UI_RECORD", record.string()}, {"QEL_TEST_UI_LISTEN", addr}};
  auto old = std::make_unique<Engine>(std::vector<std::string>{"-listen", addr}, env,
                                      (launch / kEngineProgramFile).string());
  ASSERT_TRUE(old->WaitUp(addr));
  Reply r =
      exchange(addr, "POST", "/v1/client/update", json{{"server", server}, {"apply", true}}.dump());
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(json::parse(r.body)["state"], "staged") << r.body;
  // The UI ends itself; its runner's job ends the old engine (and what it started in the job).
  std::string log = old->EndJobAndLog();
  old.reset();
  started = json();
  for (int i = 0; i < 1200 && started.is_null(); i++) {
    if (auto d = ReadFileLimited(record, 1 << 16)) started = json::parse(*d, nullptr, false);
    if (started.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(started.is_null()) << "the new UI was not started; old engine log:\n" << log;
}

TEST(EngineE2E, AppliesAStagedPackageAndTheNewEngineAnswersOnTheSamePort) {
  fixtures::TempRoot root;
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    auto d = ReadFileLimited(p, 200 << 20);
    return d ? *d : std::string();
  };
  std::string ui = read(QEL_TEST_UI_EXE), engine = read(QEL_CLIENT_ENGINE_SMALL_EXE);
  ASSERT_FALSE(ui.empty());
  ASSERT_FALSE(engine.empty());
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(), {{kUiProgramFile, ui}, {kEngineProgramFile, engine}},
      "2026.12.01-q2"));

  // The launch folder holds an older copy that an earlier update installed.
  fs::path launch = root.path() / "Apps" / "QEL client";
  auto older = controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(),
      {{kUiProgramFile, "old ui"}, {kEngineProgramFile, "old engine"}}, "2026.11.01-q1");
  auto m = clientupdate::verifyManifest(AsBytes(older.manifest), older.signature);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_FALSE(clientupdate::installVerifiedUi(launch, {*m, older.package}));
  fs::remove(launch / kEngineProgramFile);
  fs::copy_file(QEL_CLIENT_ENGINE_SMALL_EXE, launch / kEngineProgramFile);

  json started;
  std::string addr;
  ASSERT_NO_FATAL_FAILURE(applyFromFolder(launch, root.path(), (*cs)->HTTPURL(), addr, started));
  auto pid = started["pid"].get<platform::ProcessId>();
  struct Stop {
    platform::ProcessId pid;
    ~Stop() { (void)platform::TerminateProcessByID(pid, 1); }
  } stop{pid};
  EXPECT_EQ(started["args"], json::array({"--skip-ui-apply"}));
  EXPECT_EQ(fs::path(started["dir"].get<std::string>()), launch);
  EXPECT_EQ(read(launch / kUiProgramFile), ui);
  EXPECT_EQ(read(launch / "release-version.txt"), "2026.12.01-q2\n");
  fs::path stage = root.path() / "ProgramData" / "QEL" / "ui-update";
  EXPECT_FALSE(fs::exists(stage / "ready"));
  EXPECT_FALSE(fs::exists(stage / "next.meta"));
  auto desktop = platform::KnownFolderPath(platform::KnownFolder::kDesktop);
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(fs::exists(*desktop / "QEL.lnk"));

  // The new runner's engine serves on the port the old one had.
  bool up = false;
  for (int i = 0; i < 400 && !up; i++) {
    up = exchange(addr, "GET", "/v1/dovrin/seat").status == 401;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(up);
  Reply again = exchange(addr, "POST", "/v1/client/update",
                         json{{"server", (*cs)->HTTPURL()}, {"probe", true}}.dump());
  EXPECT_EQ(json::parse(again.body)["state"], "current") << again.body;
}

// The program folder as a user gets it (dist/ui, copied where the user keeps it) is an
// installed client: an update applied from it replaces it in place, keeps the user's own files
// and starts the new runner from there.
TEST(EngineE2E, AnUpdateAppliedFromTheProgramFolderReplacesItInPlace) {
  fixtures::TempRoot root;
  namespace fs = std::filesystem;
  auto read = [](const fs::path& p) {
    auto d = ReadFileLimited(p, 200 << 20);
    return d ? *d : std::string();
  };
  std::string ui = read(QEL_TEST_UI_EXE), engine = read(QEL_CLIENT_ENGINE_SMALL_EXE);
  ASSERT_FALSE(ui.empty());
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().PublishClientRelease(controlserver::MakeClientRelease(
      controlserver::TestBuildReleaseKey(), {{kUiProgramFile, ui}, {kEngineProgramFile, engine}},
      "2099.01.01-q1"));

  fs::path launch = root.path() / "Apps" / "QEL";
  fs::path dist = QEL_DIST_UI_DIR;
  std::string distVersion = read(dist / "release-version.txt");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    fs::path to = launch / fs::relative(it->path(), dist);
    if (it->is_directory()) {
      fs::create_directories(to);
      continue;
    }
    fs::create_directories(to.parent_path());
    std::error_code lec;
    fs::create_hard_link(it->path(), to, lec);  // the update moves files, never writes them
    if (lec) fs::copy_file(it->path(), to);
  }
  ASSERT_TRUE(fs::exists(launch / ".qel-installed"));
  ASSERT_FALSE(WriteFileAtomic(launch / "notes.txt", std::string_view("мои заметки")));

  json started;
  std::string addr;
  ASSERT_NO_FATAL_FAILURE(applyFromFolder(launch, root.path(), (*cs)->HTTPURL(), addr, started));
  auto pid = started["pid"].get<platform::ProcessId>();
  struct Stop {
    platform::ProcessId pid;
    ~Stop() { (void)platform::TerminateProcessByID(pid, 1); }
  } stop{pid};
  EXPECT_EQ(fs::path(started["dir"].get<std::string>()), launch);
  EXPECT_EQ(read(launch / kUiProgramFile), ui);
  EXPECT_EQ(read(launch / "release-version.txt"), "2099.01.01-q1\n");
  EXPECT_EQ(read(launch / "notes.txt"), "мои заметки");
  auto user = platform::KnownFolderPath(platform::KnownFolder::kLocalAppData);
  ASSERT_TRUE(user);
  EXPECT_FALSE(fs::exists(*user / "QEL" / "client"));  // nothing went to the per-user folder
  // The build's own program folder is as it was.
  EXPECT_EQ(read(dist / "release-version.txt"), distVersion);
  EXPECT_NE(read(dist / kUiProgramFile), ui);
}

// The companion product through the engine: the seat of this PC from the server with the
// installed agent's token, the setup state, and the published installer downloaded, checked and
// started through the elevation prompt; the installer it ran makes the companion installed.
TEST(EngineE2E, CompanionSeatAndSetupStartTheCheckedInstallerElevated) {
  fixtures::TempRoot root;
  namespace fs = std::filesystem;
  auto cs = controlserver::ControlServer::Start();
  ASSERT_TRUE(cs) << cs.error().Message();
  (*cs)->Engine().AddAccount({"op@example.org", "secret1", "ORG7", "Ромашка", "org-7"});
  ASSERT_TRUE((*cs)->CreateDevice({"dev-1", "agent-token", "THIS-PC"}));
  (*cs)->Companion().SetSeat("dev-1", "enabled", "Ромашка");
  // The host agent of this PC (line 1, no service), with its credentials.
  fs::path inst = root.path() / "Program Files" / "QELGateway";
  fs::create_directories(inst);
  ASSERT_FALSE(WriteFileAtomic(inst / "qel-agent.exe", std::string_view("agent")));
  fs::create_directories(root.path() / "ProgramData" / "QELGateway");
  ASSERT_FALSE(
      WriteFileAtomic(root.path() / "ProgramData" / "QELGateway" / "agent.json",
                      json{{"server", (*cs)->HTTPURL()}, {"token", "agent-token"}}.dump()));
  // The installer puts the companion's engine and release file in place.
  fs::path companion = root.path() / "Program Files" / "QEL.Dovrin";
  std::string installer = "#!/bin/sh\nd='" + companion.string() +
                          "'\nmkdir -p \"$d\" && printf engine > \"$d/dovrin-engine.exe\" && "
                          "printf '3.0\\n' > \"$d/dovrin-release.txt\"\n";
  (*cs)->Companion().Publish(controlserver::MakeCompanionRelease(
      controlserver::TestBuildCompanionKey(), installer, "3.0"));

  std::string addr = "127.0.0.1:" + freePort();
  Engine e({"-listen", addr}, {{"QEL_ELEVATED_START", "none"}});
  ASSERT_TRUE(e.WaitUp(addr));
  EXPECT_EQ(exchange(addr, "GET", "/v1/dovrin/setup").status, 401);
  Reply login = signIn(addr, (*cs)->HTTPURL(), "ORG7");
  ASSERT_EQ(login.status, 200) << login.body;

  Reply seat = exchange(addr, "GET", "/v1/dovrin/seat");
  ASSERT_EQ(seat.status, 200);
  EXPECT_EQ(json::parse(seat.body),
            json::parse(R"({"installed":true,"enabled":true,"state":"enabled",)"
                        R"("organization":"Ромашка"})"));
  EXPECT_EQ(json::parse(exchange(addr, "GET", "/v1/dovrin/setup").body),
            json::parse(R"({"installed":false,"version":"","published_version":"3.0",)"
                        R"("action":"install"})"));

  Reply go = exchange(addr, "POST", "/v1/dovrin/setup");
  ASSERT_EQ(go.status, 200) << go.body;
  EXPECT_EQ(json::parse(go.body), json::parse(R"({"ok":true})"));
  fs::path checked = root.path() / "ProgramData" / "QEL" / "dovrin-setup" / "QEL.Dovrin-Setup.exe";
  auto starts = ReadFileLimited(root.path() / "Windows" / "Elevation" / "starts.log", 1 << 16);
  ASSERT_TRUE(starts);
  EXPECT_EQ(*starts, checked.string() + "\t\n");
  bool installed = false;
  for (int i = 0; i < 1000 && !installed; i++) {
    installed = fs::exists(companion / "dovrin-release.txt") &&
                fs::file_size(companion / "dovrin-release.txt") == 4;
    if (!installed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(installed);
  EXPECT_EQ(json::parse(exchange(addr, "GET", "/v1/dovrin/setup").body),
            json::parse(R"({"installed":true,"version":"3.0","published_version":"3.0",)"
                        R"("action":"ready"})"));

  // An installer that is not the publisher's is refused and not started.
  controlserver::ReleaseKey stranger;
  (*cs)->Companion().Publish(controlserver::MakeCompanionRelease(stranger, installer, "3.1"));
  Reply bad = exchange(addr, "POST", "/v1/dovrin/setup");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(json::parse(bad.body), json::parse(R"({"error":"не удалось скачать установщик"})"));
  EXPECT_EQ(*ReadFileLimited(root.path() / "Windows" / "Elevation" / "starts.log", 1 << 16),
            *starts);
  EXPECT_FALSE(fs::exists(checked));
  EXPECT_TRUE((*cs)->Faults().empty()) << (*cs)->Faults()[0];
}

}  // namespace
}  // namespace qel::enginemain
