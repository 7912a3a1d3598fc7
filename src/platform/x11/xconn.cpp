#include "platform/x11/xconn.h"

#include "platform/bgrx.h"
#include "platform/gdi.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qel::platform::x11 {

namespace {

thread_local int* t_trap = nullptr;

int OnXError(Display*, XErrorEvent* e) {
  if (t_trap && *t_trap == 0) *t_trap = e->error_code;
  return 0;
}

// Xlib calls this and then the connection's exit handler; neither ends the process.
int OnIOError(Display*) {
  return 0;
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIOError);
  });
}

}  // namespace

Result<std::shared_ptr<XConn>> XConn::Open(const std::string& name) {
  InstallHandlers();
  Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) {
    const char* env = std::getenv("DISPLAY");
    std::string shown = !name.empty() ? name : (env ? env : "");
    return Unexpected(Errorf("x11: cannot open display \"{}\"", shown));
  }
  std::shared_ptr<XConn> c(new XConn());
  c->dpy_ = dpy;
  c->name_ = DisplayString(dpy);
  c->screen_ = DefaultScreen(dpy);
  c->root_ = RootWindow(dpy, c->screen_);
  XSetIOErrorExitHandler(dpy, &XConn::OnLost, c.get());
  int ev = 0, err = 0, major = 0, minor = 0;
  c->has_shm = XShmQueryExtension(dpy);
  c->has_damage = XDamageQueryExtension(dpy, &c->damage_event, &err);
  c->has_xfixes = XFixesQueryExtension(dpy, &c->xfixes_event, &err);
  if (c->has_xfixes) {
    major = 4;
    minor = 0;
    XFixesQueryVersion(dpy, &major, &minor);
  }
  c->has_randr = XRRQueryExtension(dpy, &c->randr_event, &err);
  if (c->has_randr) {
    XRRQueryVersion(dpy, &major, &minor);
    c->has_randr = major > 1 || (major == 1 && minor >= 5);
  }
  c->has_composite = XCompositeQueryExtension(dpy, &ev, &err);
  if (c->has_composite) {
    major = 0;
    minor = 4;
    XCompositeQueryVersion(dpy, &major, &minor);
    c->has_composite = major > 0 || minor >= 2;  // window pixmaps
  }
  return c;
}

XConn::~XConn() {
  grabber_.reset();  // detaches its segment while the display is open
  if (dpy_) XCloseDisplay(dpy_);
}

Grabber& XConn::grabber() {
  if (!grabber_) grabber_ = std::make_unique<Grabber>(*this);
  return *grabber_;
}

void XConn::OnLost(Display* dpy, void* self) {
  static_cast<XConn*>(self)->dead_ = true;
  // Xlib takes the display's user lock for the thread that met the loss, expecting the process
  // to exit; released here, so that other threads (the one closing the display included) do
  // not wait for it forever. A lock level of zero makes this a no-op.
  XUnlockDisplay(dpy);
}

bool XConn::QueuesEmpty() {
  return drained_ && NextRequest(dpy_) == drainedAt_ && QLength(dpy_) == 0;
}

bool XConn::EventsMayWait() {
  if (!QueuesEmpty()) return true;
  pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void XConn::NoteDrained() {
  drained_ = true;
  drainedAt_ = NextRequest(dpy_);
}

Atom XConn::Intern(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(dpy_, name, False);
  atoms_[name] = a;
  return a;
}

namespace {

// Waits for the server to process every request sent so far. When the last request sent has
// already been answered (a reply came for it), every error before it has arrived as well: no
// round trip is needed.
void SyncUnanswered(Display* dpy) {
  if (LastKnownRequestProcessed(dpy) + 1 != NextRequest(dpy)) XSync(dpy, False);
}

}  // namespace

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), outer_(t_trap) {
  SyncUnanswered(dpy_);
  t_trap = &code_;
}

ErrorTrap::~ErrorTrap() {
  t_trap = outer_;
}

int ErrorTrap::Finish() {
  SyncUnanswered(dpy_);
  t_trap = outer_;
  return code_;
}

std::string ErrorName(Display* dpy, int code) {
  char buf[128] = {};
  XGetErrorText(dpy, code, buf, sizeof buf);
  return buf[0] ? std::string(buf) : "X error " + std::to_string(code);
}

