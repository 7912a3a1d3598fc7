// The agent configuration file agent.json: its record, where it is looked for, and how it is
// read and saved.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::config {

// The content of agent.json, fields in file order.
struct AgentConfig {
  std::string server;                // configured control-server URL (always written)
  std::vector<std::string> servers;  // server URLs last learnt from the endpoint bundle
  std::string token;                 // the device's agent token (always written)
  std::string device_id;
  std::string org_name;
  std::string org_code;
  std::string active_url;  // the server URL that last worked
  bool operator==(const AgentConfig&) const = default;
};

// ConfigDir joined with "agent.json".
std::filesystem::path AgentConfigFile();
// ConfigDir.
std::filesystem::path AgentConfigDir();
// The files LoadAgent tries, in order: AgentConfigFile, %ProgramData%\QELGateway\agent.json,
// %AppData%\QELGateway\agent.json (when %AppData% is set); blank paths and paths equal (without
// regard to case) to an earlier one are left out.
std::vector<std::filesystem::path> AgentCandidateFiles();

// The first candidate whose token is not blank; else the first one that decoded; else the
// not-exist error (ErrNotExist). A candidate that does not decode ends the search with its
// error unless an earlier one decoded.
Result<AgentConfig> LoadAgent();

// Writes cfg to AgentConfigFile whole (temporary file, then rename), keeping the keys the file
// already holds that AgentConfig does not model. A process that may not replace the file logs
// why and returns an error wrapping ErrSaveNotAllowed without touching it.
Error SaveAgent(const AgentConfig& cfg);
extern const Error& ErrSaveNotAllowed;  // "config: agent.json is not writable by this process"

// The record in a file's text (keys matched without regard to case, unknown keys ignored).
Result<AgentConfig> DecodeAgent(std::string_view text);
// The file's text for cfg: two-space indentation, keys in field order, empty optional keys left
// out, then the keys of existing (an earlier file's text) that the record does not model.
std::string EncodeAgent(const AgentConfig& cfg, std::string_view existing = {});

}  // namespace qel::config
