#include "controlserver/records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace qel::controlserver {

namespace {

using ojson = nlohmann::ordered_json;

enum class Kind { kText, kOptFlag, kFlag, kInt64, kUint32, kOptTime, kTextList, kSessions, kSHA };

struct KeyDef {
  const char* key;
  Kind kind;
};

// The record's keys in the order the agent writes them.
constexpr KeyDef kKeys[] = {
    {"type", Kind::kText},
    {"rdp_ready", Kind::kOptFlag},
    {"session_id", Kind::kText},
    {"mode", Kind::kText},
    {"error", Kind::kText},
    {"request_id", Kind::kText},
    {"agent_version", Kind::kText},
    {"gateway_version", Kind::kText},
    {"updater_version", Kind::kText},
    {"agent_sha256", Kind::kSHA},
    {"gateway_sha256", Kind::kSHA},
    {"updater_sha256", Kind::kSHA},
    {"update_state", Kind::kText},
    {"update_message", Kind::kText},
    {"update_build", Kind::kText},
    {"update_version", Kind::kText},
    {"update_updated_at", Kind::kOptTime},
    {"session_state", Kind::kText},
    {"desktop", Kind::kText},
    {"host_sessions", Kind::kSessions},
    {"host_session_id", Kind::kUint32},
    {"file_transfer", Kind::kText},
    {"max_file_bytes", Kind::kInt64},
    {"allowed_extensions", Kind::kText},
    {"requester_email", Kind::kText},
    {"is_guest", Kind::kFlag},
    {"is_support", Kind::kFlag},
    {"accepted", Kind::kOptFlag},
    {"quiet_mode", Kind::kOptFlag},
    {"invite_id", Kind::kText},
    {"invite_code", Kind::kText},
    {"comment", Kind::kText},
    {"device_name", Kind::kText},
    {"host_device_name", Kind::kText},
    {"viewer_token", Kind::kText},
    {"peer_capable", Kind::kOptFlag},
    {"peer_relay_capable", Kind::kOptFlag},
    {"peer_relay_wrap", Kind::kOptFlag},
    {"peer_enabled", Kind::kFlag},
    {"peer_relay", Kind::kFlag},
    {"peer_relay_wrap_on", Kind::kFlag},
    {"peer_key", Kind::kText},
    {"peer_stun", Kind::kText},
    {"peer_lan", Kind::kTextList},
    {"peer_udp", Kind::kText},
    {"peer_path", Kind::kText},
    {"kind", Kind::kText},
    {"integration_enabled", Kind::kOptFlag},
    {"base_url", Kind::kText},
    {"url", Kind::kText},
    {"http_method", Kind::kText},
    {"http_body", Kind::kText},
    {"http_status", Kind::kInt64},
    {"authorization", Kind::kText},
};

struct KindRule {
  std::set<std::string> allowed;   // besides "type"
  std::set<std::string> required;  // must be present
};

// The kinds an agent writes, with the keys each may and must carry.
const std::map<std::string, KindRule>& Rules() {
  static const std::map<std::string, KindRule> rules = {
      {"agent_status",
       {{"rdp_ready", "session_state", "desktop", "host_sessions", "peer_capable",
         "peer_relay_capable", "peer_relay_wrap", "agent_version", "gateway_version",
         "updater_version", "agent_sha256", "gateway_sha256", "updater_sha256", "update_state",
         "update_message", "update_build", "update_version", "update_updated_at"},
        {"rdp_ready", "peer_capable", "peer_relay_capable", "peer_relay_wrap"}}},
      {"host_invite_response", {{"invite_id", "accepted"}, {"invite_id", "accepted"}}},
      {"host_consent_response", {{"session_id", "accepted"}, {"session_id", "accepted"}}},
      {"support_view_response",
       {{"session_id", "accepted", "comment"}, {"session_id", "accepted"}}},
      {"integration_result", {{"request_id", "kind", "error", "http_status", "http_body"}, {}}},
  };
  return rules;
}

const std::set<std::string> kSessionStates = {"ready", "secure_desktop", "secure_desktop_blocked",
                                              "helper_down", "no_session"};

bool IsLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An RFC 3339 time in UTC ("Z") whose fraction, when present, has no trailing zero.
bool IsUTCTime(const std::string& s) {
  if (!ParseRFC3339(s) || s.empty() || s.back() != 'Z') return false;
  if (s.find('.') == std::string::npos) return true;
  return s.size() >= 2 && s[s.size() - 2] != '0';
}

bool IsInteger(const ojson& v) {
  return v.is_number_integer() || v.is_number_unsigned();
}

void CheckSessionRecord(const ojson& rec, std::size_t i, std::vector<std::string>& out) {
  auto bad = [&](std::string what) {
    out.push_back(fmt::format("host_sessions[{}]: {}", i, what));
  };
  if (!rec.is_object()) return bad("not an object");
  static const char* kOrder[] = {"id", "user", "state", "station", "is_console", "helper_ready"};
  int last = -1;
  for (const auto& [key, v] : rec.items()) {
    int pos = -1;
    for (int k = 0; k < 6; ++k) {
      if (key == kOrder[k]) pos = k;
    }
    if (pos < 0) {
      bad(fmt::format("unknown key \"{}\"", key));
      continue;
    }
    if (pos < last) bad(fmt::format("key \"{}\" out of order", key));
    last = std::max(last, pos);
    if (pos == 0) {
      if (!IsInteger(v) || (v.is_number_integer() && v.get<std::int64_t>() < 0) ||
          v.get<std::uint64_t>() > 0xFFFFFFFFu) {
        bad("\"id\" is no 32-bit unsigned number");
      } else if (v.get<std::uint64_t>() == 0) {
        bad("session 0 is listed");
      }
    } else if (pos <= 3) {
      if (!v.is_string()) {
        bad(fmt::format("\"{}\" is no text", key));
      } else if (v.get<std::string>().empty()) {
        bad(fmt::format("\"{}\" written though empty", key));
      } else if (pos == 2 && v != "active" && v != "connected" && v != "disconnected") {
        bad(fmt::format("\"state\" {} is no session state", v.dump()));
      }
    } else if (!v.is_boolean()) {
      bad(fmt::format("\"{}\" is no flag", key));
    } else if (!v.get<bool>()) {
      bad(fmt::format("\"{}\" written though false", key));
    }
  }
  if (!rec.contains("id")) bad("no \"id\"");
}

void CheckValue(const KeyDef& def, const ojson& v, std::vector<std::string>& out) {
  std::string key = def.key;
  auto bad = [&](std::string what) { out.push_back(fmt::format("\"{}\" {}", key, what)); };
  if (v.is_null()) return bad("written as null");
  switch (def.kind) {
    case Kind::kText:
    case Kind::kSHA:
      if (!v.is_string()) return bad("is no text");
      if (v.get<std::string>().empty()) return bad("written though empty");
      if (def.kind == Kind::kSHA && !IsLowerHex64(v.get<std::string>())) {
        return bad("is no lower-case SHA-256");
      }
      if (key == "session_state" && !kSessionStates.contains(v.get<std::string>())) {
        return bad(fmt::format("{} is no session state", v.dump()));
      }
      return;
    case Kind::kOptFlag:
      if (!v.is_boolean()) return bad("is no flag");
      return;
    case Kind::kFlag:
      if (!v.is_boolean()) return bad("is no flag");
      if (!v.get<bool>()) return bad("written though false");
      return;
    case Kind::kInt64:
      if (!IsInteger(v) || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
        return bad("is no 64-bit integer");
      }
      if (v.get<std::int64_t>() == 0) return bad("written though 0");
      return;
    case Kind::kUint32:
      if (!IsInteger(v) || (v.is_number_integer() && v.get<std::int64_t>() < 0) ||
          v.get<std::uint64_t>() > 0xFFFFFFFFu) {
        return bad("is no 32-bit unsigned number");
      }
      if (v.get<std::uint64_t>() == 0) return bad("written though 0");
      return;
    case Kind::kOptTime:
      if (!v.is_string() || !IsUTCTime(v.get<std::string>())) {
        return bad("is no RFC 3339 UTC time with trimmed fraction");
      }
      return;
    case Kind::kTextList:
      if (!v.is_array()) return bad("is no list");
      if (v.empty()) return bad("written though empty");
      for (const auto& e : v) {
        if (!e.is_string()) return bad("holds a value that is no text");
      }
      return;
    case Kind::kSessions:
      if (!v.is_array()) return bad("is no list");
      if (v.empty()) return bad("written though empty");
      for (std::size_t i = 0; i < v.size(); ++i) CheckSessionRecord(v[i], i, out);
      return;
  }
}

}  // namespace