Result<std::shared_ptr<XConn>> ConnHolder::Get() {
  std::lock_guard lk(mu_);
  if (conn_ && !conn_->Dead()) return conn_;
  auto c = XConn::Open(name_);
  if (!c) return c;
  if (on_open_) on_open_(**c);
  conn_ = *c;
  return conn_;
}

// A segment that Lend hands out. Holders keep only the mapping: the server's side of it is
// detached by the grabber (which has the display), and the segment goes once both let go.
struct Grabber::lentSegment {
  XShmSegmentInfo shm{};
  XImage* img = nullptr;
  ~lentSegment() {
    if (img) XDestroyImage(img);  // frees the header only; data is the segment
    if (shm.shmaddr) shmdt(shm.shmaddr);
  }
};

Grabber::~Grabber() {
  DropShm();
  if (!conn_.Dead())
    for (auto& s : lent_) XShmDetach(conn_.dpy(), &s->shm);
}

bool Grabber::CanLend() {
  if (conn_.Dead() || shm_broken_ || !conn_.has_shm) return false;
  Display* dpy = conn_.dpy();
  Visual* v = DefaultVisual(dpy, conn_.screen());
  int depth = DefaultDepth(dpy, conn_.screen());
  if (v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff) return false;
  int n = 0;
  bool bpp32 = false;
  if (XPixmapFormatValues* f = XListPixmapFormats(dpy, &n)) {
    for (int i = 0; i < n; ++i)
      if (f[i].depth == depth) bpp32 = f[i].bits_per_pixel == 32;
    XFree(f);
  }
  return bpp32 && ImageByteOrder(dpy) == LSBFirst;
}

namespace {

// The row bands [top, bottom) of h rows that the rectangles touch, merged and sorted.
std::vector<std::pair<int, int>> rowBands(const std::vector<Rect>& rects, int h) {
  std::vector<std::pair<int, int>> rows;
  for (const Rect& r : rects) {
    int top = std::max(0, r.top), bottom = std::min(h, r.bottom);
    if (top < bottom && r.left < r.right) rows.emplace_back(top, bottom);
  }
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<int, int>> out;
  for (auto [t, b] : rows) {
    if (!out.empty() && t <= out.back().second) {
      out.back().second = std::max(out.back().second, b);
    } else {
      out.emplace_back(t, b);
    }
  }
  return out;
}

}  // namespace

Result<LentPixels> Grabber::Lend(Drawable d, int x, int y, int w, int h, const Rect& clip,
                                 std::string_view call, const std::vector<Rect>* changed) {
  if (conn_.Dead()) return Unexpected(Errorf("{} failed (connection to the X server lost)", call));
  Rect want{x, y, x + w, y + h};
  if (w <= 0 || h <= 0 || want.Intersect(clip) != want || shm_broken_ || !conn_.has_shm)
    return Unexpected(ErrLendUnavailable);
  Display* dpy = conn_.dpy();
  Visual* visual = DefaultVisual(dpy, conn_.screen());
  int depth = DefaultDepth(dpy, conn_.screen());
  std::shared_ptr<lentSegment> seg;
  for (auto it = lent_.begin(); it != lent_.end();) {
    if (it->use_count() > 1) {  // lent out
      ++it;
    } else if ((*it)->img->width == w && (*it)->img->height == h) {
      seg = *it;
      break;
    } else {  // free but of another size
      XShmDetach(dpy, &(*it)->shm);
      it = lent_.erase(it);
    }
  }
  if (!seg) {
    if (lent_.size() >= kMaxLent) return Unexpected(ErrLendUnavailable);
    auto fresh = std::make_shared<lentSegment>();
    fresh->img = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &fresh->shm, w, h);
    XImage* img = fresh->img;
    if (!img) return Unexpected(ErrLendUnavailable);
    if (img->bits_per_pixel != 32 || img->byte_order != LSBFirst || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
      return Unexpected(ErrLendUnavailable);
    int id = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * h, IPC_CREAT | 0600);
    if (id < 0) return Unexpected(ErrLendUnavailable);
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return Unexpected(ErrLendUnavailable);
    }
    fresh->shm.shmid = id;
    fresh->shm.shmaddr = img->data = static_cast<char*>(addr);
    fresh->shm.readOnly = False;
    ErrorTrap trap(dpy);
    XShmAttach(dpy, &fresh->shm);
    int code = trap.Finish();
    shmctl(id, IPC_RMID, nullptr);
    if (code != 0) {
      shm_broken_ = true;
      return Unexpected(ErrLendUnavailable);
    }
    lent_.push_back(fresh);
    seg = std::move(fresh);
  }
  Rect area{x, y, x + w, y + h};
  // A segment that still holds the last picture of this area is brought up to date row band by
  // row band (whole rows, so that the server writes them at the segment's own row length);
  // changes over most of the area are read whole in one request.
  std::vector<std::pair<int, int>> bands;
  bool partial = changed && last_.lock() == seg && lastD_ == d && lastArea_ == area;
  if (partial) {
    bands = rowBands(*changed, h);
    std::int64_t rows = 0;
    for (auto [t, b] : bands) rows += b - t;
    partial = rows * 5 < std::int64_t(h) * 3;
  }
  last_.reset();  // until this read succeeds, the segment holds no known picture
  ErrorTrap trap(dpy);
  Bool ok = True;
  if (partial) {
    for (auto [t, b] : bands) {
      XImage band = *seg->img;
      band.height = b - t;
      band.data = seg->img->data + std::ptrdiff_t(seg->img->bytes_per_line) * t;
      if (!(ok = XShmGetImage(dpy, d, &band, x, y + t, AllPlanes))) break;
    }
  } else {
    ok = XShmGetImage(dpy, d, seg->img, x, y, AllPlanes);
  }
  int code = trap.Finish();
  if (!ok || code != 0) {
    if (code != 0 && code != BadMatch)
      return Unexpected(Errorf("{} failed ({})", call, ErrorName(dpy, code)));
    return Unexpected(ErrLendUnavailable);
  }
  last_ = seg;
  lastD_ = d;
  lastArea_ = area;
  LentPixels out;
  out.pix = reinterpret_cast<std::uint8_t*>(seg->img->data);
  out.stride = seg->img->bytes_per_line;
  out.width = w;
  out.height = h;
  out.len = std::size_t(out.stride) * h;
  out.keep = std::move(seg);
  return out;
}

