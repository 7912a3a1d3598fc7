// Cursors on X11 through XFixes: the current cursor's image, name and serial.
#include <X11/extensions/Xfixes.h>

#include <deque>
#include <map>
#include <optional>
#include <string_view>

#include "platform/cursor.h"
#include "platform/x11/x11.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace {

constexpr CursorHandle kSystemBase = CursorHandle(1) << 32;
constexpr CursorHandle kCustomBase = CursorHandle(2) << 32;

struct NamedCursor {
  std::uint32_t id;
  std::string_view names;  // cursor theme and CSS names, blank-separated
};

// Names that cursor themes and toolkits give the shapes of the system cursors.
constexpr NamedCursor kNames[] = {
    {kOemIdcArrow, "left_ptr default arrow top_left_arrow"},
    {kOemIdcIbeam, "xterm text ibeam"},
    {kOemIdcWait, "watch wait"},
    {kOemIdcCross, "crosshair cross tcross"},
    {kOemIdcUpArrow, "center_ptr up-arrow sb_up_arrow"},
    {kOemIdcSizeNWSE,
     "size_fdiag nwse-resize bottom_right_corner top_left_corner se-resize nw-resize"},
    {kOemIdcSizeNESW,
     "size_bdiag nesw-resize bottom_left_corner top_right_corner ne-resize sw-resize"},
    {kOemIdcSizeWE,
     "sb_h_double_arrow ew-resize size_hor col-resize left_side right_side e-resize w-resize "
     "h_double_arrow"},
    {kOemIdcSizeNS,
     "sb_v_double_arrow ns-resize size_ver row-resize top_side bottom_side n-resize s-resize "
     "v_double_arrow"},
    {kOemIdcSizeAll, "fleur move size_all all-scroll"},
    {kOemIdcNo, "not-allowed crossed_circle forbidden no-drop circle"},
    {kOemIdcHand, "hand2 hand1 pointer hand pointing_hand"},
    {kOemIdcAppStarting, "left_ptr_watch progress half-busy"},
    {kOemIdcHelp, "question_arrow help whats_this left_ptr_help"},
};

