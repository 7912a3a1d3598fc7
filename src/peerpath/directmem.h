// Direct-path blocking: the process-wide table of peers whose direct paths are paused, and the
// per-session gate that decides from the session's own history when to pause them.
//
// Lock order: a gate's lock is taken before the table's lock, never the reverse.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace qel::peerpath {

// A direct path is paused this long after it failed.
inline constexpr Duration kDirectBlock = std::chrono::seconds(900);
// A direct path that lived less than this counts as failed at once.
inline constexpr Duration kFastClose = std::chrono::seconds(3);
// Closes of UDP-based paths counted within this window; kCloseLimit of them pause the path.
inline constexpr Duration kCloseWindow = std::chrono::seconds(180);
inline constexpr std::size_t kCloseLimit = 3;

// The table's epoch; ClearDirectBlocks raises it.
std::uint64_t Epoch();
// Records that direct paths to peer_id are blocked until the time (replacing an earlier entry);
// ignored for an empty id or the zero time.
void RememberBlock(std::string_view peer_id, TimePoint until);
// The peer's block time while now is before it; an expired entry is deleted.
std::optional<TimePoint> BlockedUntil(std::string_view peer_id, TimePoint now);
// Empties the table and raises the epoch.
void ClearDirectBlocks();

// directGate is one host session's view of its peer's direct-path blocks.
class directGate {
 public:
  explicit directGate(std::string peer_id, Clock& clock = RealClock());

  // True while now is before the block time (the epoch is not looked at).
  bool blocked() const;
  // blockUntil(now + d).
  void block(Duration d);
  // Keeps the later of the current and the given time, takes the current epoch and records the
  // block in the table.
  void blockUntil(TimePoint t);
  // Waits out a block in steps of at most 1 s; a changed epoch lifts it. False when the context
  // ends.
  bool wait(const Context& ctx);
  // Counts the close of a path of this kind ("udp" and "relay_udp" only); the third within
  // 180 s blocks for 900 s and returns true.
  bool noteClose(std::string_view kind);

  TimePoint blockedUntilTime() const;
  Clock& clock() const { return clock_; }

 private:
  mutable std::mutex mu_;
  const std::string peer_id_;
  Clock& clock_;
  std::uint64_t epoch_ = 0;
  TimePoint until_{};
  std::vector<TimePoint> closes_;
};

// A missing gate is never blocked.
inline bool gateBlocked(const directGate* g) {
  return g && g->blocked();
}

}  // namespace qel::peerpath
