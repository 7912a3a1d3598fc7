// The shapes the server expects of what agents send: the control-channel record in each kind the
// agent writes, checked key by key (order, types, omitted empties), and the small checks of
// addresses and ids that the routes share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::controlserver {

// Everything wrong with one control message that an agent wrote (empty when it is well formed).
std::vector<std::string> CheckAgentRecord(std::string_view text);

// "a.b.c.d:port" (IPv4 dotted form, port 1..65535) or "[v6]:port".
bool ValidIPPort(std::string_view text);

// Decodes a query component: "%XX" escapes and "+" for a blank; false on a bad escape.
bool QueryUnescape(std::string_view in, std::string& out);
// The value of key in a raw query ("a=1&b=2"), decoded; false when absent or badly escaped.
bool QueryValue(std::string_view raw_query, std::string_view key, std::string& out);

}  // namespace qel::controlserver
