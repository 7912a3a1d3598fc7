// The UI runner's start-up before any window: its command line, the hand-over to a staged UI
// update, and finding or starting the engine on its loopback port. Everything here runs on the
// main thread and blocks it (bounded waits only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/process.h"

namespace qel::ui {

inline constexpr std::uint16_t kEnginePort = 47321;
// The engine's name; its file beside the runner is platform::ProgramFile of it.
inline constexpr std::string_view kEngineFile = "qel-client-engine.exe";
inline constexpr std::string_view kSkipUiApply = "--skip-ui-apply";
inline constexpr std::string_view kScreenViewerFlag = "--screen-viewer=";
// The 68 bytes of the liveness request.
inline constexpr std::string_view kLivenessRequest =
    "GET /v1/dovrin/seat HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct RunnerArgs {
  std::vector<std::string> args;  // everything after the program name, handed to the UI whole
  bool screen_viewer = false;     // "--screen-viewer=" with at least one character after "="
  bool skip_ui_apply = false;     // exactly "--skip-ui-apply"
  bool help = false;              // "-h", "-help", "--help" or "/?": print kUsage, start nothing
};
// What -h prints.
inline constexpr std::string_view kUsage =
    "Usage: qel_ui [--skip-ui-apply] [--screen-viewer=URL] [UI arguments...]\n"
    "Opens the QEL operator window: hands over to a staged UI update, reuses or starts the\n"
    "engine qel-client-engine beside it, then runs the UI data/app.so.\n"
    "  --skip-ui-apply      do not hand over to a staged UI update\n"
    "  --screen-viewer=URL  the support window of one local viewer\n"
    "  -h, --help           print this text and exit\n";
// What the runner prints, before it starts anything, when there is no desktop to show on.
inline constexpr std::string_view kNoDesktop =
    "qel_ui: no display to open the window on (DISPLAY is not set); start it from a desktop "
    "session\n";
RunnerArgs ParseRunnerArgs(std::vector<std::string> args);
// "QEL Screen" in screen-viewer mode, else "qel_ui".
std::string WindowTitle(const RunnerArgs& a);

// ---- the staged UI update

// The staged engine's command line: QuoteArg of the staged engine, --apply-ui-client= and
// QuoteArg of the runner's folder, --wait-pid= and the pid, --, then QuoteArg of each argument.
std::string HandOverCommandLine(const std::filesystem::path& staged_engine,
                                const std::filesystem::path& runner_dir, std::uint32_t pid,
                                const std::vector<std::string>& args);

// The staged engine when an update waits: the markers (ready, next/qel-client-engine.exe) are
// there, the stage's manifest is signed by the release key, its package matches the manifest,
// and the staged engine is the package's own. nullopt when no update waits; an error when a
// stage is there but fails a check (it is then left alone).
Result<std::optional<std::filesystem::path>> VerifiedStagedEngine();

// Starts the verified staged engine with the hand-over command line (outside any job, so it
// outlives the runner); true when it started and the runner is to exit. A failing stage or
// start is logged and gives false.
bool LaunchStagedUiUpdate(const std::filesystem::path& self, const std::vector<std::string>& args,
                          const Logger& log);

// ---- the engine

struct EngineOptions {
  std::uint16_t port = kEnginePort;
  std::filesystem::path engine;  // the engine program beside the runner
  Duration probe_wait = std::chrono::milliseconds(200);
  Duration liveness_timeout = std::chrono::milliseconds(800);
  Duration stale_wait = std::chrono::milliseconds(3000);
  Duration poll_gap = std::chrono::milliseconds(50);
  int stale_polls = 40;
  int start_polls = 80;
};

// The engine program beside the runner's own file: its folder and the engine's file name.
std::filesystem::path EngineExePath(const std::filesystem::path& self);

// Whether something accepts TCP connections on 127.0.0.1:port within wait.
bool IsEnginePortOpen(std::uint16_t port, Duration wait);
// Whether a reply to the liveness request comes from a live engine: at least one byte, "HTTP/"
// in it and no " 404 ".
bool IsLiveReply(std::string_view reply);
// Sends the liveness request and reads one reply of at most 255 bytes.
bool ProbeLiveEngine(std::uint16_t port, Duration timeout);
// Whether a program file is the engine (its name, without regard to case).
bool IsEngineProgram(const std::filesystem::path& exe);

enum class EngineState {
  kRunning,  // a live engine of this user was found, or the runner started one
  kForeign,  // the port is held by another user's process or another program: not talked to
  kFailed,   // no engine could be started
};

struct EngineStart {
  EngineState state = EngineState::kFailed;
  platform::ProcessPtr started;  // the engine this runner started; it ends with the runner
};

EngineStart EnsureEngine(const EngineOptions& o, const Logger& log);

// The Russian text for the operator when the engine cannot be used, empty for kRunning.
std::string EngineProblemText(EngineState s, std::uint16_t port);

}  // namespace qel::ui
