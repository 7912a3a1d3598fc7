// Keep-alive of the control websocket: a read deadline that every pong, ping and message moves
// 15 s ahead, and pings every 5 s. mu is the caller's mutex that guards every write to the
// connection; pongs and pings are written under it.
#pragma once

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "netutil/websocket.h"

namespace qel::netutil {

inline constexpr Duration ControlReadWait = std::chrono::seconds(15);
inline constexpr Duration ControlPingEvery = std::chrono::seconds(5);

// The times and clock of the keep-alive (tests shorten them or use a test clock).
struct KeepAliveTiming {
  Duration read_wait = ControlReadWait;
  Duration ping_every = ControlPingEvery;
  Duration write_wait = std::chrono::seconds(5);
  Clock* clock = &RealClock();
};

// Installs the handlers: a pong moves the read deadline; a ping moves it and is answered, under
// mu, with a pong of the same payload (write deadline now + 5 s). Errors fail the read.
void ArmControlRead(WebSocket& conn, std::mutex& mu, const KeepAliveTiming& timing = {});

// Sets the read deadline to now + 15 s; callers call it before every read.
Error BumpControlRead(WebSocket& conn, const KeepAliveTiming& timing = {});

// Starts the ping task: every 5 s until done closes (or the thread is asked to stop), a ping
// with payload "b" is written under mu with a write deadline of now + 5 s. On a write error it
// closes the network connection (so the pending read fails) and ends.
std::jthread StartControlPing(WebSocketPtr conn, std::mutex& mu, Signal done,
                              const KeepAliveTiming& timing = {});

}  // namespace qel::netutil
