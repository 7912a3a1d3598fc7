#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/encoding.h"

namespace qel {

const Error& ErrHelp = *new Error("flag: help requested");

namespace {

const Error kErrParse("parse error");
const Error kErrRange("value out of range");

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Unexpected(kErrParse);
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Go's rule for underscores in number literals: only between digits, or between a base prefix
// and a digit.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseInt(s, 0, bits): sign, then a 0x, 0o, 0b or 0 prefix picks the base.
Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  std::string_view s = text;
  if (s.empty()) return Unexpected(kErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 1 && s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return std::int64_t(0);
    }
  }
  if (s.empty()) return Unexpected(kErrParse);
  // Unsigned accumulation first (a range error as soon as it passes bits), then the signed
  // limit, as Go does.
  const std::uint64_t max_val = bits == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << bits) - 1;
  const std::uint64_t cutoff = ~std::uint64_t(0) / std::uint64_t(base) + 1;
  std::uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Unexpected(kErrParse);
    }
    if (d >= base) return Unexpected(kErrParse);
    if (v >= cutoff) return Unexpected(kErrRange);
    v *= std::uint64_t(base);
    std::uint64_t next = v + std::uint64_t(d);
    if (next < v || next > max_val) return Unexpected(kErrRange);
    v = next;
  }
  if (underscores && !UnderscoreOK(text)) return Unexpected(kErrParse);
  const std::uint64_t limit = std::uint64_t(1) << (bits - 1);
  if ((!neg && v >= limit) || (neg && v > limit)) return Unexpected(kErrRange);
  if (neg) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

Error SetValue(const Flag& f, std::string_view text) {
  switch (f.kind) {
    case Flag::Kind::kBool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      *static_cast<bool*>(f.target) = *v;
      return {};
    }
    case Flag::Kind::kString:
      *static_cast<std::string*>(f.target) = std::string(text);
      return {};
    case Flag::Kind::kInt:
    case Flag::Kind::kInt64: {
      bool small = f.kind == Flag::Kind::kInt;
      auto v = ParseInt(text, small ? 32 : 64);
      if (!v) return v.error();
      if (small) {
        *static_cast<int*>(f.target) = static_cast<int>(*v);
      } else {
        *static_cast<std::int64_t*>(f.target) = *v;
      }
      return {};
    }
    case Flag::Kind::kDuration: {
      auto v = ParseDuration(text);
      if (!v) return kErrParse;
      *static_cast<qel::Duration*>(f.target) = *v;
      return {};
    }
  }
  return kErrParse;
}

std::string_view ZeroText(Flag::Kind kind) {
  switch (kind) {
    case Flag::Kind::kBool:
      return "false";
    case Flag::Kind::kString:
      return "";
    case Flag::Kind::kInt:
    case Flag::Kind::kInt64:
      return "0";
    case Flag::Kind::kDuration:
      return "0s";
  }
  return "";
}

// The value name and usage to print: a `name` in back quotes inside usage names the value (the
// quotes are dropped), else the flag's type does.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  std::string usage = f.usage;
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, usage};
    }
  }
  switch (f.kind) {
    case Flag::Kind::kBool:
      return {"", usage};
    case Flag::Kind::kString:
      return {"string", usage};
    case Flag::Kind::kInt:
    case Flag::Kind::kInt64:
      return {"int", usage};
    case Flag::Kind::kDuration:
      return {"duration", usage};
  }
  return {"value", usage};
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

