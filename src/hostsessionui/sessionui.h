// The files shared with the host tray of one Windows session: the folder of its exchange, the
// list of live incoming sessions it shows, the end markers through which it ends a session, and
// the quiet-mode setting.
//
// Each session's tray has a folder of its own, ConfigDir\ui\<session id>, that only the session's
// user and the service can write. Every read of it goes through a folder handle that never
// follows a link, and a file counts only when the session's user or the service owns it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/folderhandle.h"

namespace qel::hostsessionui {

// The cause of a tracked context whose session the local user ended from the tray.
extern const Error ErrEndedByHost;

// Where one session's tray exchange lives and whose files count there.
struct Place {
  std::filesystem::path config_dir;  // the product configuration folder
  std::uint32_t session = 1;         // the Windows session whose tray is served
  platform::UserID user = 0;         // that session's user
  platform::UserID self = 0;         // this process's own account (the service)
};
// The tray this process serves: its own session, or the active console session when it runs in
// the services session; the user from the session table.
Place DefaultPlace();
// The tray of one Windows session, as this process reaches it; the user from the session table.
Place PlaceFor(std::uint32_t session);

// Opens ConfigDir\ui\<session>, creating it for the session's user (the service alone when it
// cannot be handed to that user); an entry there that is a link is refused.
Result<platform::FolderHandle> OpenSessionFolder(const Place& p);
// A sub-folder of the session folder ("requests", "incoming", ...), created when missing.
Result<platform::FolderHandle> OpenQueueFolder(const Place& p, std::string_view name);
// A sub-folder of parent that the session's user can write (the service alone when it cannot be
// handed to that user).
Result<platform::FolderHandle> MakeQueueSub(const Place& p, const platform::FolderHandle& parent,
                                            std::string_view name);
// True when a file of the folder was written by the session's user or by the service.
bool OwnedByTrayOrService(const Place& p, const platform::FolderEntry& e);

// The session id as a file name: trimmed; empty when it holds anything but ASCII letters,
// digits, '-', '_' and '.', or only dots.
std::string safeID(std::string_view session_id);
// File names for a session id, inside the session folder ("incoming/<id>.json",
// "end-session/<id>", "incoming/<id>.end"); empty when safeID refuses the id.
std::string incomingPath(std::string_view session_id);
std::string endPath(std::string_view session_id);
std::string incomingEndPath(std::string_view session_id);

// The requester as the tray shows it: trimmed, "удалённый пользователь" when empty.
std::string displayRequester(std::string_view requester);

// Lists the session for the tray; nothing is written (and no error) for an id safeID refuses.
Error WriteIncoming(const Place& p, std::string_view session_id, std::string_view mode,
                    std::string_view requester);
// Removes the listing and both end markers; errors ignored.
void ClearIncoming(const Place& p, std::string_view session_id);
// True (and both markers removed) when the tray has asked to end the session.
bool TakeEndMarker(const Place& p, std::string_view session_id);
// As TakeEndMarker, in an open session folder.
bool takeEndMarkerIn(const platform::FolderHandle& dir, const Place& p,
                     std::string_view session_id);

// device-settings.json in ConfigDir: {"quiet_mode":bool}.
Error WriteSettings(const std::filesystem::path& config_dir, bool quiet);
Error ApplyQuietMode(const std::filesystem::path& config_dir, std::optional<bool> quiet);
// The stored quiet mode; false when the file is missing or unreadable.
bool Quiet(const std::filesystem::path& config_dir);
Error WriteSettings(bool quiet);
Error ApplyQuietMode(std::optional<bool> quiet);
bool Quiet();

struct TrackTiming {
  Duration refresh = std::chrono::seconds(8);
  Duration end_poll = std::chrono::milliseconds(300);
};

// Lists a session for the tray while it runs: the listing is rewritten every refresh interval,
// and an end marker from the tray cancels the returned context with ErrEndedByHost. Calling stop
// cancels the context (without a cause), removes the files and waits for the watcher; no
// refresh re-creates the listing after stop. A refused id runs untracked.
std::pair<Context, std::function<void()>> Track(const Context& ctx, std::string_view session_id,
                                                std::string_view mode, std::string_view requester,
                                                const Place& p, Clock& clock = RealClock(),
                                                TrackTiming timing = {});
std::pair<Context, std::function<void()>> Track(const Context& ctx, std::string_view session_id,
                                                std::string_view mode, std::string_view requester);

}  // namespace qel::hostsessionui
