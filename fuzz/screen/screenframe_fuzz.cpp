// The screen stream's frame reader over a stream of the input's bytes: frames come out whole and
// in order, none over the payload limit, and writing them again gives back the bytes read.
#include <algorithm>

#include "base/io.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "util/fuzzconn.h"

namespace screen = qel::screen;
using qel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte sets how many bytes each read hands out, so frames also arrive in pieces.
  qel::fuzz::Input in(data, size);
  std::size_t chunk = in.Byte() % 8;
  std::string_view stream = in.Rest();
  qel::fuzz::FixedConn conn{std::string(stream), chunk};
  qel::BytesWriter again;
  std::size_t consumed = 0;
  for (;;) {
    auto m = screen::ReadMsg(conn);
    if (!m) {
      Check(qel::Is(m.error(), qel::ErrEOF) || qel::Is(m.error(), qel::ErrUnexpectedEOF),
            "a frame that cannot be read ends in (unexpected) end of stream");
      // End of stream where a frame ended, or after a header whose payload is missing whole
      // (the payload's read finds the end at once, as the tests pin).
      if (qel::Is(m.error(), qel::ErrEOF)) {
        std::size_t left = stream.size() - consumed;
        Check(left == 0 || left == 5, "EOF at a frame end or right after a header");
      }
      break;
    }
    Check(m->payload.size() <= screen::MaxFramePayload, "payload within the limit");
    consumed += 5 + m->payload.size();
    Check(consumed <= stream.size(), "a frame reads no more than the stream holds");
    Check(!screen::WriteMsg(again, m->type, m->payload), "a frame that was read writes again");
  }
  const qel::Bytes& out = again.data();
  Check(out.size() == consumed && std::equal(out.begin(), out.end(), data + 1),
        "frames written again are the bytes read");
  return 0;
}
