// DxgiCapturer: pictures of one display through desktop duplication, lent from two frame slots
// (a slot is written again only once every lent picture of it has gone),
// with the last good picture delivered again while duplication cools down after a transient
// failure, and disabled after a permanent one until Reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "platform/displays.h"
#include "platform/duplication.h"
#include "screen/capture/capturer.h"
#include "screen/capture/desktop.h"

namespace qel::screen {

class DxgiCapturer final : public Capturer {
 public:
  // Over the system's duplication, displays and desktops, on the real clock.
  DxgiCapturer();
  DxgiCapturer(platform::DesktopDuplication& dup, platform::Displays& displays,
               InputDesktops& desktops, Clock& clock);
  ~DxgiCapturer() override;

  std::vector<std::string> Capabilities() override;
  CaptureResult Capture(const Context& ctx, const Rect& bounds) override;
  std::string Name() override { return "dxgi"; }
  void Reset() override;

  // Observation for tests: the lent count of slot i (-1 when it holds no picture), and the slot
  // picture itself.
  int SlotRefs(int i);
  RGBAImagePtr SlotImage(int i);

 private:
  struct dxgiSlot {
    // Shared with the consumers it is lent to: a release of the slot (an error, a Reset) never
    // frees a picture that another stream still encodes.
    RGBAImagePtr img;
    // The lends of the slot's picture, counted down by the lent pictures' keep-alives.
    std::shared_ptr<std::atomic<std::int32_t>> refs =
        std::make_shared<std::atomic<std::int32_t>>(0);
  };

  int displayIndexForBounds(const Rect& r);
  void releaseLocked();
  Error ensureLocked(unsigned preferred, const Rect& wanted);
  int freeSlot();
  // A picture over the slot's memory whose keep-alive counts the lend (meta says Lent).
  RGBAImagePtr lendLocked(int slot, CaptureMeta& meta);
  RGBAImagePtr holdPublished(CaptureMeta& meta);
  RGBAImagePtr deliver(const RGBAImagePtr& picture, const Rect& wanted, CaptureMeta& meta);
  Error copyInto(int slot, std::chrono::milliseconds wait);
  bool isPermanentDxgiInitErr(const Error& err);

  platform::DesktopDuplication& dup_;
  platform::Displays& displays_;
  InputDesktops& desktops_;
  Clock& clock_;

  std::mutex mu;                                        // guards every field below
  std::unique_ptr<platform::DuplicationDevice> device;  // the device with its immediate context
  std::unique_ptr<platform::OutputDuplication> ddup;
  unsigned output = 0;
  Rect dupBounds;
  std::array<dxgiSlot, 2> slots;
  int published = -1;
  RGBAImagePtr frozenKeep;
  std::uint64_t pictures = 0;  // new pictures taken so far
  CallerMarks given;           // pictures (and wanted rectangle) at each thread's last picture
  Error permanent;
  TimePoint cooldownUntil{};
};

// A private copy of the part of source (whose desktop rectangle is source_rect, or its own
// rectangle when that is empty) inside wanted; the whole source when they do not meet.
RGBAImagePtr cropRGBA(const RGBAImage* source, const Rect& wanted, const Rect& source_rect);
// True for a missing or tiny picture, or when at least 4 of 5 sample points are black.
bool frameMostlyBlack(const RGBAImage* picture);
// The error with a note on its class (unsupported, access lost, transient), still wrapping it.
Error classifyDxgiErr(const Error& err);

}  // namespace qel::screen
