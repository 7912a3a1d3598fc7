// The graphics-capture runtime (Windows.Graphics.Capture with its Direct3D 11 interop): capture
// items for windows, free-threaded frame pools and capture sessions, and the frame textures they
// deliver.
//
// On Linux (platform/x11/wgc_x11.h) a window is an X window; a session redirects it off-screen
// with XComposite, so its own pixels are read even where other windows cover it, and every
// frame is a copy of its current pixmap. Tests script the runtime's failures through
// platform/fake/fake_wgc.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/gdi.h"

namespace qel::platform {

// A frame's texture as the staging copy maps it: B8G8R8A8 rows pitch bytes apart.
struct CaptureTexture {
  int width = 0;
  int height = 0;
  int pitch = 0;
  std::vector<std::uint8_t> bgra;
};

// A Direct3D 11 device with its immediate context (the runtime's wrapped device once wrapped).
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
};

// A capture item for one window, with its size.
class CaptureItem {
 public:
  virtual ~CaptureItem() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

// A frame pool with its capture session, started.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  // IsBorderRequired false, where the session offers it.
  virtual Error DisableBorder() = 0;
  // The next frame's texture; nullopt when the pool has none.
  virtual Result<std::optional<CaptureTexture>> TryGetNextFrame() = 0;
  // Closes the session and its pool.
  virtual void Close() = 0;
};

class GraphicsCaptureRuntime {
 public:
  virtual ~GraphicsCaptureRuntime() = default;
  // IsWindow.
  virtual bool IsWindow(WindowHandle window) = 0;
  // The window's capture size: its restored size when minimised, else its window rectangle.
  virtual Result<std::pair<int, int>> WindowCaptureSize(WindowHandle window) = 0;
  // RoInitialize for multithreaded use.
  virtual Error RoInitialize() = 0;
  // GraphicsCaptureSession.IsSupported; an error when the statics cannot be had.
  virtual Result<bool> IsSupported() = 0;
  // A BGRA-capable device on the first hardware adapter (else adapter 0).
  virtual Result<std::shared_ptr<CaptureDevice>> NewDeviceBGRA() = 0;
  // The runtime's device over a Direct3D device.
  virtual Result<std::shared_ptr<CaptureDevice>> WrapDirect3DDevice(CaptureDevice& device) = 0;
  // GraphicsCaptureItem for the window (CreateForWindow) and its Size.
  virtual Result<std::unique_ptr<CaptureItem>> CreateItemForWindow(WindowHandle window) = 0;
  // A free-threaded frame pool (B8G8R8A8, 2 buffers, width × height), its session with cursor
  // capture on where offered, started.
  virtual Result<std::unique_ptr<CaptureSession>> StartSession(CaptureDevice& device,
                                                               CaptureItem& item, int width,
                                                               int height) = 0;
};

// The system's runtime (on Linux the X display of $DISPLAY, from platform_x11).
GraphicsCaptureRuntime& SystemGraphicsCapture();

}  // namespace qel::platform
