// The shapes the server expects of what agents send: the control-channel record in each kind the
// agent writes, checked key by key (order, types, omitted empties), and the small checks of
// addresses and ids that the routes share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "fixtures/http_server.h"

namespace qel::controlserver {

// Everything wrong with one control message that an agent wrote (empty when it is well formed).
std::vector<std::string> CheckAgentRecord(std::string_view text);

// "a.b.c.d:port" (IPv4 dotted form, port 1..65535) or "[v6]:port".
bool ValidIPPort(std::string_view text);

// Decodes a query component: "%XX" escapes and "+" for a blank; false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);
// The media type of a Content-Type value, lower-cased, without parameters.
std::string MediaType(std::string_view value);
// Decodes one path segment: "%XX" escapes ("+" stays itself); false on a bad escape.
bool PathUnescape(std::string_view in, std::string& out);
// The value of key in a raw query ("a=1&b=2"), decoded; false when absent or badly escaped.
bool QueryValue(std::string_view raw_query, std::string_view key, std::string& out);

// A JSON answer ("application/json", the body and a line feed).
fixtures::ServerResponse JSONReply(int status, const nlohmann::json& body);

// A field of a JSON request body that a route reads.
struct FieldRule {
  const char* name;
  enum Type { kText, kBool, kTextListOrNull, kUint32 } type;
  bool required;
  bool non_empty;  // texts: not blank; numbers: not 0
};

// Checks a request body against the fields of its route: Content-Type application/json, a JSON
// object, no unknown key, the required keys present with the right types. An empty text means
// it is fine (out holds the object); else the refusal's text, with its status in status.
std::string CheckJSONBody(std::string_view content_type, std::string_view body,
                          const std::vector<FieldRule>& rules, nlohmann::json& out, int& status);
// The same for a request's own Content-Type and body.
std::string CheckJSONBody(const fixtures::ServerRequest& req, const std::vector<FieldRule>& rules,
                          nlohmann::json& out, int& status);

}  // namespace qel::controlserver
