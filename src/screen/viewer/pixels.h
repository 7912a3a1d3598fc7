// Decoded pixels for the local viewer: the shared-memory ring of four slots that the UI
// runner reads, the pixel pipe that keeps only the newest undelivered pixel message for one
// writer, the relative frame delay and the once-a-second decode log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/io.h"
#include "netutil/websocket.h"
#include "platform/shm.h"
#include "screen/viewer/decoder.h"

namespace qel::screen {

// "Local\QEL_View_<pid>": the name prefix of this process's sections.
std::string shmPrefix();

// The section name of a sequence number: prefix, "_", seq.
std::string shmSectionName(std::uint32_t seq);

class shmRing {
 public:
  struct Slot {
    std::uint32_t seq = 0;
    std::uint8_t slot = 0;
    std::uint32_t offset = 0;
    std::uint32_t slotBytes = 0;
  };
  // Copies a w × h RGBA frame into the next slot, making a new section when the size changed.
  // Nothing when w or h is below 2, rgba is short or the section cannot be made.
  std::optional<Slot> Write(ByteView rgba, int w, int h);
  void Close();
  // The sequence number of the current section (0 when none).
  std::uint32_t MapSeq() const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<platform::SharedMemory> map_;
  int w_ = 0, h_ = 0;
  std::uint32_t slotBytes_ = 0;
  std::uint32_t mapSeq_ = 0;
  int nextSlot_ = 0;
};

// The next section number of this process: from 1, never 0.
std::uint32_t nextShmSeq();

// The 18-byte (22 with the delay) MsgPixelsShm note for a MsgPixels message written through the
// ring, or nothing when it cannot pass the ring.
std::optional<Bytes> pixelsToShmNote(shmRing& ring, ByteView msg);

// The relative delay of a frame: -1 for none. base is the smallest offset seen so far.
std::int64_t frameDelayMS(std::int64_t timestampUS, std::int64_t nowUnixMS,
                          std::optional<std::int64_t>& base);

// "type:len" pairs of a length-prefixed sample's NAL units, joined by ",".
std::string avccNALTypes(ByteView sample);

// Counts one decoded frame in the process-wide decode log and writes a line at most once a
// second to logPath (nothing written when logPath is empty).
void noteFrameSize(ByteView payload, std::size_t decodedSize, const Clock& clock,
                   const std::string& logPath);

// Serialises every write to the viewer's websockets (one lock for all sockets).
class wsSink {
 public:
  void Send(const netutil::WebSocketPtr& ws, netutil::MessageType t, ByteView data);
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
};

// The pixel pipe of one viewer.
class pixelPipe : public std::enable_shared_from_this<pixelPipe> {
 public:
  pixelPipe(std::unique_ptr<PixelDecoder> dec, std::shared_ptr<wsSink> sink)
      : dec_(std::move(dec)), sink_(std::move(sink)) {}

  PixelDecoder& decoder() { return *dec_; }
  shmRing& ring() { return shm_; }
  // Counts a frame with or without a picture; true when a key frame should be asked for.
  bool noteBlind(bool picture);
  // Queues msg for ws (replacing an older pending one), in texture mode through the ring.
  void Enqueue(const netutil::WebSocketPtr& ws, Bytes msg, bool texture);
  // Marks the pipe dead and releases the ring and the decoder.
  void Close();
  int blind() const;

 private:
  void writer();

  std::unique_ptr<PixelDecoder> dec_;
  shmRing shm_;
  std::shared_ptr<wsSink> sink_;
  mutable std::mutex mu_;
  netutil::WebSocketPtr ws_;
  Bytes pending_;
  bool writing_ = false;
  bool dead_ = false;
  int blind_ = 0;
};

}  // namespace qel::screen
