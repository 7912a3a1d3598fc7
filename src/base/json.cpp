#include "base/json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/strings.h"

namespace qel {

namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the reason.
std::string StripExceptionTag(std::string_view what) {
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

template <class J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Unexpected(Errorf("json: {}", StripExceptionTag(e.what())));
  }
}

template <class J>
std::string Dump(const J& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::binary:
      return "binary";
    case json::value_t::discarded:
      return "discarded";
  }
  return "unknown";
}

Error Mismatch(std::string_view key, std::string_view want, const json& got) {
  return Errorf("field \"{}\": expected {}, got {}", key, want, TypeName(got));
}

// The member to read, nullptr when missing or null; an error when obj is no object.
Result<const json*> Member(const json& obj, std::string_view key) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return Unexpected(Errorf("expected object, got {}", TypeName(obj)));
  const json* v = FindField(obj, key);
  if (v && v->is_null()) return nullptr;
  return v;
}

template <class T>
Error ReadInteger(const json& obj, std::string_view key, T& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  const json* v = *m;
  if (!v) return {};
  if (v->is_number_float()) {
    return Errorf("field \"{}\": expected integer, got {}", key, v->dump());
  }
  if (!v->is_number()) return Mismatch(key, "number", *v);
  bool fits;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (fits) out = static_cast<T>(u);
  } else {
    auto i = v->get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
    } else {
      fits = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max();
    }
    if (fits) out = static_cast<T>(i);
  }
  if (!fits) return Errorf("field \"{}\": {} out of range", key, v->dump());
  return {};
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  return Parse<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

std::string DumpJson(const nlohmann::json& v) {
  return Dump(v);
}
std::string DumpJson(const nlohmann::ordered_json& v) {
  return Dump(v);
}

const nlohmann::json* FindField(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return &*i;
  }
  return nullptr;
}

Error ReadField(const json& obj, std::string_view key, std::string& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (!*m) return {};
  if (!(*m)->is_string()) return Mismatch(key, "string", **m);
  out = (*m)->get<std::string>();
  return {};
}

Error ReadField(const json& obj, std::string_view key, bool& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (!*m) return {};
  if (!(*m)->is_boolean()) return Mismatch(key, "bool", **m);
  out = (*m)->get<bool>();
  return {};
}

Error ReadField(const json& obj, std::string_view key, int& out) {
  return ReadInteger(obj, key, out);
}
Error ReadField(const json& obj, std::string_view key, unsigned& out) {
  return ReadInteger(obj, key, out);
}
Error ReadField(const json& obj, std::string_view key, std::int64_t& out) {
  return ReadInteger(obj, key, out);
}
Error ReadField(const json& obj, std::string_view key, std::uint64_t& out) {
  return ReadInteger(obj, key, out);
}
Error ReadField(const json& obj, std::string_view key, std::uint16_t& out) {
  return ReadInteger(obj, key, out);
}

Error ReadField(const json& obj, std::string_view key, double& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (!*m) return {};
  if (!(*m)->is_number()) return Mismatch(key, "number", **m);
  out = (*m)->get<double>();
  return {};
}

Error ReadField(const json& obj, std::string_view key, std::vector<std::string>& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (!*m) return {};
  if (!(*m)->is_array()) return Mismatch(key, "array", **m);
  std::vector<std::string> items;
  items.reserve((*m)->size());
  for (const json& item : **m) {
    if (!item.is_string()) {
      return Errorf("field \"{}\": expected array of string, got {} element", key, TypeName(item));
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Error ReadField(const json& obj, std::string_view key, nlohmann::json& out) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (*m) out = **m;
  return {};
}

Error CheckPresent(const json& obj, std::string_view key) {
  auto m = Member(obj, key);
  if (!m) return m.error();
  if (!*m) return Errorf("field \"{}\": missing", key);
  return {};
}

namespace {

template <class J>
bool IsEmpty(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return true;
    case J::value_t::boolean:
      return !v.template get<bool>();
    case J::value_t::number_integer:
      return v.template get<std::int64_t>() == 0;
    case J::value_t::number_unsigned:
      return v.template get<std::uint64_t>() == 0;
    case J::value_t::number_float:
      return v.template get<double>() == 0;
    case J::value_t::string:
      return v.template get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

}  // namespace

bool IsEmptyValue(const nlohmann::json& v) {
  return IsEmpty(v);
}
bool IsEmptyValue(const nlohmann::ordered_json& v) {
  return IsEmpty(v);
}

void SetOmitEmpty(nlohmann::json& obj, std::string_view key, nlohmann::json value) {
  if (!IsEmpty(value)) obj[std::string(key)] = std::move(value);
}

void SetOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json value) {
  if (!IsEmpty(value)) obj[std::string(key)] = std::move(value);
}

}  // namespace qel
