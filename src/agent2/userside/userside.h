// The screen helper's work done as its session's user: commands run in the session (the print
// renderer, the clipboard placer), files put on the user's clipboard through the placer child,
// and the clipboard watcher child kept running for the helper's lifetime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agentsession/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"

namespace qel::agent2 {

// How long a command in the session may run.
inline constexpr Duration kUserCommandLimit = std::chrono::seconds(60);

// Runs the program in the session (the user's token, or a session process's) and waits for it:
// "код N" for a non-zero exit code, "растеризация не завершилась" when it ran past limit (it is
// then ended).
Error runCommandInSession(std::uint32_t session, const std::filesystem::path& exe,
                          const std::vector<std::string>& args, Duration limit = kUserCommandLimit,
                          const agentsession::Platform& p = agentsession::System());

// Puts the files on the session user's clipboard: writes their list as the user into a new
// "qel-clip-*.txt" in the temporary folder and runs this program with -place-clipboard on it.
// The list is removed on every failure (the placer removes it on success).
Error placeClipboardAsUser(std::uint32_t session, const std::vector<std::string>& paths,
                           const agentsession::Platform& p = agentsession::System());

struct ClipboardWatchOptions {
  agentsession::Platform platform = agentsession::System();
  // The watcher program (this one, started with -clipboard-watch).
  std::function<Result<std::filesystem::path>()> exe = platform::ExecutablePath;
  Duration restart = std::chrono::seconds(1);  // after a child ended
  Duration retry = std::chrono::seconds(2);    // after a failed start
};
// Keeps a watcher child running in the session until ctx ends, each of its output lines given
// to note (false for a malformed line, which ends that child). The result stops the running
// child.
std::function<void()> startClipboardWatch(const Context& ctx, const Logger& log,
                                          std::uint32_t session,
                                          std::function<bool(std::string_view line)> note,
                                          ClipboardWatchOptions o = {});

}  // namespace qel::agent2
