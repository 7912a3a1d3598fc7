// The network watch: a fingerprint of the machine's addresses and default route, taken every
// 2 s; a change lifts every direct-path block of the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "platform/iphlp.h"

namespace qel::peerpath {

inline constexpr Duration kNetworkWatchInterval = std::chrono::seconds(2);

// Starts the process's network watch once; later calls do nothing.
void WatchNetwork();

// The addresses of the up, non-loopback interfaces sorted and joined with ",", then "|" and the
// gateway text; empty when there is neither an address nor a gateway.
std::string networkFingerprint(const std::vector<platform::InterfaceAddrs>& interfaces,
                               std::string_view gateway);

// "next-hop#ifindex" of the best IPv4 default route in a forward table (the IP helper's buffer
// layout); empty when there is none.
std::string gatewayFromForwardTable(ByteView table);

// The default gateway text of this machine, from the system's forward table.
std::string defaultGateway();

// The fingerprint of this machine now.
std::string currentFingerprint();

// The watch loop: takes a fingerprint, then every interval another; when both the remembered and
// the new one are non-empty and differ, clears the block table. Runs until ctx ends.
void runNetworkWatch(const Context& ctx, const std::function<std::string()>& fingerprint,
                     Clock& clock, Duration interval = kNetworkWatchInterval);

}  // namespace qel::peerpath
