// Desktop duplication on X11: a device is a connection of its own, an output is a RandR monitor,
// XDamage on the root tells when and where the desktop changed, and XShm copies the output.
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <chrono>
#include <set>

#include "platform/duplication.h"
#include "platform/gdi.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace {

// What the outputs of one device share: the connection and the events read from it.
struct DeviceState {
  std::shared_ptr<XConn> conn;
  std::set<Damage> notified;  // damage objects that reported a change not yet taken
  int layout = 0;             // counts screen layout changes

  // Reads every queued event (none when the connection shows that none waits); mu of the
  // connection held.
  void Drain() {
    Display* dpy = conn->dpy();
    if (conn->Dead() || !conn->EventsMayWait()) return;
    while (!conn->Dead() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == conn->damage_event + XDamageNotify) {
        notified.insert(reinterpret_cast<XDamageNotifyEvent*>(&ev)->damage);
      } else if (conn->has_randr && ev.type == conn->randr_event + RRScreenChangeNotify) {
        ++layout;
      }
    }
    if (!conn->Dead()) conn->NoteDrained();
  }
};

class X11Output final : public OutputDuplication {
 public:
  X11Output(std::shared_ptr<DeviceState> dev, Rect bounds, Damage damage, XserverRegion region)
      : dev_(std::move(dev)),
        bounds_(bounds),
        damage_(damage),
        region_(region),
        layout_(dev_->layout) {}

  ~X11Output() override {
    XConn& c = *dev_->conn;
    std::lock_guard lk(c.mu());
    if (!c.Dead()) {
      XDamageDestroy(c.dpy(), damage_);
      XFixesDestroyRegion(c.dpy(), region_);
      XSync(c.dpy(), False);
    }
    dev_->notified.erase(damage_);
  }

  Result<Rect> DesktopBounds() override { return bounds_; }

  void SetPointerDrawing(bool on) override { pointer_ = on; }

  Result<FrameInfo> CopyFrame(std::chrono::milliseconds wait, const PixelTarget& out) override {
    XConn& c = *dev_->conn;
    std::lock_guard lk(c.mu());
    if (out.width != bounds_.Width() || out.height != bounds_.Height()) {
      return Unexpected(DuplicationError("CopyResource", kEInvalidArg, "picture of another size"));
    }
    auto info = AwaitFrame(wait);
    if (!info) return info;
    lendChain_ = false;  // damage taken for a copy: a lent segment misses these changes
    if (Error e = c.grabber().Grab(c.root(), bounds_.left, bounds_.top, ScreenRect(c), out,
                                   "AcquireNextFrame")) {
      if (c.Dead()) return Unexpected(Lost());
      return Unexpected(DuplicationError("AcquireNextFrame", kDxgiErrorAccessLost, e.Message()));
    }
    if (pointer_) DrawPointer(c, out);
    return info;
  }

  Result<FrameInfo> AcquireFrame(std::chrono::milliseconds wait) override {
    XConn& c = *dev_->conn;
    std::lock_guard lk(c.mu());
    auto info = AwaitFrame(wait);
    if (info) lendChain_ = false;  // damage taken without a lend: a lent segment misses it
    return info;
  }

  Error CopyRects(const std::vector<Rect>& rects, const PixelTarget& out) override {
    XConn& c = *dev_->conn;
    std::lock_guard lk(c.mu());
    if (out.width != bounds_.Width() || out.height != bounds_.Height())
      return DuplicationError("CopySubresourceRegion", kEInvalidArg, "picture of another size");
    if (Error e = Lost()) return e;
    // Only the rectangles' rows go through the copier's band-sized segment: no copy of the
    // whole output is kept beside the caller's.
    if (Error e = c.grabber().GrabRects(c.root(), bounds_.left, bounds_.top, ScreenRect(c), rects,
                                        out, "AcquireNextFrame")) {
      if (c.Dead()) return Lost();
      return DuplicationError("AcquireNextFrame", kDxgiErrorAccessLost, e.Message());
    }
    return {};
  }

