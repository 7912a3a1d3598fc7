#include "client-engine/entry.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/flags.h"
#include "base/io.h"
#include "base/log.h"
#include "base/net.h"
#include "clientengine/agent_install.h"
#include "clientengine/engine.h"
#include "clientengine/routes.h"
#include "clientengine/screens.h"
#include "clientupdate/uiapply.h"
#include "clientupdate/uiupdate.h"
#include "httpserver/server.h"
#include "moleip/moleip.h"
#include "platform/procenv.h"
#include "platform/shm.h"
#include "product/build.h"
#include "setup/install.h"
#include "setup/service.h"

namespace qel::enginemain {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:47321";

}  // namespace

Error CheckListen(std::string_view addr) {
  const Error refused("listen must be 127.0.0.1 or localhost");
  auto hp = SplitHostPort(addr);
  if (!hp) return refused;
  std::string host = hp->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return refused;
  return {};
}

bool EngineAnswers(std::string_view addr) {
  // The runner's liveness probe: an HTTP answer other than 404 to GET /v1/dovrin/seat.
  auto c = DialTCP(Context(), addr, std::chrono::seconds(2));
  if (!c) return false;
  (void)(*c)->SetDeadline(RealClock().Now() + std::chrono::seconds(2));
  if (WriteString(**c,
                  "GET /v1/dovrin/seat HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: "
                  "close\r\n\r\n")) {
    return false;
  }
  std::string got;
  std::uint8_t buf[255];
  while (got.size() < sizeof(buf)) {
    auto n = (*c)->Read(std::span(buf, sizeof(buf) - got.size()));
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (void)(*c)->Close();
  return got.find("HTTP/") != std::string::npos && got.find(" 404 ") == std::string::npos;
}

int Main(const std::vector<std::string>& argv) {
  return Main(argv, clientupdate::DefaultApplyEnv());
}

int Main(const std::vector<std::string>& argv, const clientupdate::ApplyEnv& apply_env) {
  moleip::LoadTables();
  std::vector<std::string> args = argv.empty() ? argv : std::vector(argv.begin() + 1, argv.end());
  // The staged engine's apply mode comes first: it works with the default product line.
  if (auto apply = clientupdate::ParseUiApply(args); apply.apply && !apply.launch_dir.empty()) {
    if (Error e = clientupdate::ApplyUiClient(apply.launch_dir, apply.pid, apply.pass, apply_env)) {
      LogPrint(e.Message());
      return 1;
    }
    return 0;
  }
  setup::SetUiClientInstaller(
      [](Duration limit, const std::string& server, const std::filesystem::path& target) {
        auto [ctx, cancel] = WithTimeout(Context(), limit);
        Error e = clientupdate::InstallUiClient(ctx, server, target);
        cancel();
        return e;
      });
  setup::AdoptInstalledProductLine();
  if (auto job = clientengine::InstallAgentArg(args)) return clientengine::RunInstallAgent(*job);
  if (auto res = clientengine::UninstallAgentArg(args)) {
    return clientengine::RunUninstallAgent(*res);
  }
  if (auto job = clientengine::ElevatedPendingInstall()) return clientengine::RunInstallAgent(*job);

  FlagSet flags("qel-client-engine");
  std::string* listen = flags.String("listen", kDefaultListen, "loopback address for the UI");
  bool* version = flags.Bool("version", false, "print the engine's release and exit");
  if (Error e = flags.Parse(args)) return FlagSet::ExitCode(e);
  if (*version) {
    std::string line = std::string(product::ReleaseVersion()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (Error e = CheckListen(*listen)) {
    LogPrint(e.Message());
    return 1;
  }

  std::string commit = product::BuildCommit();
  auto ln = ListenTCP(*listen);
  if (!ln) {
    if (EngineAnswers(*listen)) {
      LogPrintf("another engine already serves http://{}: {}", *listen, ln.error().Message());
    } else {
      LogPrint(ln.error().Message());
    }
    return 1;
  }
  // Said once the address is ours.
  LogPrintf("qel client engine on http://{} (release {}{})", *listen, product::ReleaseVersion(),
            commit.empty() ? "" : ", commit " + commit);
  // Shared sections that an engine of this root left behind when it was killed go now, not at
  // the first session of this one.
  platform::RemoveSharedObjectsOfEndedProcesses();
  std::unique_ptr<Listener> listener = std::move(*ln);
  // The engine lives as long as the process (handlers may still use it after Serve returns); it
  // is made once the address is ours, so that a refused start leaves nothing behind.
  static clientengine::Engine* engine = nullptr;
  engine = new clientengine::Engine();
  httpserver::Server server(clientengine::NewHandler(*engine), clientengine::ServerOptions());
  // An interrupt or termination stops the accepting; the sessions then end as DELETE ends them
  // (on the control server too) and this process's shared sections go before it exits.
  std::atomic<bool> stopping{false};
  ScopedAfterFunc onSignal(platform::SignalContext(), [&] {
    stopping = true;
    (void)listener->Close();
  });
  Error e = server.Serve(*listener);
  if (stopping) {
    LogPrint("stop signal: closing the sessions");
    clientengine::CloseAllScreens(*engine);
    platform::RemoveCreatedSharedObjects();
    LogPrint("engine stopped");
    std::fflush(nullptr);
    // Requests still in their handlers (an open waiting for its first frame) are not waited for.
    std::_Exit(0);
  }
  LogPrint(e ? e.Message() : "server stopped");
  return 1;
}

}  // namespace qel::enginemain
