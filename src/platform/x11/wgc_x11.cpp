// Window capture on X11: a session redirects its window off-screen (XComposite, automatic
// redirection), and each frame is a copy of the window's current pixmap, border included.
#include "platform/x11/wgc_x11.h"

#include <X11/extensions/Xcomposite.h>

#include "platform/x11/xconn.h"

namespace qel::platform::x11 {
namespace {

class X11WindowCaptureDevice final : public CaptureDevice {
 public:
  explicit X11WindowCaptureDevice(std::shared_ptr<XConn> c) : conn(std::move(c)) {}
  std::shared_ptr<XConn> conn;
};

class X11Item final : public CaptureItem {
 public:
  X11Item(Window w, int width, int height) : window(w), w_(width), h_(height) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  Window window;

 private:
  int w_, h_;
};

// The outer size of a window (border included); nullopt when it is no window. mu held.
std::optional<XWindowAttributes> attributes(XConn& c, Window w) {
  XWindowAttributes a{};
  ErrorTrap trap(c.dpy());
  Status ok = XGetWindowAttributes(c.dpy(), w, &a);
  if (trap.Finish() || !ok) return std::nullopt;
  return a;
}

class X11Session final : public CaptureSession {
 public:
  X11Session(std::shared_ptr<XConn> c, Window w) : conn_(std::move(c)), window_(w) {}
  ~X11Session() override { Close(); }

  Error DisableBorder() override { return {}; }  // X draws no capture border

  Result<std::optional<CaptureTexture>> TryGetNextFrame() override {
    XConn& c = *conn_;
    std::lock_guard lk(c.mu());
    if (closed_) return Unexpected(Error("WGC session closed"));
    if (c.Dead()) return Unexpected(Error("WGC device lost"));
    Display* dpy = c.dpy();
    Pixmap pix = 0;
    {
      ErrorTrap trap(dpy);
      pix = XCompositeNameWindowPixmap(dpy, window_);
      if (int code = trap.Finish())
        return Unexpected(Errorf("WGC frame.Surface: 0x{:x} ({})", code, ErrorName(dpy, code)));
    }
    Window root_ret;
    int gx, gy;
    unsigned gw = 0, gh = 0, gb, depth;
    int code = 0;
    {
      ErrorTrap trap(dpy);
      XGetGeometry(dpy, pix, &root_ret, &gx, &gy, &gw, &gh, &gb, &depth);
      code = trap.Finish();
    }
    Result<std::optional<CaptureTexture>> out = std::optional<CaptureTexture>();
    if (code) {
      out = Unexpected(Errorf("WGC frame.Surface: 0x{:x} ({})", code, ErrorName(dpy, code)));
    } else if (gw > 0 && gh > 0) {
      CaptureTexture t;
      t.width = int(gw);
      t.height = int(gh);
      t.pitch = t.width * 4;
      t.bgra.resize(std::size_t(t.pitch) * t.height);
      PixelTarget target{t.bgra.data(), t.pitch, t.width, t.height};
      if (Error e = c.grabber().Grab(pix, 0, 0, Rect{0, 0, t.width, t.height}, target,
                                     "TryGetNextFrame")) {
        out = Unexpected(e);
      } else {
        // The texture is blue-green-red-alpha, as the runtime's pool delivers it.
        for (std::size_t i = 0; i + 3 < t.bgra.size(); i += 4) std::swap(t.bgra[i], t.bgra[i + 2]);
        out = std::optional<CaptureTexture>(std::move(t));
      }
    }
    XFreePixmap(dpy, pix);
    XSync(dpy, False);
    return out;
  }

  void Close() override {
    XConn& c = *conn_;
    std::lock_guard lk(c.mu());
    if (closed_) return;
    closed_ = true;
    if (c.Dead()) return;
    ErrorTrap trap(c.dpy());
    XCompositeUnredirectWindow(c.dpy(), window_, CompositeRedirectAutomatic);
    trap.Finish();
  }

 private:
  std::shared_ptr<XConn> conn_;
  Window window_;
  bool closed_ = false;
};

class X11GraphicsCapture final : public GraphicsCaptureRuntime {
 public:
  explicit X11GraphicsCapture(std::string display) : holder_(std::move(display)) {}