std::vector<std::string> CheckAgentRecord(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = ParseOrderedJson(text);
  if (!parsed) return {"not JSON: " + parsed.error().Message()};
  const ojson& rec = *parsed;
  if (!rec.is_object()) return {"not a JSON object"};
  auto type_it = rec.find("type");
  if (type_it == rec.end() || !type_it->is_string()) return {"no text \"type\""};
  std::string type = type_it->get<std::string>();
  auto rule = Rules().find(type);
  if (rule == Rules().end()) return {fmt::format("\"type\" {} is no kind an agent writes", type)};
  if (rec.begin().key() != "type") out.push_back("\"type\" is not the first key");
  int last = -1;
  for (const auto& [key, v] : rec.items()) {
    int pos = -1;
    for (int k = 0; k < static_cast<int>(std::size(kKeys)); ++k) {
      if (key == kKeys[k].key) pos = k;
    }
    if (pos < 0) {
      out.push_back(fmt::format("unknown key \"{}\"", key));
      continue;
    }
    if (pos < last) out.push_back(fmt::format("key \"{}\" out of order", key));
    last = std::max(last, pos);
    if (pos == 0) continue;
    if (!rule->second.allowed.contains(key)) {
      out.push_back(fmt::format("key \"{}\" does not belong in {}", key, type));
      continue;
    }
    CheckValue(kKeys[pos], v, out);
  }
  for (const auto& key : rule->second.required) {
    if (!rec.contains(key)) out.push_back(fmt::format("{} without \"{}\"", type, key));
  }
  if (type == "agent_status") {
    for (const char* key : {"peer_capable", "peer_relay_capable", "peer_relay_wrap"}) {
      if (rec.contains(key) && rec[key] != true) {
        out.push_back(fmt::format("agent_status with \"{}\" not true", key));
      }
    }
  }
  if (type == "integration_result") {
    bool err = rec.contains("error"), status = rec.contains("http_status");
    if (err == status) {
      out.push_back("integration_result needs exactly one of \"error\" and \"http_status\"");
    }
    if (err && rec.contains("http_body")) {
      out.push_back("integration_result with \"http_body\" beside \"error\"");
    }
  }
  return out;
}