std::uint32_t SystemIdOfName(std::string_view name) {
  if (name.empty()) return 0;
  for (const auto& n : kNames) {
    std::string_view rest = n.names;
    while (!rest.empty()) {
      auto sp = rest.find(' ');
      if (rest.substr(0, sp) == name) return n.id;
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  return 0;
}

bool IsSystemId(std::uint32_t id) {
  for (const auto& n : kNames) {
    if (n.id == id) return true;
  }
  return false;
}

struct Shape {
  int width = 0, height = 0;
  std::uint32_t hot_x = 0, hot_y = 0;
  std::vector<std::uint32_t> argb;  // premultiplied
};

class X11Cursors final : public Cursors {
 public:
  explicit X11Cursors(std::string display) : holder_(std::move(display)) {}

  std::optional<CursorInfo> Current() override {
    std::lock_guard current(currentMu_);
    auto c = holder_.Get();
    if (!c || !(*c)->has_xfixes) return std::nullopt;
    XConn& x = **c;
    Shape shape;
    CursorInfo info;
    std::string name;
    unsigned long serial = 0;
    {
      std::lock_guard lk(x.mu());
      // The displayed cursor's changes come as XFixes events on this connection: while none
      // came, the last answer stands and the server is not asked for the image again (its x
      // and y are then those of the last change).
      if (watched_ != *c) {
        XFixesSelectCursorInput(x.dpy(), x.root(), XFixesDisplayCursorNotifyMask);
        watched_ = *c;
        last_.reset();
      }
      bool changed = false;
      if (!last_ || x.EventsMayWait()) {
        while (XPending(x.dpy()) > 0) {
          XEvent e;
          XNextEvent(x.dpy(), &e);
          changed = changed || e.type == x.xfixes_event + XFixesCursorNotify;
        }
        x.NoteDrained();
      }
      if (last_ && !changed) return last_;
      XFixesCursorImage* img = XFixesGetCursorImage(x.dpy());
      if (!img) {
        // The change seen is not answered yet: the next call asks again.
        last_.reset();
        return std::nullopt;
      }
      shape.width = img->width;
      shape.height = img->height;
      shape.hot_x = img->xhot;
      shape.hot_y = img->yhot;
      shape.argb.resize(std::size_t(img->width) * img->height);
      for (std::size_t i = 0; i < shape.argb.size(); ++i) {
        shape.argb[i] = static_cast<std::uint32_t>(img->pixels[i]);
      }
      if (img->name) name = img->name;
      serial = img->cursor_serial;
      info.x = img->x;
      info.y = img->y;
      XFree(img);
    }
    bool visible = false;
    for (auto p : shape.argb) visible = visible || (p >> 24) != 0;
    info.showing = visible;
    if (std::uint32_t id = SystemIdOfName(name)) {
      info.handle = kSystemBase | id;
    } else {
      info.handle = kCustomBase | (serial & 0xffffffffu);
    }
    Remember(info.handle, std::move(shape));
    last_ = info;
    return info;
  }

  CursorHandle LoadSystem(std::uint32_t id) override {
    return IsSystemId(id) ? (kSystemBase | id) : 0;
  }

  // Cursors are read-only images here: there is nothing to copy.
  CursorHandle Copy(CursorHandle) override { return 0; }
  void Destroy(CursorHandle) override {}

  std::optional<IconInfo> GetIconInfo(CursorHandle cursor) override {
    std::lock_guard lk(mu_);
    const Shape* s = Find(cursor);
    if (!s) return std::nullopt;
    IconInfo info;
    info.hot_x = s->hot_x;
    info.hot_y = s->hot_y;
    info.mask = BitmapSize{s->width, s->height};
    info.color = BitmapSize{s->width, s->height};
    return info;
  }

  std::optional<Bytes> Draw(CursorHandle cursor, int width, int height,
                            std::uint8_t background) override {
    std::lock_guard lk(mu_);
    const Shape* s = Find(cursor);
    if (!s || width <= 0 || height <= 0 || s->width <= 0 || s->height <= 0) return std::nullopt;
    Bytes out(std::size_t(width) * height * 4, background);
    for (int y = 0; y < height; ++y) {
      int sy = y * s->height / height;
      for (int x = 0; x < width; ++x) {
        std::uint32_t v = s->argb[std::size_t(sy) * s->width + x * s->width / width];
        unsigned a = v >> 24, keep = 255 - a;
        std::uint8_t* d = &out[(std::size_t(y) * width + x) * 4];
        d[0] = static_cast<std::uint8_t>((v & 0xff) + background * keep / 255);
        d[1] = static_cast<std::uint8_t>(((v >> 8) & 0xff) + background * keep / 255);
        d[2] = static_cast<std::uint8_t>(((v >> 16) & 0xff) + background * keep / 255);
        d[3] = static_cast<std::uint8_t>(a + background * keep / 255);
      }
    }
    return out;
  }

 private:
  static constexpr std::size_t kKeep = 16;

  void Remember(CursorHandle h, Shape shape) {
    std::lock_guard lk(mu_);
    if (!shapes_.contains(h)) {
      order_.push_back(h);
      if (order_.size() > kKeep) {
        shapes_.erase(order_.front());
        order_.pop_front();
      }
    }
    shapes_[h] = std::move(shape);
  }

  const Shape* Find(CursorHandle h) const {
    auto it = shapes_.find(h);
    return it == shapes_.end() ? nullptr : &it->second;
  }

  ConnHolder holder_;
  // The connection whose cursor events are watched and the answer since the last event.
  std::mutex currentMu_;  // held for a whole Current, before the connection's mu
  std::shared_ptr<XConn> watched_;
  std::optional<CursorInfo> last_;
  std::mutex mu_;
  std::map<CursorHandle, Shape> shapes_;
  std::deque<CursorHandle> order_;
};

}  // namespace

std::shared_ptr<Cursors> NewCursors(std::string display) {
  return std::make_shared<X11Cursors>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

Cursors& SystemCursors() {
  static auto c = x11::NewCursors("");
  return *c;
}

}  // namespace qel::platform
