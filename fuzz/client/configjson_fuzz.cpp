// Reading agent.json and client.json (the first input byte picks which; the rest is the file).
// A file that reads gives a record that writes and reads back as the same record; agent.json
// written over the old file keeps every key the record does not model, and writing again
// changes nothing.
#include <array>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/config/agent.h"
#include "desktop/config/client.h"
#include "util/fuzzconn.h"

namespace config = qel::config;
using qel::fuzz::Check;

namespace {

bool modeled(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kKeys = {
      "server", "servers", "token", "device_id", "org_name", "org_code", "active_url"};
  for (auto k : kKeys) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; i++) {
      same = k[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
    if (same) return true;
  }
  return false;
}

void agentFile(std::string_view text) {
  auto cfg = config::DecodeAgent(text);
  if (!cfg) return;
  std::string once = config::EncodeAgent(*cfg, text);
  auto back = config::DecodeAgent(once);
  Check(back.has_value(), "agent.json as written reads");
  Check(*back == *cfg, "agent.json reads back as the record written");
  Check(config::EncodeAgent(*back, once) == once, "agent.json written again is the same");
  auto old = nlohmann::ordered_json::parse(text, nullptr, false);
  auto now = nlohmann::ordered_json::parse(once, nullptr, false);
  Check(now.is_object(), "agent.json is written as an object");
  if (old.is_object()) {
    for (const auto& [key, value] : old.items()) {
      if (!modeled(key)) Check(now.contains(key), "agent.json keeps keys it does not model");
    }
  }
}

void clientFile(std::string_view text) {
  auto cfg = config::DecodeClient(text);
  if (!cfg) return;
  std::string once = config::EncodeClient(*cfg);
  auto back = config::DecodeClient(once);
  Check(back.has_value(), "client.json as written reads");
  Check(*back == *cfg, "client.json reads back as the record written");
  Check(config::EncodeClient(*back) == once, "client.json written again is the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  bool client = (in.Byte() & 1) != 0;
  std::string_view text = in.Rest();
  if (client) {
    clientFile(text);
  } else {
    agentFile(text);
  }
  return 0;
}
