// A scriptable graphics-capture runtime for tests: windows with their sizes and a queue of
// frame results each, and failures of every runtime step that a real system rarely shows
// (no runtime, factory errors, failed device, item or session).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/wgc.h"

namespace qel::platform {

class FakeGraphicsCapture final : public GraphicsCaptureRuntime {
 public:
  // One result of TryGetNextFrame: an error, no frame, or a frame of one colour (R, G, B).
  struct Frame {
    Error err;
    bool none = false;
    int width = 0, height = 0;  // 0: the item's size
    std::uint8_t r = 0, g = 0, b = 0;
  };
  struct Window {
    int width = 0, height = 0;
    std::deque<Frame> frames;  // empty: a black frame of the item's size
  };

  // Scripting and observations; guarded by mu.
  std::mutex mu;
  std::map<WindowHandle, Window> windows;
  Error ro_init_error;
  std::optional<Error> supported_error;  // IsSupported fails with it
  bool supported = true;
  Error device_error, wrap_error, item_error, start_error;
  std::optional<std::pair<int, int>> item_size;  // overrides the window's size for items
  int ro_inits = 0, devices = 0, items = 0, sessions_started = 0, sessions_closed = 0,
      borders_disabled = 0, frames_taken = 0;

  void PushFrame(WindowHandle w, Frame f);

  bool IsWindow(WindowHandle window) override;
  Result<std::pair<int, int>> WindowCaptureSize(WindowHandle window) override;
  Error RoInitialize() override;
  Result<bool> IsSupported() override;
  Result<std::shared_ptr<CaptureDevice>> NewDeviceBGRA() override;
  Result<std::shared_ptr<CaptureDevice>> WrapDirect3DDevice(CaptureDevice& device) override;
  Result<std::unique_ptr<CaptureItem>> CreateItemForWindow(WindowHandle window) override;
  Result<std::unique_ptr<CaptureSession>> StartSession(CaptureDevice& device, CaptureItem& item,
                                                       int width, int height) override;
};

}  // namespace qel::platform