void Grabber::DropShm() {
  if (!shm_image_) return;
  if (!conn_.Dead()) XShmDetach(conn_.dpy(), &shm_);
  XDestroyImage(shm_image_);  // frees the structure; data is the segment
  shmdt(shm_.shmaddr);
  shm_image_ = nullptr;
  shm_size_ = 0;
}

bool Grabber::EnsureShm(int depth, int w, int h) {
  if (shm_broken_ || !conn_.has_shm) return false;
  Display* dpy = conn_.dpy();
  Visual* visual = DefaultVisual(dpy, conn_.screen());
  if (shm_image_ && shm_depth_ == depth && shm_image_->width == w && shm_image_->height == h) {
    return true;
  }
  if (shm_image_ && shm_depth_ == depth) {
    // A new image header over the same segment when the area fits in it.
    XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, shm_.shmaddr, &shm_, w, h);
    if (img && std::size_t(img->bytes_per_line) * h <= shm_size_) {
      XDestroyImage(shm_image_);  // frees the header only
      shm_image_ = img;
      return true;
    }
    if (img) XDestroyImage(img);
  }
  DropShm();
  XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &shm_, w, h);
  if (!img) return false;
  // At least 1 MiB, so that smaller areas later reuse the segment.
  std::size_t size = std::max(std::size_t(img->bytes_per_line) * h, std::size_t(1) << 20);
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) {
    XDestroyImage(img);
    shm_broken_ = true;
    return false;
  }
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    XDestroyImage(img);
    shm_broken_ = true;
    return false;
  }
  shm_.shmid = id;
  shm_.shmaddr = img->data = static_cast<char*>(addr);
  shm_.readOnly = False;
  ErrorTrap trap(dpy);
  XShmAttach(dpy, &shm_);
  int code = trap.Finish();
  shmctl(id, IPC_RMID, nullptr);  // the segment goes once both sides detach
  if (code != 0) {
    shmdt(addr);
    XDestroyImage(img);
    shm_broken_ = true;  // a server on another machine: plain copies from now on
    return false;
  }
  shm_image_ = img;
  shm_depth_ = depth;
  shm_size_ = size;
  return true;
}

