// The inbound UDP firewall rule per program that lets the direct UDP path reach the agent and the
// operator's UI program, made with the platform's firewall tool (netsh advfirewall).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::setup {

// Makes sure the program's rule exists and names this path (the path made absolute): a rule of
// the program's name that names another program is replaced, a correct one left as it is. An
// empty path does nothing.
Error AllowDirectUDP(std::string_view program_path);

// Deletes the rule of the program's name (the path made absolute when it can be); no result.
void RemoveDirectUDP(std::string_view program_path);

// "QEL-Direct-UDP-Gateway" for a program whose lower-cased file name contains "gateway" or is
// "qel_ui.exe", else "QEL-Direct-UDP-Agent".
std::string directUDPRuleName(std::string_view program_path);
// Whether the listing of the rule by name succeeds and mentions the absolute program path
// (compared lower-cased).
bool directUDPRuleMatches(std::string_view rule_name, std::string_view abs_path);

// Runs netsh with the arguments: its trimmed output, or the process error ("%w: %s" with the
// trimmed output when there is any).
Result<std::string> runNetshOutput(const std::vector<std::string>& args);
Error runNetsh(const std::vector<std::string>& args);

}  // namespace qel::setup
