#include "platform/env.h"

#include <cstdlib>
#include <set>

#include "platform/knownfolders.h"
#include "platform/sysutil.h"

extern char** environ;

namespace qel::platform {

namespace {

using detail::EqualFoldAscii;

// setenv and the reads of environ below are serialised here; code outside this package that
// calls setenv at the same time is not covered.
std::mutex& EnvMutex() {
  static std::mutex mu;
  return mu;
}

EnvVar SplitEntry(std::string_view entry) {
  auto eq = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  if (eq == std::string_view::npos) return {std::string(entry), {}};
  return {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
}

EnvList ListLocked() {
  EnvList out;
  for (char** e = environ; e && *e; ++e) out.push_back(SplitEntry(*e));
  return out;
}

// Exact match first, then the first entry that matches without regard to case.
template <class List>
auto FindVar(List& vars, std::string_view name) {
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (it->name == name) return it;
  }
  for (auto it = vars.begin(); it != vars.end(); ++it) {
    if (EqualFoldAscii(it->name, name)) return it;
  }
  return vars.end();
}

class SystemEnv final : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    std::lock_guard lk(EnvMutex());
    return GetLocked(name);
  }
  std::optional<std::string> GetLocked(std::string_view name) const {
    EnvList vars = ListLocked();
    auto it = FindVar(vars, name);
    if (it == vars.end()) return std::nullopt;
    return it->value;
  }
  Error Set(std::string_view name, std::string_view value) override {
    if (Error e = ValidateEnvVar(name, value)) return e;
    std::lock_guard lk(EnvMutex());
    return SetLocked(name, value);
  }
  Error SetLocked(std::string_view name, std::string_view value) {
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
      return Wrapf(detail::ErrnoError(errno), "env: set {}", name);
    }
    return {};
  }
  Error Unset(std::string_view name) override {
    std::lock_guard lk(EnvMutex());
    return UnsetLocked(name);
  }
  Error UnsetLocked(std::string_view name) {
    if (name.empty() || name.find('=') != std::string_view::npos) {
      return Errorf("env: invalid name \"{}\"", name);
    }
    for (const EnvVar& v : ListLocked()) {
      if (EqualFoldAscii(v.name, name)) unsetenv(v.name.c_str());
    }
    return {};
  }
  EnvList List() const override {
    std::lock_guard lk(EnvMutex());
    return ListLocked();
  }
};

SystemEnv& System() {
  static SystemEnv* env = new SystemEnv();
  return *env;
}

// The folder variables that Windows always sets, answered from the known folders.
struct SimulatedVar {
  const char* name;
  KnownFolder folder;
  bool user_name = false;  // the value is the user name, not a folder
};

constexpr SimulatedVar kSimulated[] = {
    {"ALLUSERSPROFILE", KnownFolder::kProgramData},
    {"APPDATA", KnownFolder::kRoamingAppData},
    {"LOCALAPPDATA", KnownFolder::kLocalAppData},
    {"ProgramData", KnownFolder::kProgramData},
    {"ProgramFiles", KnownFolder::kProgramFiles},
    {"ProgramFiles(x86)", KnownFolder::kProgramFilesX86},
    {"ProgramW6432", KnownFolder::kProgramFiles},
    {"PUBLIC", KnownFolder::kPublicDesktop},
    {"SystemRoot", KnownFolder::kWindows},
    {"TEMP", KnownFolder::kTemp},
    {"TMP", KnownFolder::kTemp},
    {"USERNAME", KnownFolder::kProfile, true},
    {"USERPROFILE", KnownFolder::kProfile},
    {"windir", KnownFolder::kWindows},
};

const SimulatedVar* FindSimulated(std::string_view name) {
  for (const SimulatedVar& v : kSimulated) {
    if (EqualFoldAscii(v.name, name)) return &v;
  }
  return nullptr;
}

