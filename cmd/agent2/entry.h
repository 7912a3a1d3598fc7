// The program's entry: flags, the choice of one mode, the token and server, logs and the crash
// log, and the console agent's reconnect loop.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "base/context.h"
#include "base/io.h"

namespace qel::agent2 {

// The whole program; the result is the exit code.
int Main(const std::vector<std::string>& argv);

// The frame-mirror mode, run until the context ends (on an interrupt or termination). The
// program installs it, as it brings the screen capture with it; until then the mode is not
// available.
using FrameMirrorFunc = std::function<void(const Context& ctx)>;
void SetFrameMirror(FrameMirrorFunc fn);

// The clipboard modes of the session user, installed by the program like the frame mirror:
// the watcher prints the clipboard's changes until the context ends or its output closes; the
// placer puts the files listed in a file on the clipboard (exit code 0, else 1).
struct ClipboardModes {
  std::function<void(const Context& ctx)> watch;
  std::function<Error(const std::string& list_file)> place;
};
void SetClipboardModes(ClipboardModes modes);

struct TokenServer {
  std::string server;
  std::string token;
};
// The token and server completed from agent.json.
TokenServer loadTokenServerFromConfig(std::string flag_server, std::string flag_token);

// The -version JSON line (without the newline).
std::string versionJSON();

}  // namespace qel::agent2
