// Command-line flags in the manner of Go's flag package: "-name value", "-name=value", one or two
// leading dashes, bools that never take the next argument, parsing that stops at the first
// non-flag or "--", Go's usage text, and errors the program turns into exit code 2.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel {

// Parse's result when -h or -help was asked for (and no such flag is defined).
extern const Error& ErrHelp;  // "flag: help requested"

// One defined flag.
struct Flag {
  enum class Kind { kBool, kString, kInt, kInt64, kDuration };
  std::string name;
  std::string usage;
  std::string def_value;  // the default as text, as usage prints it
  Kind kind;
  void* target;  // bool*, std::string*, int*, std::int64_t* or Duration*

  // The current value as text.
  std::string Value() const;
};

class FlagSet {
 public:
  // name is the program's name for "Usage of NAME:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag whose value lives in the set; the pointer stays valid for the set's life.
  // Defining one name twice is a programming error and ends the process.
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  int* Int(std::string_view name, int value, std::string_view usage);
  std::int64_t* Int64(std::string_view name, std::int64_t value, std::string_view usage);
  qel::Duration* Duration(std::string_view name, qel::Duration value, std::string_view usage);
  // Define a flag stored in the caller's variable (set to value now).
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void IntVar(int* p, std::string_view name, int value, std::string_view usage);
  void Int64Var(std::int64_t* p, std::string_view name, std::int64_t value, std::string_view usage);
  void DurationVar(qel::Duration* p, std::string_view name, qel::Duration value,
                   std::string_view usage);

  // Parses args (without the program's name). On ErrHelp the usage is printed; on any other
  // error the error's text and the usage are printed. ExitCode tells the program how to end.
  Error Parse(std::span<const std::string> args);
  bool Parsed() const { return parsed_; }
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets a flag as if given on the command line: "no such flag -x" for an unknown name.
  Error Set(std::string_view name, std::string_view value);
  const Flag* Lookup(std::string_view name) const;
  // Whether name was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  // Flags that were set, in name order (Go's Visit); every flag in name order (VisitAll).
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where usage and errors go; nullptr (the default) means standard error.
  void SetOutput(Writer* out) { out_ = out; }
  // Text printed after the flags in the usage (the environment a program reads, say).
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }
  // "Usage of NAME:\n" followed by DefaultsText and the epilogue.
  std::string UsageText() const;
  // One entry per flag in name order: "  -name type\n    \tusage (default ...)\n".
  std::string DefaultsText() const;
  void PrintUsage() const;

  // The exit code for Parse's result: 0 for no error and ErrHelp, 2 for any other error.
  static int ExitCode(const Error& err);

 private:
  Flag& Define(std::string_view name, std::string_view usage, Flag::Kind kind, void* target);
  Result<bool> ParseOne();
  Error Fail(Error err);
  void Write(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Writer* out_ = nullptr;
  std::string epilogue_;
  // Values of flags defined without a caller's variable.
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int> ints_;
  std::deque<std::int64_t> int64s_;
  std::deque<qel::Duration> durations_;
};

// argv without the program's name.
std::vector<std::string> CommandArgs(int argc, const char* const* argv);
// One-off arguments: the rest of the first argument that begins with prefix (such as
// "--install-agent="), or nullopt when none does.
std::optional<std::string> FindArgValue(std::span<const std::string> args, std::string_view prefix);
// Whether one argument equals arg exactly.
bool HasArg(std::span<const std::string> args, std::string_view arg);

}  // namespace qel