  Result<LentFrame> LendFrame(std::chrono::milliseconds wait) override {
    XConn& c = *dev_->conn;
    std::lock_guard lk(c.mu());
    if (pointer_ || !c.grabber().CanLend()) return Unexpected(ErrLendUnavailable);
    auto info = AwaitFrame(wait);
    if (!info) return Unexpected(info.error());
    // Every change since the last lent frame is in this frame's damage while no copy took
    // damage in between: the grabber then reads only those rows again.
    auto lent =
        c.grabber().Lend(c.root(), bounds_.left, bounds_.top, bounds_.Width(), bounds_.Height(),
                         ScreenRect(c), "AcquireNextFrame", lendChain_ ? &info->dirty : nullptr);
    lendChain_ = static_cast<bool>(lent);
    if (!lent) {
      if (c.Dead()) return Unexpected(Lost());
      if (!Is(lent.error(), ErrLendUnavailable))
        return Unexpected(
            DuplicationError("AcquireNextFrame", kDxgiErrorAccessLost, lent.error().Message()));
      first_ = true;  // the damage taken is not lost: the next copy is of the whole output
      return Unexpected(ErrLendUnavailable);
    }
    return LentFrame{std::move(*info), std::move(*lent)};
  }

 private:
  static Rect ScreenRect(XConn& c) {
    return Rect{0, 0, DisplayWidth(c.dpy(), c.screen()), DisplayHeight(c.dpy(), c.screen())};
  }

