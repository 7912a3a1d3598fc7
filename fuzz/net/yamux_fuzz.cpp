// The yamux session as the server side, fed frames from the input: the header codec, the
// session's state machine and its streams' data.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "util/fuzzconn.h"
#include "yamux/header.h"
#include "yamux/session.h"

namespace {

using qel::fuzz::Check;
namespace yamux = qel::yamux;

// What each stream's data frames carry, in input order: what a stream delivers is a prefix. An
// id may be opened again once its stream is gone, so each SYN begins a new stream of that id.
std::map<std::uint32_t, std::vector<std::string>> DataByStream(std::string_view in) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  while (in.size() >= yamux::kHeaderSize) {
    yamux::Header h = yamux::DecodeHeader(qel::AsBytes(in.substr(0, yamux::kHeaderSize)));
    in.remove_prefix(yamux::kHeaderSize);
    if (yamux::ValidateHeader(h)) break;
    auto& streams = out[h.stream_id];
    if (h.Has(yamux::kFlagSYN) || streams.empty()) streams.emplace_back();
    if (h.type != yamux::MsgType::kData) continue;
    std::size_t n = std::min<std::size_t>(h.length, in.size());
    streams.back().append(in.substr(0, n));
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
  cfg.log_output = qel::DiscardWriter();
  cfg.enable_keep_alive = false;
  cfg.accept_backlog = 8;
  auto conn = std::make_shared<qel::fuzz::FixedConn>(std::string(in));
  auto session = yamux::Server(conn, cfg);
  Check(session.has_value(), "session starts");

  auto want = DataByStream(in);
  std::map<std::uint32_t, std::size_t> accepted;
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
    const auto& sent = want[(*stream)->StreamID()];
    std::size_t nth = accepted[(*stream)->StreamID()]++;
    Check(std::any_of(sent.begin() + std::min(nth, sent.size()), sent.end(),
                      [&](const std::string& s) { return s.compare(0, got.size(), got) == 0; }),
          "stream data is what its frames carried");
  }
  (void)(*session)->Close();
  return 0;
}
