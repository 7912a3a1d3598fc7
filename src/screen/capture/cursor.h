// The host's cursor shape for the viewer: a standard system cursor goes as a kind and a CSS
// name, any other as a PNG with its hot spot and a thin dark outline.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/cursor.h"
#include "screen/protocol/image.h"
#include "screen/protocol/records.h"

namespace qel::screen {

// The cursor last reported on a stream.
struct lastHostCursor {
  platform::CursorHandle handle = 0;
  bool hidden = false;
};

// One sample of the host cursor.
struct CursorSample {
  CursorMessage msg;
  platform::CursorHandle handle = 0;
  bool hidden = false;
};

struct CursorPicture {
  std::string png;  // base64 (standard alphabet, padded)
  std::int64_t hot_x = 0, hot_y = 0;
};

struct CursorMetrics {
  int width = 32, height = 32;
  std::uint32_t hot_x = 0, hot_y = 0;
  bool operator==(const CursorMetrics&) const = default;
};

// Writes one message of the stream (type, payload).
using MsgWriteFunc = std::function<Error(std::uint8_t type, ByteView payload)>;

// Samples the cursor of one platform; the table of system cursors is loaded once, at the first
// sample, and then only read, so several streams may sample at once.
class CursorSampler {
 public:
  explicit CursorSampler(platform::Cursors& cursors = platform::SystemCursors())
      : cursors_(cursors) {}

  // Samples the cursor and, when its handle or hidden state differs from last (or last is
  // null), sends MsgCursor through write and remembers it in last. Write errors are ignored.
  void writeCursorIfChanged(const MsgWriteFunc& write, lastHostCursor* last);
  CursorSample sampleHostCursor();
  void loadOEMCursors();
  std::optional<CursorPicture> cursorPNG(platform::CursorHandle cursor);
  CursorMetrics cursorMetrics(platform::CursorHandle cursor);
  std::optional<Bytes> drawCursorBG(platform::CursorHandle cursor, int width, int height,
                                    std::uint8_t background);

 private:
  // The kind, name and handle of the current cursor, without its picture.
  CursorSample sampleShape();
  // The picture of a custom cursor, when one can be made.
  void addPicture(CursorSample& s);

  platform::Cursors& cursors_;
  std::once_flag oemCursorOnce;
  std::vector<std::pair<platform::CursorHandle, std::uint8_t>> oemCursorH;
};

// The sampler of the system's cursors.
CursorSampler& DefaultCursorSampler();

// A picture 2 pixels wider and higher: the opaque pixels (alpha 128 and up) moved by one, and a
// dark grey frame around them; with the shift of the picture (1, 1).
std::tuple<RGBAImagePtr, int, int> outlineCursor(const RGBAImage* image);
// A neighbour of (x, y) within image is opaque in snapshot.
bool touchesBody(const RGBAImage& snapshot, const RGBAImage& image, int x, int y);

}  // namespace qel::screen
