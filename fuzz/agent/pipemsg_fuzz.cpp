// The agent's pipe connection reading lines off a stream of the input's bytes, and the pipe
// message decoder. Each line that decodes encodes to a fixed point; no line over the limit is
// taken; the connection hands out exactly the lines the stream holds.
#include <algorithm>
#include <string>

#include "agentipc/message.h"
#include "agentipc/pipes.h"
#include "util/fuzzconn.h"

namespace agentipc = qel::agentipc;
using qel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  std::uint8_t mode = in.Byte();
  std::string stream(in.Rest());
  // Now and then (mode 0x80..0x8F) the stream's first line is repeated past the line limit, so
  // that the limit is reached, and the rest follows once; it is then read in pieces of 512 bytes
  // and more, or of 64 for mode 0x81 (a peer that sends its bytes in small pieces: a reader that
  // searched all it held after each piece would take seconds here). Only the part before the
  // first line end repeats: the stream never holds more lines than the input, so that every
  // input runs fast.
  std::size_t chunk = mode & 7;
  const std::size_t firstEnd = std::min(stream.find('\n'), stream.size());
  if ((mode & 0xF0) == 0x80 && firstEnd > 0) {
    const std::string head = stream.substr(0, firstEnd);
    std::string big;
    while (big.size() <= agentipc::kMaxLine + 4096) big += head;
    big += stream.substr(firstEnd);
    stream = std::move(big);
    chunk = mode == 0x81 ? 64 : chunk * 512;
  }

  // The decoder alone: the whole stream as one line.
  if (auto m = agentipc::Decode(stream)) {
    std::string once = agentipc::Encode(*m);
    auto again = agentipc::Decode(once);
    Check(again.has_value(), "an encoded message decodes");
    Check(agentipc::Encode(*again) == once, "message fixed point");
  }

  // Lines off the connection, chunk bytes at a time (0: as much as fits).
  auto fixed = std::make_shared<qel::fuzz::FixedConn>(stream, chunk);
  agentipc::Conn conn(fixed);
  std::size_t pos = 0;  // where the next line starts in the stream
  for (;;) {
    auto m = conn.Recv();
    std::size_t nl = stream.find('\n', pos);
    if (nl == std::string::npos || nl + 1 - pos > agentipc::kMaxLine) {
      // No whole line within the limit is left: the connection reports the end or the overlong
      // line, and closes the connection on the latter.
      Check(!m.has_value(), "no message past the last whole line");
      if (nl != std::string::npos || stream.size() - pos >= agentipc::kMaxLine) {
        Check(fixed->Closed(), "an overlong line closes the connection");
      }
      break;
    }
    std::string_view line(stream.data() + pos, nl + 1 - pos);
    auto want = agentipc::Decode(line);
    Check(m.has_value() == want.has_value(), "the connection decodes the stream's next line");
    if (m) Check(*m == *want, "the connection's message is the line's");
    pos = nl + 1;
  }
  return 0;
}
