// The frame bus: named shared memory through which the frame-mirror child publishes pictures of
// the input desktop and the screen host reads them without copying.
//
// Objects: a 4096-byte header, a pixel section of three slots and an auto-reset ready event. The
// writer fills a slot that is neither published, being written nor lent; readers lend the
// published slot by counting it in the header, and the picture gives it back when its last copy
// goes. Every size a reader takes from the header is checked in 64 bits against its mapping
// before any pixel is read, and a lent picture keeps the section it points into mapped for as
// long as it lives.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/env.h"
#include "platform/shm.h"
#include "screen/capture/capturer.h"

namespace qel::screen {

// Header layout.
inline constexpr std::size_t frameBusInfoLen = 4096;
inline constexpr int frameBusSlots = 3;
inline constexpr std::uint32_t frameBusVersion = 1;
inline constexpr std::size_t offMagic = 0;
inline constexpr std::size_t offVersion = 4;
inline constexpr std::size_t offWidth = 8;
inline constexpr std::size_t offHeight = 12;
inline constexpr std::size_t offStride = 16;
inline constexpr std::size_t offSlotBytes = 20;
inline constexpr std::size_t offGeneration = 24;
inline constexpr std::size_t offPublished = 32;
inline constexpr std::size_t offFlags = 36;
inline constexpr std::size_t offDirtyCount = 40;
inline constexpr std::size_t offWriting = 44;
inline constexpr std::size_t offTick = 48;
inline constexpr std::size_t offRefs = 56;
// Odd while a commit writes damage, published and generation: a reader that saw it odd or
// changed during its read cannot pair the picture with its generation and damage.
inline constexpr std::size_t offCommitSeq = 68;
// Counts the pixel sections the writers of this header made: a reader whose view was made for
// another section maps the new one, also when its size is the same (a rotated screen).
inline constexpr std::size_t offSection = 72;
inline constexpr std::size_t offDirty = 80;
inline constexpr int frameBusMaxDirty = 64;

inline constexpr std::uint32_t kFlagFull = 1;
inline constexpr std::uint32_t kFlagDriver = 2;
inline constexpr std::uint32_t kFlagSecure = 4;

// The names of the three objects (tests use names of their own).
struct FrameBusNames {
  std::string info = kFrameInfoName;
  std::string pixels = kFramePixelsName;
  std::string ready = kFrameReadyName;
};

extern const Error& errEmptyFrame;            // "empty frame"
extern const Error& errFrameVersionMismatch;  // "frame bus version mismatch"

// What begin hands the writer: the slot's picture, the published picture as a base (or none),
// and exactly one of commit and abort to call.
struct FrameSlot {
  RGBAImagePtr dst;
  RGBAImagePtr publishedImg;
  bool publishedSecure = false;  // publishedImg was committed as a secure desktop's
  // dst has held no picture in this pixel section yet: its first write finds no pages.
  bool fresh = false;
  // Set when dst is the second slot to hold a picture (the screen changes): to be called once the
  // change is known, before dst is written; makes the slots that never held a picture in the
  // background.
  std::function<void()> makeOthers;
  std::function<void(const std::vector<Rect>& damage, bool full, bool secure)> commit;
  std::function<void()> abort;
};

// The writer of the frame-mirror process.
class FramePublisher {
 public:
  static Result<std::unique_ptr<FramePublisher>> Open(const FrameBusNames& names = {},
                                                      Clock& clock = RealClock());
  ~FramePublisher();
  FramePublisher(const FramePublisher&) = delete;
  FramePublisher& operator=(const FramePublisher&) = delete;

  // Reserves a free slot for a picture of width × height; errFrameStale when none is free.
  Result<FrameSlot> begin(int width, int height);
  // Writes the current time into the heartbeat.
  void touch();
  // The secure mark of the published picture; nullopt while none is published.
  std::optional<bool> publishedSecure();
  void close();

 private:
  FramePublisher(FrameBusNames names, Clock& clock) : names_(std::move(names)), clock_(clock) {}
  Error ensurePixels(int width, int height);
  void commitLocked(int slot, const std::vector<Rect>& damage, bool full, bool secure);
  void clearWriting(int slot);
  void touchLocked();

  const FrameBusNames names_;
  Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<platform::SharedMemory> info_;    // guarded by mu_
  std::shared_ptr<platform::SharedMemory> pixels_;  // guarded by mu_
  std::unique_ptr<platform::NamedEvent> ready_;     // guarded by mu_
  int width_ = 0, height_ = 0;                      // guarded by mu_
  bool written_[frameBusSlots] = {};                // a slot held a picture; guarded by mu_
  bool making_ = false;  // the slots that never held a picture are being made; guarded by mu_
};

// A picture lent by a reader: its metadata carries the damage of the commit that published it
// (relative to the picture published before), and generation is that commit's number. A read
// that overlapped a commit gives generation 0 and no damage list.
struct LatestFrame {
  RGBAImagePtr image;
  CaptureMeta meta;
  std::uint64_t generation = 0;
};

// The reader of the screen host.
class FrameReader {
 public:
  static Result<std::unique_ptr<FrameReader>> Open(const FrameBusNames& names = {},
                                                   Clock& clock = RealClock());
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The heartbeat is at most max_age old (and not in the future).
  bool fresh(Duration max_age);
  // Lends the newest picture; errFrameStale when there is none or the header is inconsistent.
  Result<LatestFrame> latest();
  std::uint64_t generation();
  // The ready event, set after every commit; it stays usable after the reader is closed.
  std::shared_ptr<platform::NamedEvent> readyEvent() const { return ready_; }
  void close();

