// LAN TCP: the host's private IPv4 addresses, its LAN listener and the viewer's LAN dial.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/net.h"
#include "platform/iphlp.h"

namespace qel::peerpath {

inline constexpr Duration kLANDialTimeout = std::chrono::milliseconds(400);

// The interface list (tests inject theirs).
using InterfaceSource = std::function<Result<std::vector<platform::InterfaceAddrs>>()>;

// Every IPv4 address of every interface that is up and not a loopback interface, in interface
// order, without unspecified or repeated addresses, and without loopback addresses except those
// of an interface given by the platform's interface file. An error gives an empty list.
std::vector<std::string> PrivateIPv4(const InterfaceSource& source = {});

struct LANListenOptions {
  std::string address = "0.0.0.0:0";  // every IPv4 interface, a system-chosen port
  InterfaceSource interfaces;         // none: the machine's interfaces
};

struct LANListener {
  std::shared_ptr<Listener> listener;
  std::vector<std::string> addresses;  // ip:port
};

// Listens for LAN connections; the listener is closed when ctx ends.
Result<LANListener> ListenLAN(const Context& ctx, const LANListenOptions& options = {});

// Dials the addresses in order, each with the time-out (400 ms when zero or negative); the first
// connection wins. An empty list gives ErrRejected; otherwise the last error.
Result<ConnPtr> DialLAN(const Context& ctx, const std::vector<std::string>& addresses,
                        Duration timeout = {});

}  // namespace qel::peerpath