void ConvertImage(const XImage* img, int sx, int sy, int w, int h, std::uint8_t* dst,
                  int dst_stride) {
  bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
              img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(y) * dst_stride;
    if (fast) {
      const std::uint8_t* s = reinterpret_cast<const std::uint8_t*>(img->data) +
                              static_cast<std::ptrdiff_t>(sy + y) * img->bytes_per_line +
                              std::ptrdiff_t(sx) * 4;
      BGRXToRGBA(s, d, w);
      continue;
    }
    auto shift = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
      }
      return s;
    };
    auto scale = [](unsigned long v, unsigned long mask, int s) -> std::uint8_t {
      unsigned long m = mask >> s;
      return m ? static_cast<std::uint8_t>((v >> s & m) * 255 / m) : 0;
    };
    int rs = shift(img->red_mask), gs = shift(img->green_mask), bs = shift(img->blue_mask);
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(const_cast<XImage*>(img), sx + x, sy + y);
      d[x * 4 + 0] = scale(p, img->red_mask, rs);
      d[x * 4 + 1] = scale(p, img->green_mask, gs);
      d[x * 4 + 2] = scale(p, img->blue_mask, bs);
      d[x * 4 + 3] = 255;
    }
  }
}

// Images of pixmaps come without colour masks (a pixmap has no visual): those of the screen's
// visual apply.
void Grabber::FillMasks(XImage* img, unsigned depth) {
  if (img->red_mask || img->green_mask || img->blue_mask) return;
  Visual* v = DefaultVisual(conn_.dpy(), conn_.screen());
  if (static_cast<int>(depth) == DefaultDepth(conn_.dpy(), conn_.screen()) || depth == 32) {
    img->red_mask = v->red_mask;
    img->green_mask = v->green_mask;
    img->blue_mask = v->blue_mask;
  }
}

Error Grabber::DepthOf(Drawable d, std::string_view call, unsigned* depth) {
  Display* dpy = conn_.dpy();
  if (d == conn_.root()) {
    // The root window lives as long as the connection and its depth never changes: no round
    // trip to ask for it on every capture.
    *depth = static_cast<unsigned>(DefaultDepth(dpy, conn_.screen()));
    return {};
  }
  Window root_ret;
  int gx, gy;
  unsigned gw, gh, gb;
  ErrorTrap trap(dpy);
  Status ok = XGetGeometry(dpy, d, &root_ret, &gx, &gy, &gw, &gh, &gb, depth);
  int code = trap.Finish();
  if (!ok || code) return Errorf("{} failed ({})", call, ErrorName(dpy, code ? code : BadDrawable));
  return {};
}

Error Grabber::GrabRects(Drawable d, int x, int y, const Rect& clip, const std::vector<Rect>& rects,
                         const PixelTarget& out, std::string_view call) {
  if (conn_.Dead()) return Errorf("{} failed (connection to the X server lost)", call);
  std::vector<Rect> parts;
  for (const Rect& r : rects)
    if (Rect c = r.Intersect(Rect{0, 0, out.width, out.height}); !c.Empty()) parts.push_back(c);
  if (parts.empty()) return {};
  // A part through Grab on its own: its outside of clip reads black, and XGetImage serves when
  // shared memory does not.
  auto alone = [&](const Rect& p) {
    PixelTarget t{out.Row(p.top) + std::ptrdiff_t(p.left) * 4, out.stride, p.Width(), p.Height()};
    return Grab(d, x + p.left, y + p.top, clip, t, call);
  };
  unsigned depth = 0;
  if (Error e = DepthOf(d, call, &depth)) return e;
  // Bands of rows that the parts share, with the columns they span, top to bottom.
  std::sort(parts.begin(), parts.end(), [](const Rect& a, const Rect& b) { return a.top < b.top; });
  struct band {
    Rect area;
    std::size_t first, last;  // parts[first, last)
  };
  std::vector<band> bands;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Rect& p = parts[i];
    if (!bands.empty() && p.top < bands.back().area.bottom) {
      Rect& a = bands.back().area;
      a = Rect{std::min(a.left, p.left), a.top, std::max(a.right, p.right),
               std::max(a.bottom, p.bottom)};
      bands.back().last = i + 1;
    } else {
      bands.push_back({p, i, i + 1});
    }
  }
  Display* dpy = conn_.dpy();
  Rect inside{clip.left - x, clip.top - y, clip.right - x, clip.bottom - y};  // clip in out's
  for (const band& b : bands) {
    const int w = b.area.Width();
    const int rows = std::max(1, static_cast<int>(kBandBytes / (std::size_t(w) * 4)));
    bool shm = b.area.Intersect(inside) == b.area;
    for (int top = b.area.top; top < b.area.bottom; top += rows) {
      const int h = std::min(rows, b.area.bottom - top);
      if (shm && EnsureShm(static_cast<int>(depth), w, h)) {
        ErrorTrap trap(dpy);
        Bool ok = XShmGetImage(dpy, d, shm_image_, x + b.area.left, y + top, AllPlanes);
        int code = trap.Finish();
        if (code != 0 && code != BadMatch)
          return Errorf("{} failed ({})", call, ErrorName(dpy, code));
        if (ok && code == 0) {
          FillMasks(shm_image_, depth);
          for (std::size_t i = b.first; i < b.last; ++i) {
            const Rect& p = parts[i];
            int r0 = std::max(p.top, top), r1 = std::min(p.bottom, top + h);
            if (r0 >= r1) continue;
            ConvertImage(shm_image_, p.left - b.area.left, r0 - top, p.Width(), r1 - r0,
                         out.Row(r0) + std::ptrdiff_t(p.left) * 4, out.stride);
          }
          continue;
        }
      }
      // Without shared memory, each part of this band whole, through Grab.
      for (std::size_t i = b.first; i < b.last; ++i)
        if (Error e = alone(parts[i])) return e;
      break;
    }
  }
  return {};
}

