#include "agent2/entry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "agent2/control/control.h"
#include "agent2/control/endpoint.h"
#include "agent2/helper/helper.h"
#include "agent2/oneshot/oneshot.h"
#include "agent2/oneshot/oneshotwindow.h"
#include "agent2/service/service.h"
#include "agent2/tasks/logs.h"
#include "agent2/tasks/tasks.h"
#include "agent2/tunnel/tunnel.h"
#include "agent2/upkeep/upkeep.h"
#include "autoupdate/status.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/config/agent.h"
#include "helperhost.h"
#include "moleip/moleip.h"
#include "netutil/policy.h"
#include "netutil/websocket.h"
#include "platform/clipboard.h"
#include "platform/env.h"
#include "platform/procenv.h"
#include "platform/process.h"
#include "platform/qt/qtwindow.h"
#include "platform/services.h"
#include "product/product.h"
#include "screen/capture/mirror.h"
#include "screenhost.h"

namespace qel::agent2 {
namespace {

constexpr const char* kDefaultServer = "http://localhost:8080";

struct Flags {
  std::string server, token, rdp_host, rdp_port, update_channel, place_clipboard;
  bool allow_insecure = false, self_test = false, version = false, service = false, helper = false,
       oneshot = false, oneshot_headless = false, screen_helper = false, clipboard_watch = false,
       frame_mirror = false;
};

void defineFlags(FlagSet& fs, Flags& f) {
  // Left empty, the server depends on the mode; the usage says which one is used.
  static const std::string server_usage = fmt::format(
      "control server URL (default: the server saved in agent.json, else {}; for -oneshot and "
      "-oneshot-headless the built-in {})",
      kDefaultServer, netutil::DefaultServerURL());
  fs.StringVar(&f.server, "server", "", server_usage);
  // The token's default stays empty so that usage never prints it; AGENT_TOKEN is read after
  // parsing.
  fs.StringVar(&f.token, "token", "", "device agent token");
  fs.StringVar(&f.rdp_host, "rdp-host", "127.0.0.1", "local RDP host");
  fs.StringVar(&f.rdp_port, "rdp-port", "3389", "local RDP port");
  fs.StringVar(&f.update_channel, "update-channel", "stable", "agent update channel");
  fs.BoolVar(&f.allow_insecure, "allow-insecure", false,
             "allow plain HTTP to non-localhost servers");
  fs.BoolVar(&f.self_test, "self-test", false, "validate executable and exit");
  fs.BoolVar(&f.version, "version", false, "print agent version JSON and exit");
  fs.BoolVar(&f.service, "service", false, "run as Windows SYSTEM broker service");
  fs.BoolVar(&f.helper, "helper", false, "run as interactive session helper (IPC tunnels)");
  fs.BoolVar(&f.oneshot, "oneshot", false, "one-shot access window, no install");
  fs.BoolVar(&f.oneshot_headless, "oneshot-headless", false,
             "one-shot access without a window; print credentials as one JSON line and run "
             "until stdin closes");
  fs.BoolVar(&f.screen_helper, "screen-helper", false,
             "run as SYSTEM screen helper in an interactive session (started by the service)");
  fs.StringVar(&f.place_clipboard, "place-clipboard", "",
               "internal: put the listed files on this user's clipboard and exit");
  fs.BoolVar(&f.clipboard_watch, "clipboard-watch", false,
             "internal: print this user's clipboard changes as JSON");
  fs.BoolVar(&f.frame_mirror, "frame-mirror", false,
             "internal: publish the secure desktop into the frame bus");
}

// Why the control connection ended, as an admin reads it: a token the server refused, a server
// never reached, or a connection lost after it was made.
void logControlEnd(const Logger& log, const Error& err, bool connected, const std::string& server) {
  if (connected) {
    log.Warn("agent disconnected", {{"err", err}, {"server", server}});
    return;
  }
  const auto* refused = As<netutil::HandshakeError>(err);
  if (refused && (refused->Status() == 401 || refused->Status() == 403)) {
    log.Error("the control server refused the agent token; check AGENT_TOKEN, -token or agent.json",
              {{"status", refused->Status()}, {"server", server}});
    return;
  }
  log.Warn("cannot connect to the control server", {{"err", err}, {"server", server}});
}

int runConsoleOrHelper(const Flags& f, int nargs) {
  TokenServer ts = loadTokenServerFromConfig(f.server, f.token);
  if (ts.server.empty()) ts.server = kDefaultServer;
  if (ts.token.empty() && !f.helper) {
    DefaultLogger().Error("AGENT_TOKEN or -token required");
    return 1;
  }
  bool explicit_insecure = f.allow_insecure || netutil::AllowInsecureFromEnv();
  bool plain_ok = explicit_insecure || netutil::NeedsTLSSkipVerify(ts.server);
  if (Error err = netutil::ValidateServerURL(ts.server, plain_ok)) {
    DefaultLogger().Error("insecure server URL rejected", {{"err", err}});
    return 1;
  }
  routeCrashOutput(f.helper ? "agent-helper-crash.log" : "agent-crash.log", nargs);

  auto path = agentLogPath(f.helper ? "agent-helper.log" : "agent.log");
  std::shared_ptr<Writer> writer = StdoutWriter();
  Error log_err = MakeDirs(path.parent_path());
  if (!log_err) {
    if (auto file = OpenAppendFile(path, 0644)) {
      writer = CopyWriter(*file, StdoutWriter());
    } else {
      log_err = file.error();
    }
  }
  if (log_err) {
    std::string line =
        fmt::format("qel-agent2: no log file {}: {}; logging to standard output only\n",
                    path.string(), log_err.Message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  Logger log(writer);
  // Whatever logs through the default logger (the tray's prompts and notices) lands here too.
  SetDefaultLogger(log);
  if (netutil::SuggestAllowInsecure(ts.server)) {
    log.Warn(
        "using plain HTTP for a non-localhost server; migrate to HTTPS and remove "
        "-allow-insecure");
  }
  Context ctx = platform::SignalContext();
  // Static: tunnel tasks may still lower it while the program ends.
  static std::atomic<std::int32_t> tunnels{0};
  TimePoint sticky_reset = std::chrono::steady_clock::now();
  AgentEndpoint ep = resolveAgentEndpoint(ctx, log, ts.server, explicit_insecure, sticky_reset);

  EnsureUpdaterTaskAccess();
  if (f.helper) {
    log.Info("starting session helper");
    HelperDefaults d{.http_base = ep.http_base,
                     .ws_base = ep.ws_base,
                     .token = ts.token,
                     .rdp_addr = netJoin(f.rdp_host, f.rdp_port),
                     .allow_insecure = ep.insecure,
                     .active_tunnels = &tunnels};
    if (Error err = runHelper(ctx, log, d, ProgramHelperHosting())) {
      log.Error("helper exited", {{"err", err}});
      return 1;
    }
    endTasksBeforeExit(log, std::chrono::seconds(10));
    return 0;
  }
  startConsoleUpdates(ctx, log,
                      {.http_base = ep.http_base,
                       .channel = f.update_channel,
                       .token = ts.token,
                       .allow_insecure = ep.insecure});
  for (;;) {
    AgentArgs a;
    a.http_base = ep.http_base;
    a.ws_base = ep.ws_base;
    a.token = ts.token;
    a.rdp_addr = netJoin(f.rdp_host, f.rdp_port);
    a.hostname = platform::ComputerName();
    a.update_channel = f.update_channel;
    a.active_tunnels = &tunnels;
    a.allow_insecure = ep.insecure;
    a.screen_host = NewScreenTunnel;
    bool connected = false;
    a.on_ready = [&connected] { connected = true; };
    if (Error err = runAgent(ctx, log, a)) logControlEnd(log, err, connected, ep.http_base);
    if (ctx.WaitFor(std::chrono::seconds(3))) break;
    ep = resolveAgentEndpoint(ctx, log, ts.server, explicit_insecure, sticky_reset);
  }
  // Tasks end with the context: every wait of theirs is cut short by it. Should one still run
  // after this time, the program ends without destroying what that task uses.
  endTasksBeforeExit(log, std::chrono::seconds(10));
  return 0;
}

}  // namespace

TokenServer loadTokenServerFromConfig(std::string flag_server, std::string flag_token) {
  auto cfg = config::LoadAgent();
  if (!cfg) {
    // A file that is there but does not parse (truncated, zeroed, empty) is said, with its path.
    if (!Is(cfg.error(), ErrNotExist)) {
      DefaultLogger().Warn("agent.json could not be read", {{"err", cfg.error()}});
    }
    return {std::move(flag_server), std::move(flag_token)};
  }
  if (flag_token.empty()) flag_token = cfg->token;
  if (flag_server.empty() || flag_server == kDefaultServer) {
    if (!cfg->active_url.empty()) {
      flag_server = cfg->active_url;
    } else if (!cfg->server.empty()) {
      flag_server = cfg->server;
    }
  }
  return {std::move(flag_server), std::move(flag_token)};
}

std::string versionJSON() {
  autoupdate::LocalVersions lv = autoupdate::CollectLocalVersions();
  std::string features =
      "host_invite_notify,host_consent,support_view,tray_ui_queue,consent_http,check_updates,"
      "broker_service,host_sessions";
  if (product::IsV2()) features += ",screen_h264,gateway2";
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["agent"] = lv.AgentVersion;
  o["features"] = features;
  o["gateway"] = lv.GatewayVersion;
  o["log"] = (product::ConfigDir() / "agent.log").string();
  o["updater"] = lv.UpdaterVersion;
  return DumpJson(o);
}

int Main(const std::vector<std::string>& argv) {
  product::UseV2();
  moleip::LoadTables();
  if (platform::StartedByServiceManager()) {
    return runWindowsServiceMode(true, false, static_cast<int>(argv.size()) - 1);
  }
  // The platform's clipboard holder (this program started again by a clipboard placement) is no
  // mode of the program's own: it is recognised before the flags and keeps out of the usage.
  if (argv.size() == 2 && platform::IsHoldPlacedClipboardCall(argv[1])) {
    return platform::HoldPlacedClipboard();
  }
  Flags f;
  // The usage names the program as it was called, without the folder it was started from.
  FlagSet fs(argv.empty() ? "qel-agent2" : std::filesystem::path(argv[0]).filename().string());
  defineFlags(fs, f);
  fs.SetEpilogue(
      "Environment:\n"
      "  AGENT_TOKEN\n"
      "    \tthe device's agent token, when -token is not given\n"
      "  QEL_PLATFORM_ROOT\n"
      "    \tthe folder under which this computer's Windows folders lie (default\n"
      "    \t$XDG_DATA_HOME/qel-platform, else ~/.local/share/qel-platform)\n"
      "  DISPLAY\n"
      "    \tthe X display the console agent and the one-shot window show and serve\n");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (Error err = fs.Parse(args)) return FlagSet::ExitCode(err);
  if (f.token.empty()) f.token = platform::Getenv("AGENT_TOKEN").value_or("");
  const int nargs = static_cast<int>(args.size());

  if (f.self_test) return 0;
  if (!f.place_clipboard.empty()) return ProgramClipboardModes().place(f.place_clipboard) ? 1 : 0;
  if (f.clipboard_watch) {
    ProgramClipboardModes().watch(platform::SignalContext());
    return 0;
  }
  if (f.frame_mirror) {
    // The mirror's own result is not looked at: the mode always exits 0.
    (void)screen::RunMirror(platform::SignalContext());
    return 0;
  }
  if (f.screen_helper) return runScreenHelperMode(nargs, ProgramHelperHosting());
  if (f.version) {
    std::string line = versionJSON() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // The screen host, which brings the encoder, is the program's: the runtime's libraries get it
  // from here.
  const bool oneshot_window = f.oneshot || oneshotExeName(argv);
  if (f.oneshot_headless || oneshot_window) {
    // SIGINT and SIGTERM close the access as the window's close or the end of input does.
    const OneshotRun oneshot_run{.screen_host = NewScreenTunnel, .stop = platform::SignalContext()};
    if (f.oneshot_headless) return runOneshotHeadless(f.server, f.allow_insecure, oneshot_run);
    return runOneshot(*platform::qt::NewWindowSystem(), f.server, f.allow_insecure, oneshot_run);
  }
  if (f.service) return runWindowsServiceMode(false, true, nargs);
  return runConsoleOrHelper(f, nargs);
}

}  // namespace qel::agent2