  // Waits (mu held) for a frame with changes on this output: its changed rectangles, or
  // ErrNoNewFrame when none came within wait.
  Result<FrameInfo> AwaitFrame(std::chrono::milliseconds wait) {
    XConn& c = *dev_->conn;
    auto deadline = std::chrono::steady_clock::now() + wait;
    FrameInfo info;
    // Whether the last wait ended on data (or an error) on the socket. With the queues known to
    // be empty and no such end, what may have come since is left to the wait below, which ends
    // at once on it.
    bool woke = false;
    for (;;) {
      if (woke || first_ || !c.QueuesEmpty()) dev_->Drain();
      if (Error e = Lost()) return Unexpected(e);
      if (first_) {
        info.dirty.push_back(Rect{0, 0, bounds_.Width(), bounds_.Height()});
        if (dev_->notified.erase(damage_)) TakeDamage();
        first_ = false;
        break;
      }
      if (dev_->notified.erase(damage_)) {
        info.dirty = TakeDamage();
        if (!info.dirty.empty()) break;  // else the change was on another output
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Unexpected(ErrNoNewFrame);
      pollfd p{ConnectionNumber(c.dpy()), POLLIN, 0};
      // Nothing came while the queues stayed empty: the wait is over.
      int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (n == 0 && std::chrono::steady_clock::now() >= deadline && c.QueuesEmpty())
        return Unexpected(ErrNoNewFrame);
      woke = n != 0;
    }
    return info;
  }

  Error Lost() {
    if (dev_->conn->Dead()) {
      return DuplicationError("AcquireNextFrame", kDxgiErrorAccessLost, "X connection lost");
    }
    if (dev_->layout != layout_) {
      return DuplicationError("AcquireNextFrame", kDxgiErrorAccessLost, "screen layout changed");
    }
    return {};
  }

  // Takes the accumulated damage: the changed rectangles on this output, relative to it.
  std::vector<Rect> TakeDamage() {
    Display* dpy = dev_->conn->dpy();
    XDamageSubtract(dpy, damage_, None, region_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region_, &n);
    std::vector<Rect> out;
    for (int i = 0; i < n; ++i) {
      Rect r{rects[i].x, rects[i].y, rects[i].x + rects[i].width, rects[i].y + rects[i].height};
      r = r.Intersect(bounds_);
      if (r.Empty()) continue;
      out.push_back(Rect{r.left - bounds_.left, r.top - bounds_.top, r.right - bounds_.left,
                         r.bottom - bounds_.top});
    }
    if (rects) XFree(rects);
    return out;
  }

  // Lays the pointer's shape (premultiplied ARGB) over the picture.
  void DrawPointer(XConn& c, const PixelTarget& out) {
    if (!c.has_xfixes) return;
    XFixesCursorImage* cur = XFixesGetCursorImage(c.dpy());
    if (!cur) return;
    int ox = cur->x - cur->xhot - bounds_.left, oy = cur->y - cur->yhot - bounds_.top;
    for (int y = 0; y < cur->height; ++y) {
      int dy = oy + y;
      if (dy < 0 || dy >= out.height) continue;
      for (int x = 0; x < cur->width; ++x) {
        int dx = ox + x;
        if (dx < 0 || dx >= out.width) continue;
        auto v = static_cast<std::uint32_t>(cur->pixels[y * cur->width + x]);
        unsigned a = v >> 24;
        if (a == 0) continue;
        std::uint8_t* d = out.Row(dy) + dx * 4;
        unsigned src[3] = {(v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff};
        for (int k = 0; k < 3; ++k)
          d[k] = static_cast<std::uint8_t>(src[k] + d[k] * (255 - a) / 255);
      }
    }
    XFree(cur);
  }

  std::shared_ptr<DeviceState> dev_;
  Rect bounds_;
  Damage damage_;
  XserverRegion region_;
  int layout_;
  bool first_ = true;
  bool pointer_ = false;
  bool lendChain_ = false;  // all damage since the last lent frame went to lent frames
};

class X11Device final : public DuplicationDevice {
 public:
  explicit X11Device(std::shared_ptr<XConn> c) : dev_(std::make_shared<DeviceState>()) {
    dev_->conn = std::move(c);
    XConn& x = *dev_->conn;
    std::lock_guard lk(x.mu());
    if (x.has_randr) XRRSelectInput(x.dpy(), x.root(), RRScreenChangeNotifyMask);
  }

  Result<std::unique_ptr<OutputDuplication>> DuplicateOutput(unsigned index) override {
    XConn& x = *dev_->conn;
    std::lock_guard lk(x.mu());
    if (x.Dead()) {
      return Unexpected(
          DuplicationError("DuplicateOutput", kDxgiErrorDeviceRemoved, "X connection lost"));
    }
    if (!x.has_damage || !x.has_xfixes) {
      return Unexpected(DuplicationError("DuplicateOutput", kDxgiErrorUnsupported,
                                         "the X server lacks DAMAGE or XFIXES"));
    }
    auto monitors = Monitors(x);
    if (index >= monitors.size()) {
      return Unexpected(DuplicationError("EnumOutputs", kDxgiErrorNotFound));
    }
    ErrorTrap trap(x.dpy());
    Damage damage = XDamageCreate(x.dpy(), x.root(), XDamageReportNonEmpty);
    XserverRegion region = XFixesCreateRegion(x.dpy(), nullptr, 0);
    if (int code = trap.Finish()) {
      return Unexpected(
          DuplicationError("DuplicateOutput", kDxgiErrorUnsupported, ErrorName(x.dpy(), code)));
    }
    return std::unique_ptr<OutputDuplication>(
        std::make_unique<X11Output>(dev_, monitors[index], damage, region));
  }

 private:
  std::shared_ptr<DeviceState> dev_;
};

class X11Duplication final : public DesktopDuplication {
 public:
  explicit X11Duplication(std::string display) : display_(std::move(display)) {}

  Result<std::unique_ptr<DuplicationDevice>> CreateDevice() override {
    auto c = XConn::Open(display_);
    if (!c) {
      return Unexpected(DuplicationError("D3D11CreateDevice", kDxgiErrorNotCurrentlyAvailable,
                                         c.error().Message()));
    }
    return std::unique_ptr<DuplicationDevice>(std::make_unique<X11Device>(*c));
  }

 private:
  std::string display_;
};

}  // namespace

std::shared_ptr<DesktopDuplication> NewDuplication(std::string display) {
  return std::make_shared<X11Duplication>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

DesktopDuplication& SystemDuplication() {
  static auto dup = x11::NewDuplication("");
  return *dup;
}

}  // namespace qel::platform