std::string Flag::Value() const {
  switch (kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(target) ? "true" : "false";
    case Kind::kString:
      return *static_cast<const std::string*>(target);
    case Kind::kInt:
      return std::to_string(*static_cast<const int*>(target));
    case Kind::kInt64:
      return std::to_string(*static_cast<const std::int64_t*>(target));
    case Kind::kDuration:
      return FormatDuration(*static_cast<const qel::Duration*>(target));
  }
  return {};
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

Flag& FlagSet::Define(std::string_view name, std::string_view usage, Flag::Kind kind,
                      void* target) {
  if (formal_.contains(name)) {
    std::string msg = name_.empty() ? fmt::format("flag redefined: {}\n", name)
                                    : fmt::format("{} flag redefined: {}\n", name_, name);
    Write(msg);
    std::abort();
  }
  Flag f{std::string(name), std::string(usage), "", kind, target};
  f.def_value = f.Value();
  return formal_.emplace(std::string(name), std::move(f)).first->second;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  bool* p = &bools_.emplace_back();
  BoolVar(p, name, value, usage);
  return p;
}

std::string* FlagSet::String(std::string_view name, std::string_view value,
                             std::string_view usage) {
  std::string* p = &strings_.emplace_back();
  StringVar(p, name, value, usage);
  return p;
}

int* FlagSet::Int(std::string_view name, int value, std::string_view usage) {
  int* p = &ints_.emplace_back();
  IntVar(p, name, value, usage);
  return p;
}

std::int64_t* FlagSet::Int64(std::string_view name, std::int64_t value, std::string_view usage) {
  std::int64_t* p = &int64s_.emplace_back();
  Int64Var(p, name, value, usage);
  return p;
}

qel::Duration* FlagSet::Duration(std::string_view name, qel::Duration value,
                                 std::string_view usage) {
  qel::Duration* p = &durations_.emplace_back();
  DurationVar(p, name, value, usage);
  return p;
}

void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(name, usage, Flag::Kind::kBool, p);
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *p = std::string(value);
  Define(name, usage, Flag::Kind::kString, p);
}

void FlagSet::IntVar(int* p, std::string_view name, int value, std::string_view usage) {
  *p = value;
  Define(name, usage, Flag::Kind::kInt, p);
}

void FlagSet::Int64Var(std::int64_t* p, std::string_view name, std::int64_t value,
                       std::string_view usage) {
  *p = value;
  Define(name, usage, Flag::Kind::kInt64, p);
}

void FlagSet::DurationVar(qel::Duration* p, std::string_view name, qel::Duration value,
                          std::string_view usage) {
  *p = value;
  Define(name, usage, Flag::Kind::kDuration, p);
}

void FlagSet::Write(std::string_view text) const {
  if (out_) {
    (void)out_->Write(AsBytes(text));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Error FlagSet::Fail(Error err) {
  Write(err.Message() + "\n");
  PrintUsage();
  return err;
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Unexpected(Fail(Errorf("bad flag syntax: {}", s)));
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return Unexpected(ErrHelp);
    }
    return Unexpected(Fail(Errorf("flag provided but not defined: -{}", name)));
  }
  const Flag& flag = it->second;
  if (flag.kind == Flag::Kind::kBool) {
    // A bool never takes the next argument: "-v=false" is the only way to give it a value.
    if (Error err = SetValue(flag, has_value ? value : "true")) {
      return Unexpected(
          Fail(Errorf("invalid boolean value {} for -{}: {}", Quote(value), name, err)));
    }
  } else {
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Unexpected(Fail(Errorf("flag needs an argument: -{}", name)));
    if (Error err = SetValue(flag, value)) {
      return Unexpected(Fail(Errorf("invalid value {} for flag -{}: {}", Quote(value), name, err)));
    }
  }
  actual_[name] = &flag;
  return true;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto more = ParseOne();
    if (!more) return more.error();
    if (!*more) return {};
  }
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Errorf("no such flag -{}", name);
  if (Error err = SetValue(it->second, value)) return err;
  actual_[std::string(name)] = &it->second;
  return {};
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const {
  return actual_.contains(name);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(flag);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter bool keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    if (flag.def_value != ZeroText(flag.kind)) {
      line += flag.kind == Flag::Kind::kString ? fmt::format(" (default {})", Quote(flag.def_value))
                                               : fmt::format(" (default {})", flag.def_value);
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::UsageText() const {
  std::string head = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return head + DefaultsText() + epilogue_;
}

void FlagSet::PrintUsage() const {
  Write(UsageText());
}

int FlagSet::ExitCode(const Error& err) {
  if (!err || Is(err, ErrHelp)) return 0;
  return 2;
}

std::vector<std::string> CommandArgs(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  return out;
}

std::optional<std::string> FindArgValue(std::span<const std::string> args,
                                        std::string_view prefix) {
  for (const std::string& a : args) {
    if (a.starts_with(prefix)) return a.substr(prefix.size());
  }
  return std::nullopt;
}

bool HasArg(std::span<const std::string> args, std::string_view arg) {
  for (const std::string& a : args) {
    if (a == arg) return true;
  }
  return false;
}

}  // namespace qel
