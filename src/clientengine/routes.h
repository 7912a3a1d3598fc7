// The engine's loopback HTTP API for the UI: every route under /v1/, JSON in and out, failures
// as {"error": text} with a status of 400 or more. Every request is checked first: its client
// must run as the engine's user, its Host must name 127.0.0.1, localhost or ::1 and an Origin,
// when sent, must be an http(s) origin on one of those hosts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/net.h"
#include "clientengine/engine.h"
#include "httpserver/server.h"

namespace qel::clientengine {

// The error of a route whose id is "." or "..", which cannot stand as a path segment.
inline constexpr std::string_view kBadID = "недопустимый идентификатор";

// One route: method and path ("{id}" stands for one path segment; "." and ".." are refused
// with 400 and kBadID).
struct RouteInfo {
  std::string method;
  std::string pattern;
};
// The routes in the order they are registered.
std::vector<RouteInfo> Routes();

// The API's handler over an engine (which must outlive it).
httpserver::Handler NewHandler(Engine& engine);

// The server settings of the API: clients of this user only, each request's head checked (access,
// route, body limit) before its body is read, a request read within 10 s, kept-alive connections
// idle for 30 s at most, answers written within 30 s, the handlers' own time unbounded, a bound
// on connections (per client user too), the server's own refusals as error replies, and a
// signal when the UI drops a request.
httpserver::Options ServerOptions();

// The organisation's device row as the UI sees it, and whether an agent version is new enough
// for express views.
bool ExpressReady(std::string_view agent_version);

// The first JSON value of a request body, as every route reads it (what follows it is left);
// nullopt when the body does not begin with one.
std::optional<nlohmann::json> FirstJSONValue(std::string_view body);
// Decodes the first JSON value of a body into text fields (absent keys stay ""); false on a body
// that is not a JSON object (or null) or a field of another type.
bool DecodeTexts(std::string_view body,
                 std::initializer_list<std::pair<const char*, std::string*>> fields);

// The label cut to its first n Unicode code points.
std::string CutCodePoints(std::string_view s, std::size_t n);

}  // namespace qel::clientengine
