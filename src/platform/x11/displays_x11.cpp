// Displays on X11: RandR monitors, and the modes of the primary output.
#include <X11/extensions/Xrandr.h>

#include <cmath>

#include "platform/displays.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace {

constexpr std::uint32_t kModeFields =
    kDmBitsPerPel | kDmPelsWidth | kDmPelsHeight | kDmDisplayFrequency;

// The primary output with its CRTC; everything freed by the destructor.
struct PrimaryOutput {
  XRRScreenResources* res = nullptr;
  XRROutputInfo* output = nullptr;
  XRRCrtcInfo* crtc = nullptr;
  RROutput id = 0;

  explicit PrimaryOutput(XConn& x) {
    res = XRRGetScreenResourcesCurrent(x.dpy(), x.root());
    if (!res) return;
    RROutput primary = XRRGetOutputPrimary(x.dpy(), x.root());
    for (int i = 0; i < res->noutput && !output; ++i) {
      if (primary && res->outputs[i] != primary) continue;
      XRROutputInfo* info = XRRGetOutputInfo(x.dpy(), res, res->outputs[i]);
      if (info && info->crtc) {
        output = info;
        id = res->outputs[i];
      } else if (info) {
        XRRFreeOutputInfo(info);
      }
    }
    if (!output && primary) {  // the primary is off: the first active output stands in
      for (int i = 0; i < res->noutput && !output; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(x.dpy(), res, res->outputs[i]);
        if (info && info->crtc) {
          output = info;
          id = res->outputs[i];
        } else if (info) {
          XRRFreeOutputInfo(info);
        }
      }
    }
    if (output) crtc = XRRGetCrtcInfo(x.dpy(), res, output->crtc);
  }
  ~PrimaryOutput() {
    if (crtc) XRRFreeCrtcInfo(crtc);
    if (output) XRRFreeOutputInfo(output);
    if (res) XRRFreeScreenResources(res);
  }
  PrimaryOutput(const PrimaryOutput&) = delete;
  PrimaryOutput& operator=(const PrimaryOutput&) = delete;

  const XRRModeInfo* Mode(RRMode id) const {
    for (int i = 0; i < res->nmode; ++i) {
      if (res->modes[i].id == id) return &res->modes[i];
    }
    return nullptr;
  }
};

class X11Displays final : public Displays {
 public:
  explicit X11Displays(std::string display) : holder_(std::move(display)) {}

  // X coordinates are physical pixels already.
  Error SetPerMonitorDpiAware() override { return {}; }

  std::vector<Rect> Monitors() override {
    auto c = holder_.Get();
    if (!c) return {};
    std::lock_guard lk((*c)->mu());
    return x11::Monitors(**c);
  }

  std::optional<DisplayMode> EnumMode(int index) override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    int bpp = BitsPerPixel(x);
    if (!x.has_randr) {
      if (index != kEnumCurrentSettings && index != 0) return std::nullopt;
      return ModeOf(DisplayWidth(x.dpy(), x.screen()), DisplayHeight(x.dpy(), x.screen()), bpp, 0,
                    0);
    }
    PrimaryOutput p(x);
    if (!p.output || !p.crtc) return std::nullopt;
    RRMode id = 0;
    if (index == kEnumCurrentSettings) {
      id = p.crtc->mode;
    } else if (index >= 0 && index < p.output->nmode) {
      id = p.output->modes[index];
    } else {
      return std::nullopt;
    }
    const XRRModeInfo* m = p.Mode(id);
    if (!m) return std::nullopt;
    return ModeOf(m->width, m->height, bpp, Refresh(*m), id);
  }

  std::pair<std::int32_t, Error> ChangeMode(const DisplayMode& mode, std::uint32_t) override {
    auto c = holder_.Get();
    if (!c) return {kDispChangeFailed, c.error()};
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    if (!x.has_randr) return {kDispChangeFailed, Error("the X server lacks RandR 1.5")};
    PrimaryOutput p(x);
    if (!p.output || !p.crtc) return {kDispChangeFailed, Error("no active output")};
    const XRRModeInfo* m = nullptr;
    for (int i = 0; i < p.output->nmode && !m; ++i) {
      const XRRModeInfo* cand = p.Mode(p.output->modes[i]);
      if (!cand) continue;
      if (mode.platform_id ? cand->id == mode.platform_id
                           : cand->width == mode.width && cand->height == mode.height) {
        m = cand;
      }
    }
    if (!m) return {kDispChangeBadMode, Error("the output has no such mode")};
    Display* dpy = x.dpy();
    ErrorTrap trap(dpy);
    XGrabServer(dpy);
    int w = p.crtc->x + int(m->width), h = p.crtc->y + int(m->height);
    int sw = DisplayWidth(dpy, x.screen()), sh = DisplayHeight(dpy, x.screen());
    bool grow = w > sw || h > sh;
    if (grow) ResizeScreen(x, std::max(w, sw), std::max(h, sh));
    Status st = XRRSetCrtcConfig(dpy, p.res, p.output->crtc, CurrentTime, p.crtc->x, p.crtc->y,
                                 m->id, p.crtc->rotation, p.crtc->outputs, p.crtc->noutput);
    if (st == RRSetConfigSuccess && !grow && (w != sw || h != sh)) ResizeScreen(x, w, h);
    XUngrabServer(dpy);
    int code = trap.Finish();
    if (st != RRSetConfigSuccess || code) {
      return {kDispChangeFailed,
              Errorf("XRRSetCrtcConfig: {}", code ? ErrorName(dpy, code) : "refused")};
    }
    return {kDispChangeSuccessful, Error()};
  }

 private:
  static DisplayMode ModeOf(std::uint32_t w, std::uint32_t h, int bpp, std::uint32_t hz,
                            std::uint64_t id) {
    DisplayMode m;
    m.fields = kModeFields;
    m.bits_per_pixel = static_cast<std::uint32_t>(bpp);
    m.width = w;
    m.height = h;
    m.frequency = hz;
    m.platform_id = id;
    return m;
  }

  static std::uint32_t Refresh(const XRRModeInfo& m) {
    if (!m.hTotal || !m.vTotal) return 0;
    return static_cast<std::uint32_t>(
        std::lround(double(m.dotClock) / (double(m.hTotal) * double(m.vTotal))));
  }

  // Bits per pixel of the screen's depth (32 for the usual depth 24).
  static int BitsPerPixel(XConn& x) {
    int n = 0;
    int depth = DefaultDepth(x.dpy(), x.screen());
    XPixmapFormatValues* f = XListPixmapFormats(x.dpy(), &n);
    int bpp = depth;
    for (int i = 0; i < n; ++i) {
      if (f[i].depth == depth) bpp = f[i].bits_per_pixel;
    }
    if (f) XFree(f);
    return bpp;
  }

  static void ResizeScreen(XConn& x, int w, int h) {
    Display* dpy = x.dpy();
    int mm_w = DisplayWidthMM(dpy, x.screen()), mm_h = DisplayHeightMM(dpy, x.screen());
    int sw = DisplayWidth(dpy, x.screen()), sh = DisplayHeight(dpy, x.screen());
    XRRSetScreenSize(dpy, x.root(), w, h, sw ? mm_w * w / sw : w / 4, sh ? mm_h * h / sh : h / 4);
  }

  ConnHolder holder_;
};

}  // namespace

std::shared_ptr<Displays> NewDisplays(std::string display) {
  return std::make_shared<X11Displays>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

Displays& SystemDisplays() {
  static auto d = x11::NewDisplays("");
  return *d;
}

}  // namespace qel::platform