Error Grabber::Grab(Drawable d, int x, int y, const Rect& clip, const PixelTarget& out,
                    std::string_view call) {
  used_shm_ = false;
  if (conn_.Dead()) return Errorf("{} failed (connection to the X server lost)", call);
  Rect want{x, y, x + out.width, y + out.height};
  Rect part = want.Intersect(clip);
  if (part != want) {  // what lies outside the source reads black
    for (int r = 0; r < out.height; ++r) {
      std::uint8_t* p = out.Row(r);
      for (int c = 0; c < out.width; ++c) {
        p[c * 4 + 0] = p[c * 4 + 1] = p[c * 4 + 2] = 0;
        p[c * 4 + 3] = 255;
      }
    }
  }
  if (part.Empty()) return {};
  Display* dpy = conn_.dpy();
  unsigned depth = 0;
  if (Error e = DepthOf(d, call, &depth)) return e;
  int w = part.Width(), h = part.Height();
  std::uint8_t* dst = out.Row(part.top - y) + std::ptrdiff_t(part.left - x) * 4;
  if (EnsureShm(static_cast<int>(depth), w, h)) {
    ErrorTrap trap(dpy);
    Bool ok = XShmGetImage(dpy, d, shm_image_, part.left, part.top, AllPlanes);
    int code = trap.Finish();
    if (ok && code == 0) {
      FillMasks(shm_image_, depth);
      ConvertImage(shm_image_, 0, 0, w, h, dst, out.stride);
      used_shm_ = true;
      return {};
    }
    if (code != 0 && code != BadMatch) {
      return Errorf("{} failed ({})", call, ErrorName(dpy, code));
    }
  }
  ErrorTrap trap(dpy);
  XImage* img = XGetImage(dpy, d, part.left, part.top, w, h, AllPlanes, ZPixmap);
  int code = trap.Finish();
  if (!img || code) {
    if (img) XDestroyImage(img);
    return Errorf("{} failed ({})", call, ErrorName(dpy, code ? code : BadMatch));
  }
  FillMasks(img, depth);
  ConvertImage(img, 0, 0, w, h, dst, out.stride);
  XDestroyImage(img);
  return {};
}

std::vector<Rect> Monitors(XConn& c) {
  std::vector<Rect> out;
  if (c.has_randr) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(c.dpy(), c.root(), True, &n);
    for (int i = 0; i < n; ++i) {
      Rect r{mons[i].x, mons[i].y, mons[i].x + mons[i].width, mons[i].y + mons[i].height};
      if (r.Empty()) continue;
      if (mons[i].primary) {
        out.insert(out.begin(), r);
      } else {
        out.push_back(r);
      }
    }
    if (mons) XRRFreeMonitors(mons);
  }
  if (out.empty()) {
    out.push_back(
        Rect{0, 0, DisplayWidth(c.dpy(), c.screen()), DisplayHeight(c.dpy(), c.screen())});
  }
  return out;
}

std::vector<unsigned long> GetProperty32(XConn& c, Window w, Atom prop, Atom type) {
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(c.dpy());
  int rc = XGetWindowProperty(c.dpy(), w, prop, 0, 4096, False, type, &actual, &format, &n, &after,
                              &data);
  int code = trap.Finish();
  if (rc == Success && code == 0 && data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);  // Xlib widens 32-bit items to long
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace qel::platform::x11
