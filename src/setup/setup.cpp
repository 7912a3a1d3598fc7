#include "setup/setup.h"

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/strings.h"
#include "desktop/config/agent.h"

namespace qel::setup {

std::string LocalDeviceID() {
  auto text = ReadFileLimited(config::AgentConfigFile(), 1 << 20);
  if (!text) return {};
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("device_id");
  if (it == j->end() || !it->is_string()) return {};
  return std::string(TrimSpaceASCII(it->get<std::string>()));
}

}  // namespace qel::setup
