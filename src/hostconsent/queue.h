// The tray UI queue: what the agent asks of the host tray of a session through files, and how
// it waits for the answers.
//
// A session's queue lives in its session folder (hostsessionui::OpenSessionFolder): requests
// are written into "requests" under their final names, the tray claims one by moving it to
// "busy" and answers in "responses". Every folder is polled, never watched, and read through a
// folder handle that never follows a link; an answer counts only when the session's user or the
// service wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "hostsessionui/sessionui.h"
#include "platform/commands.h"
#include "platform/folderhandle.h"

namespace qel::hostconsent {

inline constexpr std::string_view kRequestsFolder = "requests";
inline constexpr std::string_view kBusyFolder = "busy";
inline constexpr std::string_view kResponsesFolder = "responses";

inline constexpr std::string_view kKindConsent = "";
inline constexpr std::string_view kKindInvite = "host_invite";
inline constexpr std::string_view kKindSupportView = "support_view";
inline constexpr std::string_view kKindNotice = "notice";
inline constexpr std::string_view kKindAlert = "alert";
inline constexpr std::string_view kKindOpenScreen = "open_screen";

inline constexpr Duration consentPromptTimeout = std::chrono::seconds(120);
inline constexpr Duration invitePromptTimeout = std::chrono::seconds(180);
inline constexpr Duration supportViewPromptTimeout = std::chrono::seconds(300);
inline constexpr Duration kQueuePoll = std::chrono::milliseconds(200);

// What a tray must do with each kind of request: the one table the agent, the test tray and
// the tray's own script are checked against.
struct KindContract {
  std::string_view kind;
  std::string_view keys;    // the request's keys, in file order
  std::string_view answer;  // "yes_no", "yes_no_comment", "immediate", "on_dismiss", "open_screen"
  bool default_no;          // the dialog's default button is "Нет"
};
std::span<const KindContract> QueueContract();
const KindContract* FindContract(std::string_view kind);

// One request file.
struct UIRequest {
  std::string id;
  std::string kind;
  std::string invite_id;
  std::string title;
  std::string message;
  std::string headline;
  std::string detail;
  std::string mode_label;
  std::string url;
};
// The compact JSON of a request: consent, invite and support-view requests keep the record's
// key order and leave empty keys out; the others hold only their kind's keys, sorted by name.
std::string encodeRequest(const UIRequest& r);
Result<UIRequest> decodeRequest(std::string_view text);

// The result of a prompt.
struct UIAnswer {
  bool accepted = false;
  std::string comment;
};

// The response "name" of dir, when it is an answer: a plain file of the tray's user or the
// service that parses as an object (a UTF-8 byte-order mark is skipped; a missing "accepted" is
// false; the comment is trimmed). Anything else is no answer yet.
std::optional<UIAnswer> readResponseFile(const platform::FolderHandle& dir, std::string_view name,
                                         const hostsessionui::Place& place);
struct OpenScreenAnswer {
  bool ok = false;
  std::string error;
};
// An open-screen answer counts only when it holds "ok" or "accepted" ("ok" wins).
std::optional<OpenScreenAnswer> readOpenScreenResponse(const platform::FolderHandle& dir,
                                                       std::string_view name,
                                                       const hostsessionui::Place& place);
std::string_view stripUTF8BOM(std::string_view s);

// How the queue and its fallbacks run: the place, the clock, the tray test, the scripts' runner.
struct Env {
  hostsessionui::Place place;
  Clock* clock = &RealClock();
  std::function<bool()> tray_running;             // null: trayAppRunning
  platform::CommandRunnerPtr runner;              // null: the process-wide runner
  std::function<void(std::function<void()>)> go;  // runs a task of its own; null: a thread
  // Starts a hidden script in a session (the agent as SYSTEM in a user's session).
  std::function<Error(std::uint32_t session, const std::filesystem::path& exe,
                      const std::vector<std::string>& args)>
      start_in_session;
  bool is_system = false;
  std::uint32_t own_session = 1;
  std::filesystem::path temp_dir;  // empty: the system's temporary folder
  Logger log;
};
// The process's own wiring.
Env DefaultEnv();

// True when a tray holds the tray mutex of this process's session (product::TrayMutexNames).
bool trayAppRunning();
// The same for the tray of a Windows session: its Local name is looked up in that session's
// namespace (the service in session 0 asking for a user's tray).
bool trayAppRunningIn(std::uint32_t session);

// The generic Yes/No exchange of consent, invite and support-view prompts.
UIAnswer promptUI(const Context& ctx, const Env& env, UIRequest req, Duration limit,
                  bool default_answer);
bool promptYesNo(const Context& ctx, const Env& env, std::string title, std::string message,
                 Duration limit, bool default_answer);
bool promptYesNoInvite(const Context& ctx, const Env& env, std::string invite_id, std::string title,
                       std::string message, Duration limit, bool default_answer);

// Waits for one response; on an answer the request and the response are removed.
bool waitResponse(const Context& ctx, const Env& env, const platform::FolderHandle& responses,
                  const platform::FolderHandle& requests, std::string_view name, Duration limit,
                  bool default_answer);
// The id of a request of the same invite waiting in requests or busy.
std::optional<std::string> findPendingInviteRequest(const platform::FolderHandle& requests,
                                                    const platform::FolderHandle& busy,
                                                    std::string_view invite_id,
                                                    const hostsessionui::Place& place);
void purgeInviteDuplicates(const platform::FolderHandle& requests, std::string_view invite_id,
                           const hostsessionui::Place& place);

}  // namespace qel::hostconsent
