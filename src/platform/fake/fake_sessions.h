// Scriptable sessions and tokens for tests: the console session, the session list, user names
// and tokens per session, account lookups, the process snapshot with each process's token, the
// own token, which privileges enable, and whether the enumeration and console functions exist.
// Calls are counted so a test sees what was asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sessions.h"

namespace qel::platform {

class FakeSessions final : public Sessions {
 public:
  std::mutex mu;
  // Scripting; guarded by mu.
  std::optional<SessionId> console = 1;  // nullopt: the function can't be found
  bool enumerate_missing = false, user_name_missing = false;
  Error enumerate_error;
  std::vector<SessionEntry> sessions;
  std::map<SessionId, std::string> user_names;   // WTSQuerySessionInformation answers
  std::map<SessionId, Token> user_tokens;        // sessions with a logged-on user
  std::map<SessionId, Error> user_token_errors;  // other failures than "no token"
  std::map<std::string, std::pair<std::string, std::string>> accounts;  // by SID
  struct Proc {
    ProcessEntry entry;
    std::optional<Token> token;  // nullopt: its token can't be opened
  };
  std::vector<Proc> processes;
  Token self = MakeToken("SYSTEM", 0);
  std::set<std::string> refused_privileges;  // EnablePrivilege fails for these
  Error set_session_error;
  Error set_thread_error, revert_error;

  // Observations.
  std::vector<std::string> enabled;  // privileges enabled, in order
  // Every SetThreadToken: the user impersonated ("" for a revert).
  std::vector<std::string> thread_tokens;
  int user_token_queries = 0;

  std::optional<SessionId> ActiveConsoleSession() override;
  std::optional<Result<std::vector<SessionEntry>>> EnumerateSessions() override;
  std::optional<Result<std::string>> SessionUserName(SessionId session) override;
  Result<Token> QueryUserToken(SessionId session) override;
  Result<std::pair<std::string, std::string>> LookupAccount(std::string_view sid) override;
  Result<std::vector<ProcessEntry>> Processes() override;
  Result<SessionId> ProcessSession(std::uint32_t pid) override;
  Result<Token> ProcessToken(std::uint32_t pid) override;
  Token CurrentToken() override;
  Error EnablePrivilege(std::string_view privilege) override;
  Result<Token> SetTokenSession(const Token& token, SessionId session) override;
  Error SetThreadToken(const std::optional<Token>& token) override;
  std::optional<Token> ThreadToken() override;

  // A logged-on user in a session: its name, token and account lookup.
  std::map<std::thread::id, Token> impersonating;

  void LogOn(SessionId session, std::string_view domain, std::string_view user);
};

}  // namespace qel::platform
