#include "setup/firewall.h"

#include "base/context.h"
#include "base/strings.h"
#include "platform/commands.h"
#include "platform/programfiles.h"

namespace qel::setup {

namespace {

// The last element of a path written with either separator.
std::string_view fileName(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string directUDPRuleName(std::string_view program_path) {
  std::string name = ToLowerASCII(fileName(program_path));
  if (name.find("gateway") != std::string::npos || name == platform::kRunnerProgram ||
      name == platform::ProgramFile(platform::kRunnerProgram))
    return "QEL-Direct-UDP-Gateway";
  return "QEL-Direct-UDP-Agent";
}

Result<std::string> runNetshOutput(const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = "netsh";
  cmd.args = args;
  cmd.hidden = true;
  auto res = platform::RunCommand(Context::Background(), cmd);
  std::string out(TrimSpaceASCII(res.output));
  if (res.ok()) return out;
  if (out.empty()) return Unexpected(res.err);
  return Unexpected(Error(res.err.Message() + ": " + out, res.err));
}

Error runNetsh(const std::vector<std::string>& args) {
  auto r = runNetshOutput(args);
  return r ? Error() : r.error();
}

bool directUDPRuleMatches(std::string_view rule_name, std::string_view abs_path) {
  auto out =
      runNetshOutput({"advfirewall", "firewall", "show", "rule", "name=" + std::string(rule_name)});
  if (!out) return false;
  return ToLowerASCII(*out).find(ToLowerASCII(abs_path)) != std::string::npos;
}

Error AllowDirectUDP(std::string_view program_path) {
  std::string_view trimmed = TrimSpaceASCII(program_path);
  if (trimmed.empty()) return {};
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  if (ec) return Errorf("abs {}: {}", trimmed, ec.message());
  std::string path = abs.string();
  std::string rule = directUDPRuleName(path);
  if (directUDPRuleMatches(rule, path)) return {};
  (void)runNetsh({"advfirewall", "firewall", "delete", "rule", "name=" + rule});
  return runNetsh({"advfirewall", "firewall", "add", "rule", "name=" + rule, "dir=in",
                   "action=allow", "protocol=UDP", "program=" + path, "profile=any", "enable=yes"});
}

void RemoveDirectUDP(std::string_view program_path) {
  std::string_view trimmed = TrimSpaceASCII(program_path);
  if (trimmed.empty()) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  std::string path = ec ? std::string(trimmed) : abs.string();
  (void)runNetsh({"advfirewall", "firewall", "delete", "rule", "name=" + directUDPRuleName(path)});
}

}  // namespace qel::setup
