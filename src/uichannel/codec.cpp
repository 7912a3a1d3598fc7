#include "uichannel/codec.h"

#include <cstring>

namespace qel::uichannel {
namespace {

enum : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
};

constexpr int kMaxDepth = 64;

class writer {
 public:
  explicit writer(Bytes& out) : out_(out) {}
  void byte(std::uint8_t b) { out_.push_back(b); }
  template <class T>
  void raw(T v) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the toolkit's codec uses the host's (little-endian) order
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  void size(std::size_t n) {
    if (n < 254) {
      byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      byte(254);
      raw(static_cast<std::uint16_t>(n));
    } else {
      byte(255);
      raw(static_cast<std::uint32_t>(n));
    }
  }
  void align(std::size_t a) {
    while (out_.size() % a != 0) byte(0);
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

  void value(const Value& v) {
    std::visit(
        [this](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            byte(kNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            byte(x ? kTrue : kFalse);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            byte(kInt32);
            raw(x);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            byte(kInt64);
            raw(x);
          } else if constexpr (std::is_same_v<T, double>) {
            byte(kFloat64);
            align(8);
            raw(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            byte(kString);
            size(x.size());
            bytes(AsBytes(x));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            byte(kUint8List);
            size(x.size());
            bytes(x);
          } else if constexpr (std::is_same_v<T, ValueList>) {
            byte(kList);
            size(x.size());
            for (const auto& e : x) value(e);
          } else {
            byte(kMap);
            size(x.size());
            for (const auto& [k, e] : x) {
              value(Value(k));
              value(e);
            }
          }
        },
        v.variant());
  }

 private:
  Bytes& out_;
};

class reader {
 public:
  explicit reader(ByteView in) : in_(in) {}
  bool done() const { return pos_ == in_.size(); }

  Result<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return Unexpected(Error("uichannel: message too short"));
    return in_[pos_++];
  }
  template <class T>
  Result<T> raw() {
    if (in_.size() - pos_ < sizeof(T)) return Unexpected(Error("uichannel: message too short"));
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  Result<std::size_t> size() {
    auto b = byte();
    if (!b) return Unexpected(b.error());
    if (*b < 254) return *b;
    if (*b == 254) {
      auto v = raw<std::uint16_t>();
      if (!v) return Unexpected(v.error());
      return *v;
    }
    auto v = raw<std::uint32_t>();
    if (!v) return Unexpected(v.error());
    return *v;
  }
  Error align(std::size_t a) {
    while (pos_ % a != 0) {
      if (pos_ >= in_.size()) return Error("uichannel: message too short");
      pos_++;
    }
    return {};
  }
  // n elements of elem bytes each must still be there.
  Error need(std::size_t n, std::size_t elem) {
    if (elem != 0 && n > (in_.size() - pos_) / elem) return Error("uichannel: message too short");
    return {};
  }
  ByteView take(std::size_t n) {
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  template <class T>
  Result<Value> typedList(std::size_t a) {
    auto n = size();
    if (!n) return Unexpected(n.error());
    if (Error e = align(a)) return Unexpected(e);
    if (Error e = need(*n, sizeof(T))) return Unexpected(e);
    ValueList l;
    l.reserve(*n);
    for (std::size_t i = 0; i < *n; i++) l.emplace_back(*raw<T>());
    return Value(std::move(l));
  }

  Result<Value> value(int depth) {
    if (depth > kMaxDepth) return Unexpected(Error("uichannel: value nested too deep"));
    auto t = byte();
    if (!t) return Unexpected(t.error());
    switch (*t) {
      case kNull:
        return Value();
      case kTrue:
        return Value(true);
      case kFalse:
        return Value(false);
      case kInt32: {
        auto v = raw<std::int32_t>();
        if (!v) return Unexpected(v.error());
        return Value(*v);
      }
      case kInt64: {
        auto v = raw<std::int64_t>();
        if (!v) return Unexpected(v.error());
        return Value(*v);
      }
      case kFloat64: {
        if (Error e = align(8)) return Unexpected(e);
        auto v = raw<double>();
        if (!v) return Unexpected(v.error());
        return Value(*v);
      }
      case kString:
      case kUint8List: {
        auto n = size();
        if (!n) return Unexpected(n.error());
        if (Error e = need(*n, 1)) return Unexpected(e);
        ByteView b = take(*n);
        if (*t == kString) return Value(std::string(AsString(b)));
        return Value(Bytes(b.begin(), b.end()));
      }
      case kInt32List:
        return typedList<std::int32_t>(4);
      case kInt64List:
        return typedList<std::int64_t>(8);
      case kFloat64List:
        return typedList<double>(8);
      case kList: {
        auto n = size();
        if (!n) return Unexpected(n.error());
        if (Error e = need(*n, 1)) return Unexpected(e);
        ValueList l;
        l.reserve(*n);
        for (std::size_t i = 0; i < *n; i++) {
          auto e = value(depth + 1);
          if (!e) return Unexpected(e.error());
          l.push_back(std::move(*e));
        }
        return Value(std::move(l));
      }
      case kMap: {
        auto n = size();
        if (!n) return Unexpected(n.error());
        if (Error e = need(*n, 2)) return Unexpected(e);
        ValueMap m;
        for (std::size_t i = 0; i < *n; i++) {
          auto k = value(depth + 1);
          if (!k) return Unexpected(k.error());
          const std::string* key = k->Get<std::string>();
          if (!key) return Unexpected(Error("uichannel: map key is not a string"));
          auto e = value(depth + 1);
          if (!e) return Unexpected(e.error());
          m.insert_or_assign(*key, std::move(*e));
        }
        return Value(std::move(m));
      }
      default:
        return Unexpected(Errorf("uichannel: unknown value type {}", *t));
    }
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

Result<Value> decodeWhole(reader& r) {
  auto v = r.value(0);
  if (!v) return v;
  if (!r.done()) return Unexpected(Error("uichannel: trailing bytes"));
  return v;
}

}  // namespace

std::int32_t IntArg(const Value* v) {
  if (!v) return 0;
  if (auto* i = v->Get<std::int32_t>()) return *i;
  if (auto* l = v->Get<std::int64_t>()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*l)));
  }
  return 0;
}

Bytes EncodeValue(const Value& v) {
  Bytes out;
  writer(out).value(v);
  return out;
}

Result<Value> DecodeValue(ByteView data) {
  reader r(data);
  return decodeWhole(r);
}

Bytes EncodeMethodCall(const MethodCall& call) {
  Bytes out;
  writer w(out);
  w.value(Value(call.method));
  w.value(call.args);
  return out;
}

Result<MethodCall> DecodeMethodCall(ByteView data) {
  reader r(data);
  auto name = r.value(0);
  if (!name) return Unexpected(name.error());
  const std::string* s = name->Get<std::string>();
  if (!s) return Unexpected(Error("uichannel: method name is not a string"));
  auto args = decodeWhole(r);
  if (!args) return Unexpected(args.error());
  return MethodCall{*s, std::move(*args)};
}

Bytes EncodeReply(const MethodReply& r) {
  Bytes out;
  writer w(out);
  switch (r.kind) {
    case MethodReply::Kind::kNotImplemented:
      break;
    case MethodReply::Kind::kSuccess:
      w.byte(0);
      w.value(r.result);
      break;
    case MethodReply::Kind::kError:
      w.byte(1);
      w.value(Value(r.error.code));
      w.value(Value(r.error.message));
      w.value(r.error.details);
      break;
  }
  return out;
}

Result<MethodReply> DecodeReply(ByteView data) {
  if (data.empty()) return MethodReply::NotImplemented();
  reader r(data);
  auto flag = *r.byte();
  if (flag == 0) {
    auto v = decodeWhole(r);
    if (!v) return Unexpected(v.error());
    return MethodReply::Success(std::move(*v));
  }
  if (flag != 1) return Unexpected(Error("uichannel: bad reply envelope"));
  auto code = r.value(0);
  if (!code) return Unexpected(code.error());
  auto msg = r.value(0);
  if (!msg) return Unexpected(msg.error());
  auto details = decodeWhole(r);
  if (!details) return Unexpected(details.error());
  const std::string* c = code->Get<std::string>();
  if (!c) return Unexpected(Error("uichannel: error code is not a string"));
  MethodReply out;
  out.kind = MethodReply::Kind::kError;
  out.error.code = *c;
  if (const std::string* m = msg->Get<std::string>()) out.error.message = *m;
  out.error.details = std::move(*details);
  return out;
}

}  // namespace qel::uichannel
