#include "controlserver/client_testutil.h"

#include "controlserver/udp.h"

namespace qel::controlserver::testutil {

constexpr Duration kWait = std::chrono::seconds(5);

Result<netutil::DialResult> Dial(const std::string& url, const netutil::Header& header) {
  netutil::Dialer d;
  d.handshake_timeout = kWait;
  return d.Dial(Context::Background(), url, header);
}

int RefusedStatus(const Error& err) {
  auto* h = As<netutil::HandshakeError>(err);
  return h ? h->Status() : 0;
}

netutil::Header AgentHeader(const std::string& token) {
  netutil::Header h;
  h.Set("X-Agent-Token", token);
  return h;
}

netutil::Header BearerHeader(const std::string& token) {
  netutil::Header h;
  h.Set("Authorization", "Bearer " + token);
  return h;
}

HTTPAnswer Call(const std::string& method, const std::string& url, const netutil::Header& header,
                const std::string& body) {
  static auto transport = std::make_shared<netutil::Transport>(netutil::Transport::Options{});
  netutil::Client client(transport, kWait);
  auto req = netutil::NewRequest(method, url, body);
  if (!req) return {0, req.error().Message(), {}};
  for (const auto& [k, v] : header.Entries()) req->header.Add(k, v);
  auto res = client.Do(Context::Background(), *req);
  if (!res) return {0, res.error().Message(), {}};
  auto text = res->ReadBody();
  return {res->status_code, text ? *text : text.error().Message(), res->header};
}

Result<netutil::Message> Read(const netutil::WebSocketPtr& ws) {
  (void)ws->SetReadDeadline(RealClock().Now() + kWait);
  return ws->ReadMessage();
}

Bytes RelayPacket(std::uint8_t kind, char role, std::uint64_t nonce, const std::string& sid,
                  ByteView key, std::string_view label) {
  Bytes p = {0x00, kind, static_cast<std::uint8_t>(role)};
  for (int shift = 56; shift >= 0; shift -= 8)
    p.push_back(static_cast<std::uint8_t>(nonce >> shift));
  p.push_back(static_cast<std::uint8_t>(sid.size()));
  p.insert(p.end(), sid.begin(), sid.end());
  auto mac = RelayMAC(label, key, p);
  p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

Result<Bytes> ReadDatagram(PacketConn& sock, UDPAddr* from) {
  Bytes buf(65536);
  (void)sock.SetReadDeadline(RealClock().Now() + kWait);
  auto got = sock.ReadFrom(MutableByteView(buf.data(), buf.size()));
  if (!got) return Unexpected(got.error());
  buf.resize(got->first);
  if (from) *from = got->second;
  return buf;
}

}  // namespace qel::controlserver::testutil