// real is a copy of the real environment (EnvMutex is held, so the folders must not read it).
std::optional<std::string> SimulatedValue(const SimulatedVar& v, const Environment& real) {
  KnownFolders folders(real);
  if (v.user_name) {
    auto user = folders.CurrentUser();
    if (!user) return std::nullopt;
    return *user;
  }
  auto path = folders.Path(v.folder);
  if (!path) return std::nullopt;
  // PUBLIC names the public profile, the parent of its desktop.
  if (v.folder == KnownFolder::kPublicDesktop) return path->parent_path().string();
  return path->string();
}

class ProcessEnv final : public Environment {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    std::lock_guard lk(EnvMutex());
    if (auto v = System().GetLocked(name)) return v;
    const SimulatedVar* sim = FindSimulated(name);
    if (!sim || hidden_.count(detail::ToLowerAscii(sim->name))) return std::nullopt;
    return SimulatedValue(*sim, MemoryEnvironment(ListLocked()));
  }
  Error Set(std::string_view name, std::string_view value) override {
    if (Error e = ValidateEnvVar(name, value)) return e;
    std::lock_guard lk(EnvMutex());
    if (Error e = System().SetLocked(name, value)) return e;
    hidden_.erase(detail::ToLowerAscii(name));
    return {};
  }
  Error Unset(std::string_view name) override {
    std::lock_guard lk(EnvMutex());
    if (Error e = System().UnsetLocked(name)) return e;
    if (FindSimulated(name)) hidden_.insert(detail::ToLowerAscii(name));
    return {};
  }
  EnvList List() const override {
    std::lock_guard lk(EnvMutex());
    EnvList vars = ListLocked();
    const MemoryEnvironment real(vars);
    for (const SimulatedVar& sim : kSimulated) {
      if (hidden_.count(detail::ToLowerAscii(sim.name))) continue;
      if (FindVar(vars, sim.name) != vars.end()) continue;
      if (auto v = SimulatedValue(sim, real)) vars.push_back({sim.name, *v});
    }
    return vars;
  }

 private:
  std::set<std::string> hidden_;  // simulated names unset by the program, lower case
};

}  // namespace

Error ValidateEnvVar(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Errorf("env: invalid name \"{}\"", name);
  }
  if (value.find('\0') != std::string_view::npos) {
    return Errorf("env: invalid value for {}", name);
  }
  return {};
}

Environment& ProcessEnvironment() {
  static ProcessEnv* env = new ProcessEnv();
  return *env;
}

Environment& detail::SystemEnvironment() {
  return System();
}

MemoryEnvironment::MemoryEnvironment(EnvList vars) {
  for (EnvVar& v : vars) {
    auto it = FindVar(vars_, v.name);
    if (it != vars_.end()) {
      it->value = std::move(v.value);
    } else {
      vars_.push_back(std::move(v));
    }
  }
}

std::optional<std::string> MemoryEnvironment::Get(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = FindVar(vars_, name);
  if (it == vars_.end()) return std::nullopt;
  return it->value;
}

Error MemoryEnvironment::Set(std::string_view name, std::string_view value) {
  if (Error e = ValidateEnvVar(name, value)) return e;
  std::lock_guard lk(mu_);
  auto it = FindVar(vars_, name);
  if (it != vars_.end()) {
    it->value = std::string(value);
  } else {
    vars_.push_back({std::string(name), std::string(value)});
  }
  return {};
}

Error MemoryEnvironment::Unset(std::string_view name) {
  std::lock_guard lk(mu_);
  std::erase_if(vars_, [&](const EnvVar& v) { return EqualFoldAscii(v.name, name); });
  return {};
}

EnvList MemoryEnvironment::List() const {
  std::lock_guard lk(mu_);
  return vars_;
}

std::optional<std::string> Getenv(std::string_view name) {
  return ProcessEnvironment().Get(name);
}
Error Setenv(std::string_view name, std::string_view value) {
  return ProcessEnvironment().Set(name, value);
}
Error Unsetenv(std::string_view name) {
  return ProcessEnvironment().Unset(name);
}
EnvList Environ() {
  return ProcessEnvironment().List();
}

}  // namespace qel::platform
