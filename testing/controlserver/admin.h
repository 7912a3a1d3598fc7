// The admin API: the scripting operations of ControlServer as JSON over HTTP, for tests that run
// the server as a separate process.
#pragma once

#include "controlserver/server.h"
#include "fixtures/http_server.h"

namespace qel::controlserver {

fixtures::ServerResponse ServeAdmin(ControlServer& server, const fixtures::ServerRequest& req);

}  // namespace qel::controlserver
