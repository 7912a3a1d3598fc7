// Test helper: a tunnel's work that echoes every accepted stream.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "peerpath/host.h"

namespace qel::peerpath::testing {

// Echoes every stream until the acceptor fails; returns once every stream has ended.
Error EchoRun(const Context& ctx, StreamAcceptorPtr acc);

}  // namespace qel::peerpath::testing
