#include "agent2/oneshot/oneshot.h"

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent2/tasks/tasks.h"
#include "agent2/tasks/util.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "netutil/http.h"
#include "netutil/policy.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

constexpr const char* kServerFlagDefault = "http://localhost:8080";
constexpr const char* kMutexName = "Local\\QELGateway2Oneshot";
constexpr std::size_t kAnswerLimit = 1 << 20;
constexpr auto kOpenTimeout = std::chrono::seconds(20);
constexpr auto kCloseTimeout = std::chrono::seconds(8);

// At most limit bytes of a response body; the rest is left unread.
std::string readAtMost(netutil::Response& resp, std::size_t limit) {
  std::string out;
  std::uint8_t buf[8192];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof(buf), limit - out.size());
    auto n = resp.body->Read(MutableByteView(buf, want));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  resp.body->Close();
  return out;
}

}  // namespace

OneshotCreds parseOneshotCreds(std::string_view body) {
  OneshotCreds c;
  auto j = ParseJson(body);
  if (!j || !j->is_object()) return c;
  auto text = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  text("code", c.code);
  text("password", c.password);
  text("token", c.token);
  text("device_id", c.device_id);
  text("name", c.name);
  text("error", c.error);
  return c;
}

std::string oneshotServerURL(std::string_view server_flag) {
  std::string s = trimTrailingSlashes(TrimSpaceASCII(server_flag));
  if (s.empty() || s == kServerFlagDefault) return netutil::DefaultServerURL();
  return s;
}

std::string oneshotWS(std::string_view server) {
  std::string s = trimTrailingSlashes(server);
  if (s.starts_with("https://")) return "wss://" + s.substr(8);
  if (s.starts_with("http://")) return "ws://" + s.substr(7);
  return "wss://" + s;
}

Result<OneshotCreds> openOneshot(const Context& ctx, std::string_view server,
                                 std::string_view hostname, bool insecure) {
  nlohmann::ordered_json body = {{"hostname", std::string(hostname)}};
  auto req = netutil::NewRequest("POST", std::string(server) + "/api/oneshot/open", DumpJson(body));
  if (!req) return Unexpected(req.error());
  req->header.Set("Content-Type", "application/json");
  netutil::Client client(netutil::ProxyTransport(insecure), kOpenTimeout);
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return Unexpected(resp.error());
  std::string text = readAtMost(*resp, kAnswerLimit);
  OneshotCreds c = parseOneshotCreds(text);
  if (resp->status_code == 201) {
    if (c.code.empty() || c.password.empty() || c.token.empty()) {
      return Unexpected(Error("сервер не вернул код доступа"));
    }
    return c;
  }
  if (std::string e(TrimSpaceASCII(c.error)); !e.empty()) return Unexpected(Error(e));
  if (std::string t(TrimSpaceASCII(text)); !t.empty()) return Unexpected(Error(t));
  return Unexpected(Error(resp->status));
}

Error closeOneshot(const Context& ctx, std::string_view server, std::string_view token,
                   bool insecure) {
  auto req = netutil::NewRequest("POST", std::string(server) + "/api/oneshot/close");
  if (!req) return req.error();
  req->header.Set("X-Agent-Token", token);
  netutil::Client client(netutil::ProxyTransport(insecure), kCloseTimeout);
  auto resp = client.Do(ctx, std::move(*req));
  if (!resp) return resp.error();
  (void)resp->ReadBody();
  if (resp->status_code < 300) return {};
  return Errorf("close {}", resp->status);
}

Result<OneshotOpened> openOneshotPreferred(const Context& ctx, std::string_view server_flag,
                                           std::string_view hostname, bool allow_insecure) {
  auto candidates = netutil::ServerCandidates(oneshotServerURL(server_flag));
  Error last("нет адреса сервера");
  for (const auto& c : candidates) {
    bool plain_ok = allow_insecure || netutil::NeedsTLSSkipVerify(c);
    if (Error err = netutil::ValidateServerURL(c, plain_ok)) return Unexpected(err);
    auto creds = openOneshot(ctx, c, hostname, allow_insecure);
    if (creds) return OneshotOpened{c, allow_insecure, std::move(*creds)};
    if (!netutil::IsTransportError(creds.error())) return Unexpected(creds.error());
    last = creds.error();
  }
  return Unexpected(last);
}

void closeOneshotSession(const Logger& log, const std::string& server, const std::string& token,
                         bool insecure, Duration limit) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  if (Error err = closeOneshot(ctx, server, token, insecure)) {
    log.Warn("oneshot close", {{"err", err}});
  } else {
    log.Info("oneshot closed");
  }
  cancel();
}

Logger oneshotLogger() {
  auto path = product::LocalAppDataDir() / "oneshot.log";
  if (!MakeDirs(path.parent_path())) {
    if (auto f = OpenAppendFile(path, 0644)) return Logger(*f);
  }
  return Logger(DiscardWriter());
}

bool oneshotExeName(const std::vector<std::string>& argv) {
  std::filesystem::path p;
  if (auto exe = platform::ExecutablePath()) {
    p = *exe;
  } else if (!argv.empty()) {
    p = argv[0];
  }
  std::string name = ToLowerASCII(p.filename().string());
  return name.find("oneshot") != std::string::npos;
}

