// Capture backends: the one interface every way of taking a picture of the screen offers, the
// record that comes with each picture, the chain that falls back through backends, the screen
// shot and window-compose backends, and the package's capture-side error values and names.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/gdi.h"
#include "screen/protocol/image.h"

namespace qel::screen {

class GdiCapture;

// What came with a captured picture (a plain value).
struct CaptureMeta {
  std::string Backend;       // "dxgi", "dxgi_screenshot", "windows_compose", "mirror", "wgc"
  std::string Mode;          // the path inside the backend
  bool Unchanged = false;    // the same picture as the one delivered before
  std::vector<Rect> Damage;  // changed areas relative to the picture, when known
  bool DamageFull = false;   // the whole picture counts as changed
  // The picture is a buffer the backend lends: the backend leaves it as it is while any copy of
  // the picture is held, and the picture's keep-alive gives it back when the last copy goes, so
  // it may be kept without a copy. Otherwise the buffer may be the backend's to reuse at its next
  // capture.
  bool Lent = false;
  bool operator==(const CaptureMeta&) const = default;
};

// What a capture gave: a new picture, the same picture again, a failure worth retrying at the
// next capture, or one that lasts until Reset (a chain falls back past that backend).
enum class CaptureKind { kPicture, kUnchanged, kTemporaryFailure, kPermanentFailure };

// The result of Capture: a picture (none on failure), its record (filled as far as the backend
// says, also on failure) and the error.
struct CaptureResult {
  RGBAImagePtr image;
  CaptureMeta meta;
  Error err;
  bool permanent = false;  // with err: the backend captures nothing until Reset

  // A result without an error or a picture counts as a temporary failure.
  CaptureKind Kind() const {
    if (err || !image)
      return err && permanent ? CaptureKind::kPermanentFailure : CaptureKind::kTemporaryFailure;
    return meta.Unchanged ? CaptureKind::kUnchanged : CaptureKind::kPicture;
  }
};

// A capture backend.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Capability names of the backend.
  virtual std::vector<std::string> Capabilities() = 0;
  // A picture of the wanted rectangle (virtual-screen pixels), or of the part of it the backend
  // reaches; origin 0,0; RGBA unless the backend was told it may give BGRX (its Layout()).
  virtual CaptureResult Capture(const Context& ctx, const Rect& bounds) = 0;
  virtual std::string Name() = 0;
  // Forgets the state kept between captures.
  virtual void Reset() = 0;
};

// Optional interface of a backend that learns when a new picture comes (the frame bus's ready
// event), so that a paced capture can take a change when it comes instead of at its next tick.
class FrameWaiter {
 public:
  virtual ~FrameWaiter() = default;
  // Waits at most max (less when ctx ends) for a picture newer than the one the calling thread
  // got last from this backend; true when one has come. False at once when the backend cannot
  // tell (nothing got yet, no source open).
  virtual bool WaitNewFrame(const Context& ctx, Duration max) = 0;
};

// What each capturing thread was handed last by a backend that several streams share (each
// stream captures on a thread of its own): "unchanged" and damage must speak of the picture that
// the same caller got before, not of another stream's. The 16 callers seen last are remembered;
// a forgotten one counts as new. Not locked: the backend's own lock guards it.
class CallerMarks {
 public:
  struct Mark {
    std::uint64_t seq = 0;  // the backend's number of the picture
    Rect bounds;            // and its size
    bool operator==(const Mark&) const = default;
  };
  // The calling thread's mark, if any.
  std::optional<Mark> Get() const;
  // Records (or, with nullopt, forgets) the calling thread's mark.
  void Set(std::optional<Mark> mark);
  // Forgets every caller's mark.
  void Clear() { entries_.clear(); }

 private:
  static constexpr std::size_t kCallers = 16;
  struct Entry {
    std::thread::id id;
    Mark mark;
    std::uint64_t used = 0;
  };
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

// Capture-side error values, made once and recognised by identity through any wrapping.
extern const Error& errFrameStale;  // "frame bus has no fresh picture"
extern const Error& errMirrorLost;  // "desktop mirror lost the output"
extern const Error& errWGCPending;  // "wgc pending"

// Names of the frame-bus objects.
inline constexpr const char* kFrameInfoName = "Local\\QEL.Gateway.Frame.Info";
inline constexpr const char* kFramePixelsName = "Local\\QEL.Gateway.Frame.Pixels";
inline constexpr const char* kFrameReadyName = "Local\\QEL.Gateway.Frame.Ready";

// CaptureChain keeps using the member that last worked and falls back through the members, in
// order, when it fails; a member that failed permanently is passed over until Reset. Safe for
// concurrent captures from several streams.
class CaptureChain final : public Capturer {
 public:
  explicit CaptureChain(std::vector<std::shared_ptr<Capturer>> backends);

  // Every member's capabilities, concatenated in member order (duplicates kept).
  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  // The active member's name; "capture_chain" while none is active.
  std::string Name() override;
  // Forgets the active member and the permanent failures, then resets every member in order.
  void Reset() override;

 private:
  std::shared_ptr<Capturer> Active();
  bool passedOver(const Capturer* member);
  // Notes a member's failure: a permanent one passes the member over until Reset.
  void failed(const std::shared_ptr<Capturer>& member, const CaptureResult& r);

  const std::vector<std::shared_ptr<Capturer>> backends_;
  std::mutex mu_;
  std::shared_ptr<Capturer> active_;   // guarded by mu_
  std::vector<const Capturer*> dead_;  // guarded by mu_: failed permanently
};

// ScreenshotCapturer: a copy of the desktop window's device context.
class ScreenshotCapturer final : public Capturer {
 public:
  explicit ScreenshotCapturer(platform::Gdi& gdi = platform::SystemGdi()) : gdi_(gdi) {}
  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  std::string Name() override { return "dxgi_screenshot"; }
  void Reset() override {}

 private:
  platform::Gdi& gdi_;
};

// ComposeCapturer: the GDI capture paths behind the interface; its pictures are never lent
// (Lent). With lendBGRX its screen copies may come in PixelLayout::kBGRX (see
// GdiCapture::CaptureFrame), for callers that read the layout.
class ComposeCapturer final : public Capturer {
 public:
  // The process's GDI capture context by default.
  explicit ComposeCapturer(bool lendBGRX = false);
  explicit ComposeCapturer(GdiCapture& gdi, bool lendBGRX = false)
      : gdi_(gdi), lendBGRX_(lendBGRX) {}
  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  std::string Name() override { return "windows_compose"; }
  void Reset() override;

 private:
  GdiCapture& gdi_;
  bool lendBGRX_ = false;
};

// True when the picture is missing, empty, or at least 98 percent of a sparse grid of samples
// is black.
bool screenshotFrameUnusable(const RGBAImage* image);

}  // namespace qel::screen
