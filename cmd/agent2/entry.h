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

struct TokenServer {
  std::string server;
  std::string token;
};
// The token and server completed from agent.json.
TokenServer loadTokenServerFromConfig(std::string flag_server, std::string flag_token);

// The -version JSON line (without the newline).
std::string versionJSON();

}  // namespace qel::agent2
