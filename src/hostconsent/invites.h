// The once-per-invite gate: of every process of the agent, only the first to see an invite id
// prompts for it, and a server that repeats an invite within 24 hours gets no second prompt.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"

namespace qel::hostconsent {

// Claims the invite through a marker file in ConfigDir\ui\claimed-invites: true only when this
// call created it (or replaced a marker older than 24 hours). now is written into the marker.
bool ClaimInvitePrompt(const std::filesystem::path& config_dir, std::string_view invite_id,
                       WallTime now);

// Gives the claim back (removes the marker), for an invite whose prompt could not be started, so
// the server's next repeat of it is asked.
void UnclaimInvitePrompt(const std::filesystem::path& config_dir, std::string_view invite_id);

}  // namespace qel::hostconsent