std::string oneshotCredsLine(const OneshotCreds& creds) {
  nlohmann::ordered_json j;
  j["code"] = creds.code;
  j["device_id"] = creds.device_id;
  j["name"] = creds.name;
  j["password"] = creds.password;
  return DumpJson(j) + "\n";
}

std::string oneshotErrorLine(std::string_view text) {
  nlohmann::ordered_json j;
  j["error"] = std::string(text);
  return DumpJson(j) + "\n";
}

std::string maskedCode(std::string_view code) {
  if (code.size() <= 2) return std::string(code.size(), '*');
  return std::string(code.size() - 2, '*') + std::string(code.substr(code.size() - 2));
}

void runOneshotLoop(const Context& ctx, const Logger& log, const OneshotLoopArgs& args,
                    const OneshotRun& run) {
  // Static: tunnel tasks may still lower it while the program ends.
  static std::atomic<std::int32_t> tunnels{0};
  for (;;) {
    AgentArgs a;
    a.http_base = args.server;
    a.ws_base = oneshotWS(args.server);
    a.token = args.token;
    a.rdp_addr = "127.0.0.1:3389";
    a.hostname = args.hostname;
    a.update_channel = "stable";
    a.active_tunnels = &tunnels;
    a.allow_insecure = args.insecure;
    a.oneshot = true;
    if (args.status) a.on_ready = [&] { args.status(std::string(kOneshotOnline)); };
    a.facilities = run.facilities;
    a.screen_host = run.screen_host;
    a.timing = run.timing;
    Error err = runAgent(ctx, log, a);
    if (ctx.Done()) return;
    log.Warn("oneshot disconnected", {{"err", err}});
    if (args.status) args.status(std::string(kOneshotRetrying));
    if (ctx.WaitFor(run.retry)) return;
  }
}

OneshotStart startOneshot(const std::string& server_flag, bool allow_insecure,
                          const OneshotRun& run) {
  OneshotStart st;
  if (auto m = platform::NamedMutex::Create(kMutexName)) {
    if (m->AlreadyExisted()) {
      st.held_elsewhere = true;
      return st;  // the handle closes here
    }
    st.mutex = std::move(*m);
  }
  st.hostname = run.hostname.empty() ? platform::ComputerName() : run.hostname;
  auto [ctx, cancel] = WithTimeout(Context(), run.open_limit);
  st.opened = openOneshotPreferred(ctx, server_flag, st.hostname, allow_insecure);
  cancel();
  return st;
}

int runOneshotHeadless(const std::string& server_flag, bool allow_insecure, const OneshotRun& run) {
  std::shared_ptr<Writer> out = run.out ? run.out : StdoutWriter();
  std::shared_ptr<Reader> in = run.in ? run.in : StandardInput();
  // A closed pipe is a failed write here, not the end of the process.
  platform::IgnoreBrokenPipe();
  auto fail = [&](std::string_view text) {
    (void)WriteString(*out, oneshotErrorLine(text));
    return 1;
  };

  OneshotStart start = startOneshot(server_flag, allow_insecure, run);
  if (start.held_elsewhere) return fail("Приглашение уже открыто на этом компьютере.");
  const std::string& hostname = start.hostname;
  const Result<OneshotOpened>& opened = start.opened;
  if (!opened) return fail("Не удалось получить код: " + opened.error().Message());
  const OneshotCreds& creds = opened->creds;
  if (WriteString(*out, oneshotCredsLine(creds))) {
    auto [ctx, cancel] = WithTimeout(Context(), run.close_limit);
    (void)closeOneshot(ctx, opened->server, creds.token, opened->insecure);
    cancel();
    return fail("не удалось передать код");
  }

  Logger log = oneshotLogger();
  // The prompts and notices of the access log through the default logger.
  SetDefaultLogger(log);
  log.Info("oneshot open", {{"server", opened->server},
                            {"code", maskedCode(creds.code)},
                            {"device", creds.device_id},
                            {"headless", true}});
  auto [ctx, cancel] = WithCancel(Context());
  OneshotLoopArgs la{opened->server, creds.token, hostname, opened->insecure, {}};
  std::jthread loop([&, ctx = ctx] { runOneshotLoop(ctx, log, la, run); });

  // A byte, the end of input, a read error and the end of run.stop all end the access. The
  // reader is left behind when stop comes first: the process ends soon after.
  auto [input, input_ended] = WithCancel(run.stop);
  std::thread([in, input_ended = input_ended] {
    std::uint8_t b = 0;
    (void)in->Read(MutableByteView(&b, 1));
    input_ended();
  }).detach();
  input.Wait();
  if (run.stop.Done()) log.Info("oneshot stop requested");
  // Answers the user already gave go out before the access (and its token) ends.
  (void)waitAnswersSent(run.close_limit);
  cancel();
  // The close goes out at once: a dial in flight may hold the loop for its own time-out.
  closeOneshotSession(log, opened->server, creds.token, opened->insecure, run.close_limit);
  loop.join();
  // Tunnels end with the context; give them a moment to close their connections.
  endTasksBeforeExit(log, std::chrono::seconds(10));
  return 0;
}

}  // namespace qel::agent2