bool ValidIPPort(std::string_view text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  }
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  int n = std::stoi(port);
  return n >= 1 && n <= 65535 && !(port.size() > 1 && port[0] == '0');
}

namespace {

bool unescape(std::string_view in, std::string& out, bool plus_is_space) {
  out.clear();
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plus_is_space) {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

std::string trimBlank(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string MediaType(std::string_view value) {
  return ToLowerASCII(trimBlank(value.substr(0, value.find(';'))));
}

bool QueryUnescape(std::string_view in, std::string& out) {
  return unescape(in, out, true);
}

bool PathUnescape(std::string_view in, std::string& out) {
  return unescape(in, out, false);
}

std::string CheckJSONBody(std::string_view content_type, std::string_view body,
                          const std::vector<FieldRule>& rules, nlohmann::json& out, int& status) {
  status = 415;
  if (MediaType(content_type) != "application/json") return "Content-Type must be application/json";
  status = 400;
  auto parsed = ParseJson(body);
  if (!parsed) return "invalid JSON body: " + parsed.error().Message();
  if (!parsed->is_object()) return "body is not a JSON object";
  for (const auto& [key, v] : parsed->items()) {
    bool known =
        std::any_of(rules.begin(), rules.end(), [&](const FieldRule& r) { return key == r.name; });
    if (!known) return fmt::format("unknown key \"{}\"", key);
  }
  for (const auto& r : rules) {
    auto it = parsed->find(r.name);
    if (it == parsed->end()) {
      if (r.required) return fmt::format("missing \"{}\"", r.name);
      continue;
    }
    switch (r.type) {
      case FieldRule::kText:
        if (!it->is_string()) return fmt::format("\"{}\" must be a string", r.name);
        if (r.non_empty && trimBlank(it->get<std::string>()).empty()) {
          return fmt::format("\"{}\" must not be empty", r.name);
        }
        break;
      case FieldRule::kBool:
        if (!it->is_boolean()) return fmt::format("\"{}\" must be a boolean", r.name);
        break;
      case FieldRule::kTextListOrNull:
        if (it->is_null()) break;
        if (!it->is_array()) return fmt::format("\"{}\" must be a list or null", r.name);
        for (const auto& e : *it) {
          if (!e.is_string()) return fmt::format("\"{}\" must hold strings", r.name);
        }
        break;
      case FieldRule::kUint32:
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffu ||
            (r.non_empty && it->get<std::uint64_t>() == 0)) {
          return fmt::format("\"{}\" must be a 32-bit unsigned number", r.name);
        }
        break;
    }
  }
  out = std::move(*parsed);
  return {};
}

bool QueryValue(std::string_view raw_query, std::string_view key, std::string& out) {
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view part = raw_query.substr(start, end - start);
    std::size_t eq = part.find('=');
    std::string name;
    if (QueryUnescape(part.substr(0, eq), name) && name == key) {
      return QueryUnescape(eq == std::string_view::npos ? "" : part.substr(eq + 1), out);
    }
    start = end + 1;
  }
  return false;
}

std::string CheckJSONBody(const fixtures::ServerRequest& req, const std::vector<FieldRule>& rules,
                          nlohmann::json& out, int& status) {
  return CheckJSONBody(req.header.Get("Content-Type"), req.body, rules, out, status);
}

fixtures::ServerResponse JSONReply(int status, const nlohmann::json& body) {
  fixtures::ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = DumpJson(body) + "\n";
  return r;
}

}  // namespace qel::controlserver
