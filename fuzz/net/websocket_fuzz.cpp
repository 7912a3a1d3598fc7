// The websocket frame reader, as a server (masked frames) or a client (unmasked ones), with or
// without a read limit. Every message read keeps to the limit, and written out again and read
// back it is the same message.
#include <string>
#include <vector>

#include "netutil/websocket.h"
#include "util/fuzzconn.h"

namespace {

using qel::fuzz::Check;
namespace netutil = qel::netutil;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::QuietLogs();
  qel::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  bool server = mode & 1;
  std::size_t limit = (mode & 2) ? 0 : static_cast<std::size_t>(mode >> 2) * 16;
  std::size_t chunk = in.Byte() & 15;
  auto conn = std::make_shared<qel::fuzz::FixedConn>(std::string(in.Rest()), chunk);
  auto ws = netutil::NewWebSocket(conn, server);
  ws->SetReadLimit(limit);

  std::vector<netutil::Message> got;
  for (;;) {
    auto m = ws->ReadMessage();
    if (!m) break;
    Check(m->type == netutil::MessageType::kText || m->type == netutil::MessageType::kBinary,
          "only data messages are returned");
    Check(limit == 0 || m->data.size() <= limit, "read limit");
    Check(m->data.size() <= size, "message no larger than the input");
    got.push_back(std::move(*m));
  }

  // The other side's writer, and a reader of what it wrote.
  auto out = std::make_shared<qel::fuzz::FixedConn>("");
  auto writer = netutil::NewWebSocket(out, !server);
  for (const auto& m : got) Check(!writer->WriteMessage(m.type, m.data), "write");
  auto back = netutil::NewWebSocket(std::make_shared<qel::fuzz::FixedConn>(out->Written()), server);
  for (const auto& m : got) {
    auto r = back->ReadMessage();
    Check(r.has_value(), "a written message reads back");
    Check(r->type == m.type && r->data == m.data, "a written message reads back the same");
  }
  return 0;
}
