// Included before Xlib, whose macros (Success) clash with names of the platform headers.
#include "platform/x11shell/x11shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace fs = std::filesystem;

namespace {

constexpr int kIcon = DrawnIcon::kSize;

// Scales an ARGB (or RGBA) picture to the icon size, nearest pixel.
DrawnIcon scaled(int w, int h, const std::function<std::uint32_t(int x, int y)>& argb) {
  DrawnIcon out;
  out.bgra.resize(kIcon * kIcon * 4);
  for (int y = 0; y < kIcon; ++y) {
    for (int x = 0; x < kIcon; ++x) {
      std::uint32_t v = argb(x * w / kIcon, y * h / kIcon);
      std::uint8_t* d = &out.bgra[static_cast<std::size_t>(y * kIcon + x) * 4];
      d[0] = v & 0xff;
      d[1] = (v >> 8) & 0xff;
      d[2] = (v >> 16) & 0xff;
      d[3] = (v >> 24) & 0xff;
    }
  }
  return out;
}

std::optional<DrawnIcon> pngIcon(const fs::path& file) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, file.c_str())) return std::nullopt;
  img.format = PNG_FORMAT_BGRA;
  if (img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096) {
    png_image_free(&img);
    return std::nullopt;
  }
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  return scaled(w, h, [&](int x, int y) {
    const std::uint8_t* s = &px[static_cast<std::size_t>(y * w + x) * 4];
    return static_cast<std::uint32_t>(s[0]) | (s[1] << 8) | (s[2] << 16) |
           (static_cast<std::uint32_t>(s[3]) << 24);
  });
}

class X11Shell final : public Shell {
 public:
  explicit X11Shell(std::string display) : holder_(std::move(display)) {}

  std::string WindowText(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return {};
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    std::string out = property(x, window, x.Intern("_NET_WM_NAME"), x.Intern("UTF8_STRING"));
    if (out.empty()) {
      char* name = nullptr;
      if (XFetchName(x.dpy(), static_cast<Window>(window), &name) && name) {
        out = name;
        XFree(name);
      }
    }
    if (trap.Finish()) return {};
    return out;
  }

  ProcessId WindowProcess(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return 0;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    auto v = GetProperty32(x, static_cast<Window>(window), x.Intern("_NET_WM_PID"), XA_CARDINAL);
    return v.empty() ? 0 : static_cast<ProcessId>(v[0]);
  }

  std::string ProcessImagePath(ProcessId pid) override { return ProcessImagePathOf(pid); }

  std::optional<DrawnIcon> WindowIcon(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return std::nullopt;
    XConn& x = **c;
    std::vector<unsigned long> v;
    {
      std::lock_guard lk(x.mu());
      Atom actual = 0;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      ErrorTrap trap(x.dpy());
      int rc = XGetWindowProperty(x.dpy(), static_cast<Window>(window), x.Intern("_NET_WM_ICON"), 0,
                                  1 << 20, False, XA_CARDINAL, &actual, &format, &n, &after, &data);
      int code = trap.Finish();
      if (rc == Success && code == 0 && data && format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        v.assign(items, items + n);
      }
      if (data) XFree(data);
    }
    // Several sizes follow each other: width, height, then the pixels. The smallest one of at
    // least the icon size wins, else the largest.
    std::size_t best = SIZE_MAX;
    long bw = 0, bh = 0;
    for (std::size_t i = 0; i + 2 <= v.size();) {
      long w = static_cast<long>(v[i]), h = static_cast<long>(v[i + 1]);
      if (w <= 0 || h <= 0 || i + 2 + static_cast<std::size_t>(w * h) > v.size()) break;
      bool better =
          best == SIZE_MAX || (w >= kIcon && (bw < kIcon || w < bw)) || (bw < kIcon && w > bw);
      if (better) {
        best = i + 2;
        bw = w;
        bh = h;
      }
      i += 2 + static_cast<std::size_t>(w * h);
    }
    if (best == SIZE_MAX) return std::nullopt;
    return scaled(static_cast<int>(bw), static_cast<int>(bh), [&](int px, int py) {
      return static_cast<std::uint32_t>(v[best + static_cast<std::size_t>(py * bw + px)]);
    });
  }

  std::optional<DrawnIcon> FileIcon(const fs::path& file) override {
    if (auto s = ReadShortcut(file); s && !s->icon.empty()) return pngIcon(s->icon);
    if (file.extension() == ".png") return pngIcon(file);
    return std::nullopt;
  }

  bool PostClose(WindowHandle window) override {
    auto c = holder_.Get();
    if (!c) return false;
    XConn& x = **c;
    std::lock_guard lk(x.mu());
    ErrorTrap trap(x.dpy());
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(window);
    e.xclient.format = 32;
    bool wm = !GetProperty32(x, x.root(), x.Intern("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).empty();
    Status ok;
    if (wm) {
      e.xclient.message_type = x.Intern("_NET_CLOSE_WINDOW");
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = 2;  // from a pager
      ok = XSendEvent(x.dpy(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                      &e);
    } else {
      e.xclient.message_type = x.Intern("WM_PROTOCOLS");
      e.xclient.data.l[0] = static_cast<long>(x.Intern("WM_DELETE_WINDOW"));
      e.xclient.data.l[1] = CurrentTime;
      ok = XSendEvent(x.dpy(), static_cast<Window>(window), False, NoEventMask, &e);
    }
    return ok != 0 && trap.Finish() == 0;
  }

  Error OpenShortcut(const fs::path& shortcut) override {
    auto t = ReadShortcut(shortcut);
    if (!t) return t.error();
    return StartShortcutTarget(*t);
  }

 private:
  static std::string property(XConn& x, WindowHandle w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x.dpy(), static_cast<Window>(w), prop, 0, 4096, False, type, &actual,
                           &format, &n, &after, &data) == Success &&
        data && format == 8) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  ConnHolder holder_;
};

}  // namespace

std::shared_ptr<Shell> NewShell(std::string display) {
  return std::make_shared<X11Shell>(std::move(display));
}

}  // namespace qel::platform::x11

namespace qel::platform {

std::shared_ptr<Shell> NewSystemShell() {
  return x11::NewShell("");
}

}  // namespace qel::platform
