// The yamux session as the server side, fed frames from the input: the header codec, the
// session's state machine and its streams' data.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util/fuzzconn.h"
#include "yamux/header.h"
#include "yamux/session.h"

namespace {

using qel::fuzz::Check;
namespace yamux = qel::yamux;

// What each stream's data frames carry, in input order: what a stream delivers is a prefix.
std::map<std::uint32_t, std::string> DataByStream(std::string_view in) {
  std::map<std::uint32_t, std::string> out;
  while (in.size() >= yamux::kHeaderSize) {
    yamux::Header h = yamux::DecodeHeader(qel::AsBytes(in.substr(0, yamux::kHeaderSize)));
    in.remove_prefix(yamux::kHeaderSize);
    if (yamux::ValidateHeader(h)) break;
    if (h.type != yamux::MsgType::kData) continue;
    std::size_t n = std::min<std::size_t>(h.length, in.size());
    out[h.stream_id].append(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any 12 bytes decode, and encode back to themselves.
  if (size >= yamux::kHeaderSize) {
    yamux::Header h = yamux::DecodeHeader({data, yamux::kHeaderSize});
    yamux::HeaderBytes b = yamux::EncodeHeader(h);
    Check(std::memcmp(b.data(), data, yamux::kHeaderSize) == 0, "header round trip");
  }

  yamux::Config cfg = yamux::DefaultConfig();
  cfg.enable_keep_alive = false;
  cfg.accept_backlog = 8;
  auto conn = std::make_shared<qel::fuzz::FixedConn>(std::string(in));
  auto session = yamux::Server(conn, cfg);
  Check(session.has_value(), "session starts");

  std::map<std::uint32_t, std::string> want = DataByStream(in);
  // The input ends in end of stream, which shuts the session down: every accept and read below
  // ends then.
  for (;;) {
    auto stream = (*session)->AcceptStream();
    if (!stream) break;
    std::string got;
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      Check(got.size() <= size, "stream delivers no more than the input");
    }
    const std::string& sent = want[(*stream)->StreamID()];
    Check(sent.compare(0, got.size(), got) == 0, "stream data is what its frames carried");
  }
  (*session)->Close();
  return 0;
}
