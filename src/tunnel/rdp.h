// The two ends of an RDP tunnel: the operator side's local gate that carries each RDP client
// connection as a yamux stream, and the managed computer's side that connects each stream to the
// local RDP service.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/connlimit.h"
#include "base/context.h"
#include "base/net.h"
#include "yamux/config.h"

namespace qel::yamux {
class Session;
}

namespace qel::tunnel {

// The yamux settings of RDP tunnels: the defaults with a connection write time-out of 240 s.
yamux::Config RDPYamuxConfig();

// RDPGate listens on the loopback address for the platform's RDP client and bridges every
// connection to a new stream of the current yamux session (client side), up to the host side's
// stream limit at once and half of it for one client user; past it a connection is closed.
class RDPGate : public std::enable_shared_from_this<RDPGate> {
 public:
  // Use ListenLocalRDP.
  explicit RDPGate(std::unique_ptr<Listener> ln);
  ~RDPGate();
  RDPGate(const RDPGate&) = delete;
  RDPGate& operator=(const RDPGate&) = delete;

  // Installs the session for connections accepted from now on; a different previous session is
  // closed after the lock is released.
  void SetSession(std::shared_ptr<yamux::Session> session);
  // Closes the listener (once).
  void Close();
  // Returns when no bridged connection is active, the time-out has passed or ctx ends.
  void WaitQuiet(const Context& ctx, Duration timeout);
  // True when connections were lost and none is active; resets the lost count in every case.
  bool ConsumeLost();

  std::int32_t Active() const { return active_.load(); }
  Addr Address() const { return ln_->Address(); }

 private:
  friend Result<std::pair<std::shared_ptr<RDPGate>, std::uint16_t>> ListenLocalRDP(
      const Context& ctx);
  void acceptLoop(const Context& ctx);
  void bridge(const Context& ctx, ConnPtr local, ConnSlot slot);

  std::unique_ptr<Listener> ln_;
  std::once_flag close_ln_;
  std::shared_mutex mu_;  // guards session_
  std::shared_ptr<yamux::Session> session_;
  std::atomic<std::int32_t> active_{0};
  std::atomic<std::int32_t> lost_{0};
};

// Listens on 127.0.0.1:0 and starts the gate's accept task under ctx; returns the gate and its
// port.
Result<std::pair<std::shared_ptr<RDPGate>, std::uint16_t>> ListenLocalRDP(const Context& ctx);

// Streams one RDP tunnel serves at once; an RDP client uses one or two.
inline constexpr std::size_t kRDPStreamLimit = 16;

// Serves the streams of an RDP tunnel's yamux session (server side), connecting each to the RDP
// service at rdp_addr, until accepting fails; returns the accept error. Streams beyond
// max_streams at once are closed as they arrive and logged.
Error AcceptRDP(const Context& ctx, const std::shared_ptr<yamux::Session>& session,
                std::string_view rdp_addr, std::size_t max_streams = kRDPStreamLimit);

}  // namespace qel::tunnel
