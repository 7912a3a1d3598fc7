// Terminal-services sessions and tokens: the session list (WTSEnumerateSessionsW,
// WTSGetActiveConsoleSessionId, WTSQuerySessionInformationW), the user token of a session
// (WTSQueryUserToken), process snapshots and process tokens (CreateToolhelp32Snapshot,
// OpenProcessToken, ProcessIdToSessionId), account lookup (LookupAccountSidW), privileges
// (AdjustTokenPrivileges) and a token's session (SetTokenInformation, TokenSessionId).
//
// Linux has no such sessions; this is a simulation. The machine's sessions are a table under the
// platform root (ROOT/.kernel/sessions.json, platform/sim/sessiontable.h) that tests and tools
// write: the sessions with their window station, connect state, user and X display, and
// processes that stand for the system programs of a session (winlogon.exe, csrss.exe,
// explorer.exe). Without a table the machine has the services session 0 and the console session
// 1, active, with the current Linux user logged on and the process's own X display.
//
// A process's identity (its token's user and session) is recorded in its environment when it is
// started into a session (process.h, ProcessOptions::token): QEL_PLATFORM_SESSION and
// QEL_PLATFORM_ACCOUNT. Another process's identity is read from its start environment
// (/proc/PID/environ) unless the table lists the process; a process that carries neither runs
// in session 1 as the Linux user of its uid. As on Windows, the identity is fixed when a process
// starts. Tokens are plain values here: duplicating one copies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qel::platform {

using SessionId = std::uint32_t;

inline constexpr SessionId kServicesSession = 0;
inline constexpr SessionId kNoSession = 0xFFFFFFFFu;

// Connect states (WTS_CONNECTSTATE_CLASS).
inline constexpr std::uint32_t kWTSActive = 0;
inline constexpr std::uint32_t kWTSConnected = 1;
inline constexpr std::uint32_t kWTSConnectQuery = 2;
inline constexpr std::uint32_t kWTSShadow = 3;
inline constexpr std::uint32_t kWTSDisconnected = 4;
inline constexpr std::uint32_t kWTSIdle = 5;
inline constexpr std::uint32_t kWTSListen = 6;
inline constexpr std::uint32_t kWTSReset = 7;
inline constexpr std::uint32_t kWTSDown = 8;
inline constexpr std::uint32_t kWTSInit = 9;

// System error codes the session calls answer with.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorNoToken = 1008;
inline constexpr std::uint32_t kErrorPrivilegeNotHeld = 1314;
inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;

// The well-known SIDs used by the agent.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kAuthenticatedUsersSid = "S-1-5-11";

// An error with a system error code: Code() finds it in a chain.
class SystemErrorDetail final : public ErrorDetail {
 public:
  SystemErrorDetail(std::uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
  std::string text_;
};
Error SystemError(std::uint32_t code);  // the system's text, e.g. "Access is denied."
// The system error code in err's chain, 0 when none.
std::uint32_t SystemErrorCode(const Error& err);

// One entry of the session enumeration.
struct SessionEntry {
  SessionId id = 0;
  std::string station;  // window-station name ("Console", "RDP-Tcp#3"); may be empty
  std::uint32_t state = 0;
  bool operator==(const SessionEntry&) const = default;
};

// A token: whose it is and in which session it runs.
struct Token {
  std::string user;  // the account, "SYSTEM" for LocalSystem, else "DOMAIN\name" or "name"
  std::string sid;   // the user's SID text
  SessionId session = kNoSession;
  bool operator==(const Token&) const = default;
  bool IsSystem() const { return sid == kLocalSystemSid; }
};

// The SID of an account in the simulation: LocalSystem's well-known SID for "SYSTEM" (also
// "NT AUTHORITY\SYSTEM"), else a machine SID derived from the lower-cased account name.
std::string AccountSid(std::string_view account);
// A token for an account in a session.
Token MakeToken(std::string_view account, SessionId session);

// One running process of a snapshot.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // executable file name ("winlogon.exe")
  SessionId session = kNoSession;
  bool operator==(const ProcessEntry&) const = default;
};

class Sessions {
 public:
  virtual ~Sessions() = default;
  // WTSGetActiveConsoleSessionId; nullopt when the function can't be found.
  virtual std::optional<SessionId> ActiveConsoleSession() = 0;
  // WTSEnumerateSessionsW: every session in platform order; nullopt when the function can't be
  // found, an error when the call fails.
  virtual std::optional<Result<std::vector<SessionEntry>>> EnumerateSessions() = 0;
  // WTSQuerySessionInformationW(WTSUserName); nullopt when the function can't be found.
  virtual std::optional<Result<std::string>> SessionUserName(SessionId session) = 0;
  // WTSQueryUserToken: the session user's token; error code 1008 when nobody is logged on.
  virtual Result<Token> QueryUserToken(SessionId session) = 0;
  // LookupAccountSidW on the local computer: (domain, account).
  virtual Result<std::pair<std::string, std::string>> LookupAccount(std::string_view sid) = 0;
  // A snapshot of the running processes.
  virtual Result<std::vector<ProcessEntry>> Processes() = 0;
  // ProcessIdToSessionId.
  virtual Result<SessionId> ProcessSession(std::uint32_t pid) = 0;
  // OpenProcess and OpenProcessToken of another process.
  virtual Result<Token> ProcessToken(std::uint32_t pid) = 0;
  // The calling process's own token.
  virtual Token CurrentToken() = 0;
  // AdjustTokenPrivileges of one privilege on the own token; error 1300 when the token lacks it.
  virtual Error EnablePrivilege(std::string_view privilege) = 0;
  // SetTokenInformation(TokenSessionId) on a duplicate: needs SeTcbPrivilege (error 1314).
  virtual Result<Token> SetTokenSession(const Token& token, SessionId session) = 0;
  // SetThreadToken of the calling thread (impersonation); nullopt reverts to the process's own
  // identity (RevertToSelf). ThreadToken is the calling thread's impersonation, if any.
  virtual Error SetThreadToken(const std::optional<Token>& token) = 0;
  virtual std::optional<Token> ThreadToken() = 0;
};

// The system's sessions (on Linux: the table under the platform root).
Sessions& SystemSessions();

// The Windows session of the calling process (ProcessIdToSessionId of the own process).
SessionId CurrentSessionId();

// The environment variables that record a started process's place (process.h).
inline constexpr std::string_view kSessionVar = "QEL_PLATFORM_SESSION";
inline constexpr std::string_view kAccountVar = "QEL_PLATFORM_ACCOUNT";
inline constexpr std::string_view kDesktopVar = "QEL_PLATFORM_DESKTOP";

}  // namespace qel::platform
