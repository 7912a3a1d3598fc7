// The standard message codec of the window channel: the values a method call carries (null,
// bool, 32- and 64-bit integers, doubles, UTF-8 strings, byte lists, lists and maps with string
// keys) in the toolkit's binary form, and the method-call and reply envelopes built on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace qel::uichannel {

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value, std::less<>>;

// One channel value.
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double,
                               std::string, Bytes, ValueList, ValueMap>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::int32_t i) : v_(i) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  const Variant& variant() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&v_);
  }
  // The value under key of a map; nullptr when this is no map or the key is missing.
  const Value* Find(std::string_view key) const;
  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

// An integer argument as the runner reads it: a 32- or 64-bit integer's low 32 bits as a signed
// number; any other value (or none) reads as 0.
std::int32_t IntArg(const Value* v);

// The codec: encoding never fails; decoding refuses truncated or unknown data.
Bytes EncodeValue(const Value& v);
Result<Value> DecodeValue(ByteView data);

struct MethodCall {
  std::string method;
  Value args;
};
Bytes EncodeMethodCall(const MethodCall& call);
Result<MethodCall> DecodeMethodCall(ByteView data);

struct MethodError {
  std::string code;
  std::string message;
  Value details;
  bool operator==(const MethodError&) const = default;
};

// The answer to a call: a result, an error, or "not implemented" (an empty reply).
struct MethodReply {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  Value result;
  MethodError error;

  static MethodReply Success(Value v = {}) { return {Kind::kSuccess, std::move(v), {}}; }
  static MethodReply Failure(std::string code, std::string message) {
    return {Kind::kError, {}, {std::move(code), std::move(message), {}}};
  }
  static MethodReply NotImplemented() { return {}; }
};
Bytes EncodeReply(const MethodReply& r);
Result<MethodReply> DecodeReply(ByteView data);

inline const Value* Value::Find(std::string_view key) const {
  const ValueMap* m = Get<ValueMap>();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace qel::uichannel
