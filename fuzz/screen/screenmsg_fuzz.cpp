// Every payload decoder of the screen stream. The first input byte picks the message type, the
// rest is its payload. Decoders read only inside the payload and keep their stated limits; where
// a message has an encoder, what a decoder read encodes to a fixed point: encoding the decoding
// of an encoding gives the same bytes.
#include <charconv>
#include <string>

#include "base/clock.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "util/fuzzconn.h"

namespace screen = qel::screen;
using qel::Bytes;
using qel::ByteView;
using qel::fuzz::Check;

namespace {

// Encode(Decode(x)) is stable under another Decode/Encode.
template <class Decode, class Encode>
void fixedPoint(ByteView payload, Decode decode, Encode encode, const char* what) {
  Bytes once = encode(decode(payload));
  Bytes twice = encode(decode(once));
  Check(once == twice, what);
}

bool inside(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const qel::FakeClock& fixedClock() {
  static const auto* c = new qel::FakeClock();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t type = data[0];
  ByteView p(data + 1, size - 1);
  switch (type) {
    case screen::MsgMonitors: {
      auto d = screen::DecodeMonitors(p);
      Check(d.size() <= 255 && 1 + 16 * d.size() <= p.size() + (d.empty() ? 1 : 0),
            "monitors: entries lie inside the payload");
      fixedPoint(p, screen::DecodeMonitors, screen::EncodeMonitors, "monitors fixed point");
      break;
    }
    case screen::MsgPolicy: {
      auto pol = screen::DecodePolicy(p);
      Check(pol.Mode.size() <= 255 && pol.Extensions.size() <= 0xFFFF, "policy field sizes");
      fixedPoint(
          p, screen::DecodePolicy,
          [](const screen::PolicyPayload& x) {
            return screen::EncodePolicy(x.Mode, x.MaxBytes, x.Extensions);
          },
          "policy fixed point");
      break;
    }
    case screen::MsgFileList:
    case screen::MsgFileOffer: {
      ByteView list = type == screen::MsgFileOffer && p.size() >= 4 ? p.subspan(4) : p;
      auto files = screen::DecodeFileList(list);
      std::size_t bytes = 2;
      for (const auto& f : files) bytes += 10 + f.Name.size();
      Check(files.empty() || bytes <= list.size(), "file list: entries lie inside the payload");
      fixedPoint(list, screen::DecodeFileList, screen::EncodeFileList, "file list fixed point");
      if (type == screen::MsgFileOffer) {
        // The offer is its generation and then a file list.
        Bytes offer = screen::EncodeFileOffer(7, files);
        Check(screen::DecodeFileList(ByteView(offer).subspan(4)).size() ==
                  std::min<std::size_t>(files.size(), 500),
              "offer carries the list");
      }
      break;
    }
    case screen::MsgFileDir: {
      auto dir = screen::DecodeFileDir(p);
      std::size_t bytes = 4 + dir.Path.size();
      for (const auto& e : dir.Entries) bytes += 19 + e.Name.size();
      Check(dir.Entries.empty() || bytes <= p.size(), "directory: entries lie inside the payload");
      fixedPoint(
          p, screen::DecodeFileDir,
          [](const screen::FileDir& d) { return screen::EncodeFileDir(d.Path, d.Entries); },
          "directory fixed point");
      break;
    }
    case screen::MsgPrintRedirect: {
      auto r = screen::DecodePrintRedirect(p);
      if (r) {
        Check(r->Printers.size() <= static_cast<std::size_t>(screen::MaxRedirectPrinters),
              "redirect: printer count limit");
        for (const auto& pr : r->Printers) {
          Check(pr.Name.size() <= static_cast<std::size_t>(screen::MaxPrinterNameBytes),
                "redirect: printer name limit");
        }
      } else {
        Check(qel::Is(r.error(), qel::ErrUnexpectedEOF), "redirect: refusal is unexpected EOF");
      }
      break;
    }
    case screen::MsgPrintPage: {
      auto c = screen::DecodePrintPage(p);
      if (!c) break;
      Check(c->Printer.size() <= static_cast<std::size_t>(screen::MaxPrinterNameBytes),
            "print page: printer name limit");
      Check(inside(c->Chunk, p), "print page: chunk inside the payload");
      Check(c->Copies >= 1 && c->Copies <= 99, "print page: copies 1..99");
      std::size_t rest = p.size() - 18 - c->Printer.size();
      if (c->Chunk.size() != rest) {
        // A chunk cut short ends the page: it reaches the page's total, copies after it.
        Check(std::uint64_t{c->Offset} + c->Chunk.size() == c->Total && c->Chunk.size() + 2 <= rest,
              "print page: a final chunk ends at the page's total");
      }
      break;
    }
    case screen::MsgHostStatus:
      fixedPoint(
          p, screen::DecodeHostStatus,
          [](const screen::HostStatus& s) {
            return screen::EncodeHostStatus(s.State, s.Desktop, s.Hint);
          },
          "host status fixed point");
      break;
    case screen::MsgCapabilities:
      fixedPoint(p, screen::DecodeCapabilities, screen::EncodeCapabilities,
                 "capabilities fixed point");
      break;
    case screen::MsgFrameV2: {
      auto f = screen::DecodeFrameV2(p);
      Check(inside(f.sample, p), "frame v2: sample inside the payload");
      Bytes once = screen::EncodeFrameV2(f.sample, f.meta);
      auto g = screen::DecodeFrameV2(once);
      Check(screen::EncodeFrameV2(g.sample, g.meta) == once, "frame v2 fixed point");
      Bytes browser = screen::EncodeBrowserFrameV2(f.sample, f.meta);
      Check(browser.size() == once.size() + 1 && browser[0] == screen::MsgFrameV2 &&
                std::equal(once.begin(), once.end(), browser.begin() + 1),
            "browser frame v2 is the envelope after its type");
      break;
    }
    case screen::MsgInputAck:
      fixedPoint(
          p, screen::DecodeInputAck,
          [](const screen::InputAck& a) { return screen::EncodeInputAck(a, fixedClock()); },
          "input ack fixed point");
      break;
    case screen::MsgStreamStats:
      fixedPoint(p, screen::DecodeStreamStats, screen::EncodeStreamStats,
                 "stream stats fixed point");
      break;
    case screen::MsgCursor: {
      auto c = screen::DecodeCursorMessage(p);
      Check(!c.CSS.empty(), "cursor: a CSS name always");
      fixedPoint(p, screen::DecodeCursorMessage, screen::EncodeCursorMessage, "cursor fixed point");
      break;
    }
    case screen::MsgSelectWindow:
    case screen::MsgCloseWindow: {
      std::uint64_t h = screen::DecodeSelectWindow(p);
      if (h != 0) {
        std::string s = std::to_string(h);
        Check(screen::DecodeSelectWindow(qel::AsBytes(s)) == h, "window handle round trip");
      }
      break;
    }
    default:
      break;
  }
  return 0;
}