 private:
  FrameReader(FrameBusNames names, Clock& clock) : names_(std::move(names)), clock_(clock) {}
  Error mapPixels(std::uint64_t size, std::uint32_t section);

  const FrameBusNames names_;
  Clock& clock_;
  std::shared_ptr<platform::SharedMemory> info_;
  std::shared_ptr<platform::SharedMemory> pixels_;
  std::uint64_t mappedFor_ = 0;      // the size pixels_ was opened for
  std::uint32_t mappedSection_ = 0;  // the header's section number pixels_ was opened for
  bool read_[frameBusSlots] = {};    // slots of this view that were lent
  std::shared_ptr<platform::NamedEvent> ready_;
};

// Fresh for 1 s and something was published: asks the header that an open reader of this
// process maps, else opens a short-lived reader.
bool frameBusFresh(const FrameBusNames& names = {}, Clock& clock = RealClock());

// Capture backend "mirror": the newest picture of the frame bus, lent. Its damage and
// "unchanged" speak of the picture that the same caller got last from this backend: the same
// generation again is unchanged, exactly the next one carries that commit's damage, and
// anything else (commits skipped, a reopened reader, another size, a first capture) comes
// without a damage list, so that the consumer compares the pictures.
//
// WaitNewFrame waits on the bus's ready event. The event is auto-reset (a commit wakes one
// waiter), so one calling thread at a time waits on it and wakes the others when it returns.
class MirrorCapturer final : public Capturer, public FrameWaiter {
 public:
  explicit MirrorCapturer(FrameBusNames names = {}, Clock& clock = RealClock())
      : names_(std::move(names)), clock_(clock) {}
  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  std::string Name() override { return "mirror"; }
  void Reset() override;
  bool WaitNewFrame(const Context& ctx, Duration max) override;
  // The next capture opens the bus at once, without the second's wait after a failure (a mirror
  // child that runs is about to publish its first picture).
  void RetryNow();

 private:
  const FrameBusNames names_;
  Clock& clock_;
  std::mutex mu_;
  void closeReaderLocked();
  // Whether the reader's generation differs from the calling thread's mark; nullopt when there
  // is no reader or no mark. The ready event goes to ev.
  std::optional<bool> newerLocked(std::shared_ptr<platform::NamedEvent>* ev);

  std::condition_variable waitCv_;  // a waiter on the event returned; with mu_
  bool eventTaken_ = false;         // a thread waits on the event; guarded by mu_

  std::unique_ptr<FrameReader> reader_;  // guarded by mu_
  TimePoint next_{};                     // guarded by mu_
  CallerMarks seen_;                     // generations handed out by reader_; guarded by mu_
};

// The frame-mirror child of this process.
class FrameMirror {
 public:
  // program: the executable to start with "--frame-mirror" (empty: this process's own).
  explicit FrameMirror(std::string program = {}, platform::EnvList env = {},
                       Clock& clock = RealClock())
      : program_(std::move(program)), env_(std::move(env)), clock_(clock) {}
  ~FrameMirror();

  // Starts the child unless one runs or a start is blocked (2 s after a failed start or an
  // exit). Ending ctx kills the child.
  void ensure(const Context& ctx, const Logger* logger);
  bool running();
  // The child's process id while it runs (tests).
  std::optional<std::uint32_t> pid();

 private:
  struct Child;
  const std::string program_;
  const platform::EnvList env_;
  Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<Child> child_;  // guarded by mu_
  TimePoint next_{};              // guarded by mu_
};

// The process's frame-mirror record.
FrameMirror& DefaultFrameMirror();
void ensureFrameMirror(const Context& ctx, const Logger* logger);
bool frameMirrorRunning();

// Capture wrapper: prefers the frame bus and falls back to the inner chain while no mirror runs;
// while one runs without a picture on the bus yet, every capture looks for it again.
class PreferMirror final : public Capturer, public FrameWaiter {
 public:
  PreferMirror(std::shared_ptr<Capturer> inner, std::shared_ptr<MirrorCapturer> mirror,
               std::function<bool()> mirror_running = frameMirrorRunning)
      : inner_(std::move(inner)), mirror_(std::move(mirror)), running_(std::move(mirror_running)) {}
  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  std::string Name() override;
  void Reset() override;
  // The mirror's wait while the last picture came from the bus; else false at once.
  bool WaitNewFrame(const Context& ctx, Duration max) override;

 private:
  // Whether the wanted display lies within the bus picture placed at the desktop's origin.
  static bool busHolds(const RGBAImage& picture, const Rect& bounds);

  const std::shared_ptr<Capturer> inner_;
  const std::shared_ptr<MirrorCapturer> mirror_;
  const std::function<bool()> running_;
  std::mutex mu_;
  bool usingBus_ = false;  // guarded by mu_
};

// The host's capture on product line 2: PreferMirror with a fresh MirrorCapturer around the
// chain of desktop duplication and composed capture.
std::shared_ptr<PreferMirror> newMirrorPreferringCapturer();

}  // namespace qel::screen
