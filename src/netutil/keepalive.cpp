#include "netutil/keepalive.h"

namespace qel::netutil {

void ArmControlRead(WebSocket& conn, std::mutex& mu, const KeepAliveTiming& timing) {
  WebSocket* c = &conn;
  std::mutex* m = &mu;
  KeepAliveTiming t = timing;
  conn.SetPongHandler([c, t](std::string_view) { return BumpControlRead(*c, t); });
  conn.SetPingHandler([c, m, t](std::string_view payload) -> Error {
    if (Error e = BumpControlRead(*c, t)) return e;
    std::lock_guard lk(*m);
    return c->WriteControl(MessageType::kPong, AsBytes(payload), t.clock->Now() + t.write_wait);
  });
}

Error BumpControlRead(WebSocket& conn, const KeepAliveTiming& timing) {
  return conn.SetReadDeadline(timing.clock->Now() + timing.read_wait);
}

std::jthread StartControlPing(WebSocketPtr conn, std::mutex& mu, Signal done,
                              const KeepAliveTiming& timing) {
  return std::jthread([conn = std::move(conn), &mu, done, timing](std::stop_token stop) {
    Signal quit;
    std::stop_callback on_stop(stop, [quit] { quit.Close(); });
    for (;;) {
      Signal tick = timing.clock->After(timing.ping_every);
      int fired = Select().Wait(tick).Wait(done).Wait(quit).Run();
      if (fired != 0) return;
      Error err;
      {
        std::lock_guard lk(mu);
        static const std::uint8_t kPayload[] = {'b'};
        err = conn->WriteControl(MessageType::kPing, ByteView(kPayload, 1),
                                 timing.clock->Now() + timing.write_wait);
      }
      if (err) {
        if (ConnPtr under = conn->UnderlyingConn()) {
          (void)under->Close();
        } else {
          (void)conn->Close();
        }
        return;
      }
    }
  });
}

}  // namespace qel::netutil
