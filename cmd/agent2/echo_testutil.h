// Test peers of the agent's tunnels: a TCP echo service standing in for the local RDP port, and
// the viewer end of an RDP tunnel that proves bytes go round through the relay.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "controlserver/server.h"
#include "yamux/session.h"

namespace qel::agent2 {

// A TCP service standing in for the RDP port: echoes every byte back.
class EchoService {
 public:
  EchoService();
  ~EchoService();
  std::string Port() const;

 private:
  std::unique_ptr<Listener> ln_;
  std::jthread accept_;
  std::vector<std::jthread> conns_;
};

// Connects as the session's viewer, sends 100000 bytes on one stream and expects them back. The
// viewer's yamux session is kept in mux (when given) so that the caller decides when it ends.
::testing::AssertionResult RDPRoundTrip(controlserver::ControlServer& server,
                                        const controlserver::Session& session,
                                        std::shared_ptr<yamux::Session>* mux = nullptr);

}  // namespace qel::agent2
