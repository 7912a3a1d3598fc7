// JSON helpers over nlohmann::json: parsing and writing that never throw, field lookup that
// ignores case as peers' records need, typed field reads with clear errors, and omit-empty
// writes. Include <nlohmann/json.hpp> where values are built or read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qel {

// Parses text; a syntax error gives an error that names the position.
Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// Compact text of v; invalid UTF-8 inside strings is written as U+FFFD instead of failing.
std::string DumpJson(const nlohmann::json& v);
std::string DumpJson(const nlohmann::ordered_json& v);

// The member key of an object: an exact match first, else the first member whose name equals
// key ignoring ASCII case. nullptr when obj is no object or has no such member.
const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key);

// Typed reads of the member key (found as FindField finds it). A missing member or null leaves
// out unchanged and is no error (so is a null obj; any other obj that is no object is an error);
// any other value of the wrong type, a fraction or an
// out-of-range number for an integer is an error such as
// `field "port": expected number, got string`.
Error ReadField(const nlohmann::json& obj, std::string_view key, std::string& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, bool& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, int& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, unsigned& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, std::int64_t& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, std::uint64_t& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, std::uint16_t& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, double& out);
Error ReadField(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
// Any value, copied as it is.
Error ReadField(const nlohmann::json& obj, std::string_view key, nlohmann::json& out);

// No error when obj has a non-null member key, else `field "port": missing`.
Error CheckPresent(const nlohmann::json& obj, std::string_view key);
// As ReadField, but a missing member or null is an error.
template <class T>
Error RequireField(const nlohmann::json& obj, std::string_view key, T& out) {
  if (Error err = CheckPresent(obj, key)) return err;
  return ReadField(obj, key, out);
}

// Whether v is empty as Go's omitempty sees it: null, false, 0, "", [] or {}.
bool IsEmptyValue(const nlohmann::json& v);
bool IsEmptyValue(const nlohmann::ordered_json& v);
// obj[key] = value, unless value is empty; then key is left out.
void SetOmitEmpty(nlohmann::json& obj, std::string_view key, nlohmann::json value);
void SetOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json value);

}  // namespace qel
