// Environment variables: the process's own block and an in-memory one for tests.
//
// Names are compared without regard to ASCII case when no exact match exists, as Windows does
// ("Path" finds PATH). On Linux the process environment is the real one, with one simulated part:
// the folder variables that Windows always defines (ProgramData, ALLUSERSPROFILE, ProgramFiles,
// ProgramFiles(x86), ProgramW6432, SystemRoot, windir, APPDATA, LOCALAPPDATA, TEMP, TMP,
// USERPROFILE, PUBLIC, USERNAME) are answered from the known folders (knownfolders.h) while the
// real environment does not set them, so code that reads %APPDATA% finds the platform root's
// folders. Setting one stores it for real; unsetting one hides it until it is set again.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qel::platform {

struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
using EnvList = std::vector<EnvVar>;

// Environment is a block of variables; every operation is safe from any thread.
class Environment {
 public:
  virtual ~Environment() = default;
  // The value of name, nullopt when it is not set (an empty value is set).
  virtual std::optional<std::string> Get(std::string_view name) const = 0;
  // Sets name; fails for an empty name or one holding '=' or NUL, and for a value holding NUL.
  virtual Error Set(std::string_view name, std::string_view value) = 0;
  // Removes name (every entry that matches it without regard to case); not set is no error.
  virtual Error Unset(std::string_view name) = 0;
  // Every variable, in the block's order.
  virtual EnvList List() const = 0;
};

// The environment of this process.
Environment& ProcessEnvironment();

// MemoryEnvironment is a block held in memory, for tests and for building a child's block.
// Names match without regard to ASCII case; Set keeps the first spelling of a name.
class MemoryEnvironment final : public Environment {
 public:
  MemoryEnvironment() = default;
  explicit MemoryEnvironment(EnvList vars);
  MemoryEnvironment(std::initializer_list<EnvVar> vars) : MemoryEnvironment(EnvList(vars)) {}
  std::optional<std::string> Get(std::string_view name) const override;
  Error Set(std::string_view name, std::string_view value) override;
  Error Unset(std::string_view name) override;
  EnvList List() const override;

 private:
  mutable std::mutex mu_;
  EnvList vars_;
};

// Shorthands for ProcessEnvironment().
std::optional<std::string> Getenv(std::string_view name);
Error Setenv(std::string_view name, std::string_view value);
Error Unsetenv(std::string_view name);
EnvList Environ();

// Checks a variable for Set: "env: invalid name %q" / "env: invalid value for %s".
Error ValidateEnvVar(std::string_view name, std::string_view value);

namespace detail {
// The process's real environment without the simulated folder variables (what a child inherits).
Environment& SystemEnvironment();
}  // namespace detail

}  // namespace qel::platform
