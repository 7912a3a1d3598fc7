// The prompts, notices and alerts for the person at the managed computer. Each goes through the
// session's tray queue first; when no tray answers, the agent shows a small PowerShell window
// itself (a Yes/No box, an OK box or a corner notice).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hostconsent/queue.h"

namespace qel::hostconsent {

// Mode words for prompts and for the connection notice.
std::string modeLabel(std::string_view mode);
std::string connectedMode(std::string_view mode);

// Session consent before a remote session; false on refusal or time-out (120 s).
bool Prompt(const Context& ctx, const Env& env, std::string_view requester_email,
            std::string_view mode, bool is_guest, bool is_support);
// Consent to wait for an invited guest (180 s).
bool PromptInvite(const Context& ctx, const Env& env, std::string_view invite_id,
                  std::string_view requester_email, std::string_view invite_code,
                  std::string_view device_name);
struct SupportViewAnswer {
  bool accepted = false;
  bool timed_out = false;
  std::string comment;
};
// Consent to view another computer (300 s); the user may give a reason with a refusal.
SupportViewAnswer PromptSupportView(const Context& ctx, const Env& env,
                                    std::string_view requester_email,
                                    std::string_view host_device_name, std::string_view mode);
// The connection notice; waits at most 4 s for the tray.
void ShowNotice(const Env& env, std::string_view who, std::string_view mode);
// An information message with an OK button; waits for a claiming tray up to 120 s.
void ShowAlert(const Env& env, std::string_view title, std::string_view message);
// Asks the tray to open the local screen viewer; a limit of zero or less waits 30 s.
Error OpenURLViaTray(const Context& ctx, const Env& env, std::string_view url, Duration limit);
// The notice of one tunnel, unless quiet mode is on.
void AnnounceConnected(const Env& env, std::string_view requester, std::string_view mode);

// Scripts.
// The text with every single quote PowerShell knows doubled, for a single-quoted string.
std::string psEscape(std::string_view s);
std::string yesNoScript(std::string_view title, std::string_view message);
std::string okScript(std::string_view title, std::string_view message);
std::string noticeScript(std::string_view who, std::string_view mode);
// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe, or the bare name.
std::string powershellExe();
// The arguments of a script run.
std::vector<std::string> scriptArgs(std::string_view window_style, const std::string& path);

// Runs a script in this process's session and waits for it: an error unless it exits with 0.
// In the services session nobody could see it: that fails at once.
Error runVisibleScript(const Env& env, std::string_view script);
// The Yes/No box in this process's session: true only for Yes.
bool showYesNoFallback(const Env& env, std::string_view title, std::string_view message);
// The Yes/No box whose answer lands in the queue's response file, unless one is there first.
void showYesNoFallbackToFile(const Env& env, std::string_view title, std::string_view message,
                             const platform::FolderHandle& responses, std::string_view name);
void showOKWhereUserCanSee(const Env& env, std::string_view title, std::string_view message);
void showNoticeWhereUserCanSee(const Env& env, std::string_view who, std::string_view mode);

}  // namespace qel::hostconsent
