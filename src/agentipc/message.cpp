#include "agentipc/message.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qel::agentipc {

using nlohmann::ordered_json;

namespace {

void put(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
template <class N>
void putNumber(ordered_json& o, const char* key, N v) {
  if (v != 0) o[key] = v;
}
void putFlag(ordered_json& o, const char* key, bool v) {
  if (v) o[key] = true;
}

}  // namespace

std::string Encode(const Message& m) {
  ordered_json o = ordered_json::object();
  o["type"] = m.Type;
  put(o, "session_id", m.SessionID);
  put(o, "mode", m.Mode);
  put(o, "ws_base", m.WSBase);
  put(o, "http_base", m.HTTPBase);
  put(o, "token", m.Token);
  put(o, "rdp_addr", m.RDPAddr);
  put(o, "file_transfer", m.FileTransfer);
  putNumber(o, "max_file_bytes", m.MaxFileBytes);
  put(o, "allowed_extensions", m.AllowedExtensions);
  putFlag(o, "allow_insecure", m.AllowInsecure);
  put(o, "session_state", m.SessionState);
  put(o, "desktop", m.Desktop);
  put(o, "error", m.Error);
  put(o, "update_channel", m.UpdateChannel);
  putNumber(o, "host_session_id", m.HostSessionID);
  put(o, "requester_email", m.RequesterEmail);
  putFlag(o, "peer_enabled", m.PeerEnabled);
  put(o, "peer_key", m.PeerKey);
  put(o, "peer_stun", m.PeerSTUN);
  putFlag(o, "peer_relay", m.PeerRelay);
  putFlag(o, "peer_wrap", m.PeerWrap);
  put(o, "identity", m.Identity);
  std::string line = DumpJson(o);
  line.push_back('\n');
  return line;
}

Result<Message> Decode(std::string_view line) {
  auto doc = ParseJson(line);
  if (!doc) return Unexpected(Wrap(doc.error(), "agentipc: decode"));
  if (!doc->is_object()) return Unexpected(Error("agentipc: decode: not an object"));
  Message m;
  unsigned host_session = 0;
  Error e;
  auto read = [&](std::string_view key, auto& out) {
    if (!e) e = ReadField(*doc, key, out);
  };
  read("type", m.Type);
  read("session_id", m.SessionID);
  read("mode", m.Mode);
  read("ws_base", m.WSBase);
  read("http_base", m.HTTPBase);
  read("token", m.Token);
  read("rdp_addr", m.RDPAddr);
  read("file_transfer", m.FileTransfer);
  read("max_file_bytes", m.MaxFileBytes);
  read("allowed_extensions", m.AllowedExtensions);
  read("allow_insecure", m.AllowInsecure);
  read("session_state", m.SessionState);
  read("desktop", m.Desktop);
  read("error", m.Error);
  read("update_channel", m.UpdateChannel);
  read("host_session_id", host_session);
  read("requester_email", m.RequesterEmail);
  read("peer_enabled", m.PeerEnabled);
  read("peer_key", m.PeerKey);
  read("peer_stun", m.PeerSTUN);
  read("peer_relay", m.PeerRelay);
  read("peer_wrap", m.PeerWrap);
  read("identity", m.Identity);
  if (e) return Unexpected(Wrap(e, "agentipc: decode"));
  m.HostSessionID = host_session;
  return m;
}

}  // namespace qel::agentipc
