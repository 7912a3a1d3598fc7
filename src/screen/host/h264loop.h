// The H.264 part of a stream's encode loop: the encoder kept matched to the frame size, rate and
// quality, the key-frame policy, the still refinement, the fall-back to JPEG after repeated
// failures, and the droppable writes of a busy carrier (internal to the host package).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/conn.h"
#include "base/error.h"
#include "screen/carrier/carrier.h"
#include "screen/h264/encoder.h"
#include "screen/host/host.h"
#include "screen/host/settings.h"
#include "screen/tuning/encodejob.h"
#include "screen/tuning/still.h"

namespace qel::screen {

// What the encode loop uses of a stream that is a message carrier: whether a write is under
// way, the write that gives up at once (ErrFrameDropped) while one is, and the one-shot request
// for a key frame after the carrier changed its path.
class carrierLink {
 public:
  virtual ~carrierLink() = default;
  virtual bool Writing() const = 0;
  virtual Error WriteFrameDroppable(std::uint8_t type, ByteView payload) = 0;
  virtual bool ConsumeKeyframe() = 0;
};

// The link of a stream: the message carrier, or a connection that is a carrierLink itself; none
// for any other stream.
std::shared_ptr<carrierLink> carrierLinkOf(const ConnPtr& conn);

// The codecs a host offers: "h264" and "jpeg" on product line 2 when an H.264 encoder can be
// made, else "jpeg".
std::vector<std::string> hostCodecsFor(int product_line, const H264Encoders& encoders);

// The platform's encoders for the members that are empty.
H264Encoders withDefaultEncoders(H264Encoders e);

// The parts of a frame that differ from an earlier frame, base (rectangles at 0,0).
struct frameChanges {
  std::shared_ptr<const RGBAImage> frame, base;
  std::vector<Rect> rects;
};

// Whether a job's capture damage describes its change from the kept frame: a capture's damage
// is relative to the picture captured just before it, so it does only for the job received next
// after the kept frame's with no job skipped on the way (the skip counter is read before each
// wait and after each receipt, so a skip at either edge counts against the chain).
class damageChain {
 public:
  // Before waiting for a job: the skip counter.
  void waiting(std::int64_t skips) { waitSkips_ = skips; }
  // A job came (skips: the counter now); whether its damage is relative to the kept frame.
  bool received(std::int64_t skips, bool haveKept) {
    ++seq_;
    return haveKept && keptSeq_ != 0 && keptSeq_ + 1 == seq_ && skips == keptSkips_;
  }
  // The job received last became the kept frame.
  void kept() {
    keptSeq_ = seq_;
    keptSkips_ = waitSkips_;
  }
  // The skip counter was read as taken and set to 0.
  void counterReset(std::int64_t taken) {
    keptSkips_ -= taken;
    waitSkips_ -= taken;
  }

 private:
  std::uint64_t seq_ = 0, keptSeq_ = 0;
  std::int64_t waitSkips_ = 0, keptSkips_ = 0;
};

// What the H.264 part uses of its stream: the carrier link (none for other streams), the
// stream's write, log, encoders and codec memory, its settings (the codec turns to JPEG there,
// the frame size is noted there) and its count of dropped frames.
struct h264Deps {
  std::shared_ptr<carrierLink> carrier;
  StreamWriteFunc write;
  Logger log;
  H264Encoders encoders;
  CodecMemory* remembered = nullptr;
  streamSettings* settings = nullptr;
  std::atomic<std::int64_t>* dropped = nullptr;
};

class h264Loop {
 public:
  h264Loop(h264Deps deps, Clock& clock);
  ~h264Loop();
  h264Loop(const h264Loop&) = delete;
  h264Loop& operator=(const h264Loop&) = delete;

  struct result {
    enum kind { drop, jpeg, frame } k = drop;
    Bytes payload;  // MsgFrameV2 payload
    bool keyframe = false;
    bool refined = false;  // a still refinement was encoded
  };
  // Steps for one job on an H.264 stream: back-pressure, encoder, key frame, encode. A
  // refinement that needs a key frame turns into an ordinary send (action changes). since, with
  // since->frame being img: what changed against its base; when the base is the frame the
  // encoder took last, only those parts are converted again.
  result encode(const hostEncodeJob& job, const RGBAImage& img, bool changed, stillAction& action,
                int fps, int tuned, TimePoint now, Duration lastSend,
                const frameChanges* since = nullptr);
  // The write of an encoded frame: non-key frames on a carrier go through its droppable write.
  Error send(const result& r);
  // After a statistics report chose another quality: retunes an encoder of another quality.
  void adapt(int quality, double sendMS, std::int64_t skipped);
  // Closes the encoder (a new picture, another codec, the end of the stream).
  void close();

  bool needKey = false;
  const std::shared_ptr<carrierLink>& carrier() const { return d_.carrier; }

 private:
  void toJPEG();

  h264Deps d_;
  Clock& clock_;
  std::unique_ptr<mfH264Encoder> enc_;
  std::weak_ptr<const RGBAImage> converted_;  // the frame the encoder took last, when known
  std::optional<TimePoint> lastKeyAt_;
  std::uint64_t frameSeq_ = 0;
  int fail_ = 0;
};

}  // namespace qel::screen
