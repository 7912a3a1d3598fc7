#include "platform/fake/fake_sessions.h"

namespace qel::platform {

std::optional<SessionId> FakeSessions::ActiveConsoleSession() {
  std::lock_guard lk(mu);
  return console;
}

std::optional<Result<std::vector<SessionEntry>>> FakeSessions::EnumerateSessions() {
  std::lock_guard lk(mu);
  if (enumerate_missing) return std::nullopt;
  if (enumerate_error) return Result<std::vector<SessionEntry>>(Unexpected(enumerate_error));
  return Result<std::vector<SessionEntry>>(sessions);
}

std::optional<Result<std::string>> FakeSessions::SessionUserName(SessionId session) {
  std::lock_guard lk(mu);
  if (user_name_missing) return std::nullopt;
  auto it = user_names.find(session);
  if (it == user_names.end()) return Result<std::string>(Unexpected(SystemError(7022)));
  return Result<std::string>(it->second);
}

Result<Token> FakeSessions::QueryUserToken(SessionId session) {
  std::lock_guard lk(mu);
  ++user_token_queries;
  if (auto e = user_token_errors.find(session); e != user_token_errors.end())
    return Unexpected(e->second);
  auto it = user_tokens.find(session);
  if (it == user_tokens.end()) return Unexpected(SystemError(kErrorNoToken));
  return it->second;
}

Result<std::pair<std::string, std::string>> FakeSessions::LookupAccount(std::string_view sid) {
  std::lock_guard lk(mu);
  auto it = accounts.find(std::string(sid));
  if (it == accounts.end()) return Unexpected(SystemError(1332));
  return it->second;
}

Result<std::vector<ProcessEntry>> FakeSessions::Processes() {
  std::lock_guard lk(mu);
  std::vector<ProcessEntry> out;
  for (const auto& p : processes) out.push_back(p.entry);
  return out;
}

Result<SessionId> FakeSessions::ProcessSession(std::uint32_t pid) {
  std::lock_guard lk(mu);
  for (const auto& p : processes)
    if (p.entry.pid == pid) return p.entry.session;
  return Unexpected(SystemError(87));
}

Result<Token> FakeSessions::ProcessToken(std::uint32_t pid) {
  std::lock_guard lk(mu);
  for (const auto& p : processes) {
    if (p.entry.pid != pid) continue;
    if (!p.token) return Unexpected(SystemError(kErrorAccessDenied));
    return *p.token;
  }
  return Unexpected(SystemError(87));
}

Token FakeSessions::CurrentToken() {
  std::lock_guard lk(mu);
  return self;
}

Error FakeSessions::EnablePrivilege(std::string_view privilege) {
  std::lock_guard lk(mu);
  if (refused_privileges.contains(std::string(privilege))) return SystemError(kErrorNotAllAssigned);
  enabled.emplace_back(privilege);
  return {};
}

Result<Token> FakeSessions::SetTokenSession(const Token& token, SessionId session) {
  std::lock_guard lk(mu);
  if (set_session_error) return Unexpected(set_session_error);
  Token out = token;
  out.session = session;
  return out;
}

Error FakeSessions::SetThreadToken(const std::optional<Token>& token) {
  std::lock_guard lk(mu);
  thread_tokens.push_back(token ? token->user : "");
  if (token && set_thread_error) return set_thread_error;
  if (!token && revert_error) return revert_error;
  if (token) {
    impersonating[std::this_thread::get_id()] = *token;
  } else {
    impersonating.erase(std::this_thread::get_id());
  }
  return {};
}

std::optional<Token> FakeSessions::ThreadToken() {
  std::lock_guard lk(mu);
  auto it = impersonating.find(std::this_thread::get_id());
  if (it == impersonating.end()) return std::nullopt;
  return it->second;
}

void FakeSessions::LogOn(SessionId session, std::string_view domain, std::string_view user) {
  std::lock_guard lk(mu);
  user_names[session] = std::string(user);
  std::string account =
      domain.empty() ? std::string(user) : std::string(domain) + "\\" + std::string(user);
  Token t = MakeToken(account, session);
  user_tokens[session] = t;
  accounts[t.sid] = {std::string(domain), std::string(user)};
}

}  // namespace qel::platform
