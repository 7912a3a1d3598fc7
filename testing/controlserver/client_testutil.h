// Small clients of the control server for its own tests: websocket dials, UDP packets.
#pragma once

#include <string>

#include "base/net.h"
#include "controlserver/server.h"
#include "netutil/websocket.h"

namespace qel::controlserver::testutil {

// Dials a websocket of the server with extra request headers (5 s handshake limit).
Result<netutil::DialResult> Dial(const std::string& url, const netutil::Header& header = {});
// The status of a refused dial (0 when it did not fail with an HTTP answer).
int RefusedStatus(const Error& err);
netutil::Header AgentHeader(const std::string& token);
netutil::Header BearerHeader(const std::string& token);

struct HTTPAnswer {
  int status = 0;  // 0: no answer (the error is in body)
  std::string body;
  netutil::Header header;
};
// One HTTP request, direct (no proxy), 5 s limit.
HTTPAnswer Call(const std::string& method, const std::string& url,
                const netutil::Header& header = {}, const std::string& body = {});

// The next data message, waiting at most 5 s.
Result<netutil::Message> Read(const netutil::WebSocketPtr& ws);

// A bind or release packet signed with key and label.
Bytes RelayPacket(std::uint8_t kind, char role, std::uint64_t nonce, const std::string& sid,
                  ByteView key, std::string_view label);

// The next datagram on sock, waiting at most 5 s.
Result<Bytes> ReadDatagram(PacketConn& sock, UDPAddr* from = nullptr);

}  // namespace qel::controlserver::testutil