  bool IsWindow(WindowHandle window) override {
    if (!window) return false;
    auto c = holder_.Get();
    if (!c) return false;
    std::lock_guard lk((*c)->mu());
    return attributes(**c, Window(window)).has_value();
  }

  Result<std::pair<int, int>> WindowCaptureSize(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return Unexpected(c.error());
    std::lock_guard lk((*c)->mu());
    auto a = attributes(**c, Window(window));
    if (!a) return Unexpected(Error("GetWindowRect failed (BadWindow)"));
    return std::pair{a->width + 2 * a->border_width, a->height + 2 * a->border_width};
  }

  Error RoInitialize() override { return {}; }

  Result<bool> IsSupported() override {
    auto c = holder_.Get();
    if (!c) return Unexpected(Wrap(c.error(), "WGC GraphicsCaptureSession factory"));
    return (*c)->has_composite;
  }

  Result<std::shared_ptr<CaptureDevice>> NewDeviceBGRA() override {
    // A connection of the device's own, so that sessions never share Xlib state with others.
    auto c = XConn::Open(display_name());
    if (!c) return Unexpected(Wrap(c.error(), "CreateDXGIFactory1"));
    return std::shared_ptr<CaptureDevice>(std::make_shared<X11WindowCaptureDevice>(std::move(*c)));
  }

  Result<std::shared_ptr<CaptureDevice>> WrapDirect3DDevice(CaptureDevice& device) override {
    auto* d = dynamic_cast<X11WindowCaptureDevice*>(&device);
    if (!d) return Unexpected(Error("WGC IDXGIDevice1 QI: 0x80004002"));
    return std::shared_ptr<CaptureDevice>(std::make_shared<X11WindowCaptureDevice>(d->conn));
  }

  Result<std::unique_ptr<CaptureItem>> CreateItemForWindow(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return Unexpected(Wrap(c.error(), "WGC GraphicsCaptureItem factory"));
    std::lock_guard lk((*c)->mu());
    auto a = attributes(**c, Window(window));
    if (!a) return Unexpected(Error("WGC CreateForWindow: 0x80070578"));
    return std::unique_ptr<CaptureItem>(std::make_unique<X11Item>(
        Window(window), a->width + 2 * a->border_width, a->height + 2 * a->border_width));
  }

  Result<std::unique_ptr<CaptureSession>> StartSession(CaptureDevice& device, CaptureItem& item,
                                                       int, int) override {
    auto* d = dynamic_cast<X11WindowCaptureDevice*>(&device);
    auto* it = dynamic_cast<X11Item*>(&item);
    if (!d || !it) return Unexpected(Error("WGC CreateFreeThreaded/Create: 0x80070057"));
    XConn& c = *d->conn;
    std::lock_guard lk(c.mu());
    if (!c.has_composite) return Unexpected(Error("WGC StartCapture: 0x80004001"));
    Display* dpy = c.dpy();
    ErrorTrap trap(dpy);
    XCompositeRedirectWindow(dpy, it->window, CompositeRedirectAutomatic);
    // The new pixmap starts as a copy of the screen: have the window repaint its own pixels.
    XClearArea(dpy, it->window, 0, 0, 0, 0, True);
    if (int code = trap.Finish())
      return Unexpected(Errorf("WGC StartCapture: 0x{:x} ({})", code, ErrorName(dpy, code)));
    XSync(dpy, False);
    return std::unique_ptr<CaptureSession>(std::make_unique<X11Session>(d->conn, it->window));
  }

 private:
  std::string display_name() {
    auto c = holder_.Get();
    return c ? (*c)->name() : std::string();
  }
  ConnHolder holder_;
};

}  // namespace

std::shared_ptr<GraphicsCaptureRuntime> NewGraphicsCapture(std::string display) {
  return std::make_shared<X11GraphicsCapture>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {
GraphicsCaptureRuntime& SystemGraphicsCapture() {
  static auto* r = new std::shared_ptr<GraphicsCaptureRuntime>(x11::NewGraphicsCapture(""));
  return **r;
}
}  // namespace qel::platform
