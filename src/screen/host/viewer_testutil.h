// Test fixture: the viewer end of a host stream, reading with bounded waits.
#pragma once

#include <optional>
#include <vector>

#include "base/conn.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/image.h"

namespace qel::screen {

class testViewer {
 public:
  explicit testViewer(ConnPtr conn) : conn_(std::move(conn)) {}
  // The next message within timeout; nullopt on time-out or a read error (err() tells).
  std::optional<Msg> Next(Duration timeout);
  // The next message of type within timeout, skipping (and keeping in seen()) the others.
  std::optional<Msg> WaitFor(std::uint8_t type, Duration timeout);
  Error Send(std::uint8_t type, ByteView payload);
  const Error& err() const { return err_; }
  const std::vector<Msg>& seen() const { return seen_; }
  Conn& conn() { return *conn_; }

 private:
  ConnPtr conn_;
  Error err_;
  std::vector<Msg> seen_;
};

// A decoded JPEG (RGBA) and the frame-rectangle pieces of MsgFrame and MsgFrameRects.
RGBAImagePtr decodeJPEG(ByteView jpeg);
struct rectPiece {
  Rect r;
  RGBAImagePtr img;
  Bytes jpeg;  // as sent
};
struct rectsFrame {
  int w = 0, h = 0;
  std::vector<rectPiece> pieces;
};
rectsFrame decodeFrameRects(ByteView payload);

// What tells how a JPEG was made: its quantisation tables (the DQT segments' contents, in order)
// and each component's sampling factors (0x11 for all three in full colour).
struct jpegTraits {
  Bytes tables;
  std::vector<std::uint8_t> sampling;
  bool operator==(const jpegTraits&) const = default;
};
jpegTraits traitsOfJPEG(ByteView jpeg);

}  // namespace qel::screen
