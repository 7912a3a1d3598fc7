// Settings of a yamux session, their defaults and their validation.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace qel::yamux {

struct Config {
  // Incoming streams that may wait for Accept; further ones are reset. Also bounds how many
  // streams this side may have opened without the peer's acknowledgement.
  int accept_backlog = 256;
  // Pings the peer every keep_alive_interval; an unanswered ping ends the session.
  bool enable_keep_alive = true;
  Duration keep_alive_interval = std::chrono::seconds(30);
  // A write to the connection that takes longer (in real time) ends the session; also how long
  // a ping may wait for its answer (on the clock below).
  Duration connection_write_timeout = std::chrono::seconds(10);
  // The largest receive window a stream grants the peer (at least the initial 256 KiB).
  std::uint32_t max_stream_window_size = 256 * 1024;
  // An opened stream not acknowledged by the peer within this time ends the session (0: never).
  Duration stream_open_timeout = std::chrono::seconds(75);
  // A stream half-closed by this side whose peer does not close within this time is reset
  // (0: never).
  Duration stream_close_timeout = std::chrono::seconds(300);
  // Where the session's log lines go.
  std::shared_ptr<Writer> log_output;
  // The clock behind the session's time-outs and its streams' deadlines.
  Clock* clock = &RealClock();
};

// The defaults, with the log going to standard error.
Config DefaultConfig();

// Checks a configuration; the error names the first bad setting.
Error VerifyConfig(const Config& config);

}  // namespace qel::yamux
