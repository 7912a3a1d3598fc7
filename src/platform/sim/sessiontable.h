// The session simulation's table (sessions.h): the machine's sessions and the processes that
// stand for a session's system programs, kept in ROOT/.kernel/sessions.json, as tests and tools
// write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sessions.h"

namespace qel::platform {

// The simulation's session table, as tests and tools write it.
struct SessionTable {
  struct Session {
    SessionId id = 0;
    std::string station;
    std::uint32_t state = 0;
    std::string user;       // the logged-on user's account name; empty at the logon screen
    std::string domain;     // the user's domain (the computer for local accounts)
    std::string display;    // the X display that shows the session (":99"); empty: none
    std::uint32_t uid = 0;  // the Linux user that stands for the session user
    bool operator==(const Session&) const = default;
    // "DOMAIN\user", "user" without a domain, empty without a user.
    std::string Account() const;
  };
  struct Process {
    std::uint32_t pid = 0;
    std::string name;
    SessionId session = 0;
    std::string account;  // the token's user: "SYSTEM" or the session user
    bool operator==(const Process&) const = default;
  };
  std::optional<SessionId> console;  // the active console session; nullopt: none (0xFFFFFFFF)
  std::vector<Session> sessions;
  std::vector<Process> processes;

  const Session* Find(SessionId id) const;
  // The table in force: the file when there is one, else the default machine.
  static SessionTable Load();
  // Writes the file (NAME.tmp renamed into place).
  Error Save() const;
  // The default machine: services session 0 and the active console session 1 of this user.
  static SessionTable Default();
};

// The names of the connect states ("active", "connected", ..., "init"), and back.
std::string_view ConnectStateName(std::uint32_t state);
std::optional<std::uint32_t> ParseConnectState(std::string_view name);

}  // namespace qel::platform
