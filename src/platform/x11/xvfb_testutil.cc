#include "platform/x11/xvfb_testutil.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qel::platform::x11 {

namespace {

bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// A server's lock file names its pid. One left by a server that was killed (a test run cut
// short) names a process that is gone: Xvfb removes such a lock itself, so the display is free.
bool DisplayTaken(const std::string& lock) {
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  char buf[32] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  long pid = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  if (pid <= 0) return true;  // still being written, or not a server's lock
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void Stop(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {  // 2 s, then by force
    if (Exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height, int depth) {
  std::string screen =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  int first = 50 + static_cast<int>(getpid() % 50);
  for (int k = 0; k < 50; ++k) {
    int n = 50 + (first - 50 + k) % 50;
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (DisplayTaken(lock)) continue;
    // Test processes running side by side claim a number before starting a server on it, so two
    // of them never race for one display (the server's own lock appears only once it runs).
    std::string claim = "/tmp/.qel-xvfb-" + std::to_string(n) + ".lock";
    int claim_fd = open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (claim_fd < 0) continue;
    if (flock(claim_fd, LOCK_EX | LOCK_NB) != 0 || DisplayTaken(lock)) {
      close(claim_fd);
      continue;
    }
    std::string display = ":" + std::to_string(n);
    std::vector<std::string> args = {"/usr/bin/Xvfb", display,     "-screen", "0",
                                     screen,          "-nolisten", "tcp",     "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      close(claim_fd);
      return Unexpected(Errorf("start Xvfb: {}", std::strerror(rc)));
    }
    bool up = false, gone = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Exited(pid)) {
        gone = true;  // the display was taken meanwhile: try the next one
        break;
      }
      if (Display* d = XOpenDisplay(display.c_str())) {
        XCloseDisplay(d);
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up) {
      std::unique_ptr<Xvfb> x(new Xvfb());
      x->display_ = display;
      x->pid_ = pid;
      x->lock_fd_ = claim_fd;
      return x;
    }
    close(claim_fd);
    if (!gone) {
      Stop(pid);
      return Unexpected(Errorf("Xvfb {} did not accept connections within 10 s", display));
    }
  }
  return Unexpected(Error("no free X display in :50 to :99"));
}

Xvfb::~Xvfb() {
  if (pid_ > 0) Stop(pid_);
  if (lock_fd_ >= 0) close(lock_fd_);
}

struct Painter::Impl {
  Display* dpy = nullptr;
  int screen = 0;
  ::Window root = 0;

  unsigned long Pixel(Rgb c) const {
    Visual* v = DefaultVisual(dpy, screen);
    auto place = [](unsigned long mask, std::uint8_t value) {
      unsigned long m = mask;
      int shift = 0;
      while (m && !(m & 1)) {
        m >>= 1;
        ++shift;
      }
      return (static_cast<unsigned long>(value) * m / 255) << shift;
    };
    return place(v->red_mask, c.r) | place(v->green_mask, c.g) | place(v->blue_mask, c.b);
  }
  Atom A(const char* name) const { return XInternAtom(dpy, name, False); }
};

Result<std::unique_ptr<Painter>> Painter::Connect(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return Unexpected(Errorf("painter: cannot open display {}", display));
  std::unique_ptr<Painter> p(new Painter());
  p->impl_ = std::make_unique<Impl>();
  p->impl_->dpy = dpy;
  p->impl_->screen = DefaultScreen(dpy);
  p->impl_->root = RootWindow(dpy, p->impl_->screen);
  return p;
}

Painter::~Painter() {
  if (impl_ && impl_->dpy) XCloseDisplay(impl_->dpy);
}

void Painter::Sync() {
  XSync(impl_->dpy, False);
}

Painter::Id Painter::Root() const {
  return impl_->root;
}

void Painter::FillRoot(Rgb color) {
  XSetWindowBackground(impl_->dpy, impl_->root, impl_->Pixel(color));
  XClearWindow(impl_->dpy, impl_->root);
  Sync();
}

Painter::Id Painter::Window(int x, int y, int w, int h, Rgb color, bool map,
                            bool override_redirect) {
  XSetWindowAttributes a{};
  a.background_pixel = impl_->Pixel(color);
  a.override_redirect = override_redirect;
  a.event_mask = ExposureMask | StructureNotifyMask;
  ::Window win = XCreateWindow(impl_->dpy, impl_->root, x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  if (map) Map(win);
  Sync();
  return win;
}

void Painter::Fill(Id window, int x, int y, int w, int h, Rgb color) {
  GC gc = XCreateGC(impl_->dpy, window, 0, nullptr);
  XSetForeground(impl_->dpy, gc, impl_->Pixel(color));
  XFillRectangle(impl_->dpy, window, gc, x, y, w, h);
  XFreeGC(impl_->dpy, gc);
  Sync();
}

void Painter::Checker(Id window, int w, int h, int cell, Rgb a, Rgb b) {
  GC gc = XCreateGC(impl_->dpy, window, 0, nullptr);
  for (int y = 0; y < h; y += cell) {
    for (int x = 0; x < w; x += cell) {
      bool first = ((x / cell) + (y / cell)) % 2 == 0;
      XSetForeground(impl_->dpy, gc, impl_->Pixel(first ? a : b));
      XFillRectangle(impl_->dpy, window, gc, x, y, cell, cell);
    }
  }
  XFreeGC(impl_->dpy, gc);
  Sync();
}

void Painter::Map(Id window) {
  XMapWindow(impl_->dpy, window);
  Sync();
  // Wait (bounded) for the server to report the window viewable.
  for (int i = 0; i < 200; ++i) {
    XWindowAttributes at{};
    if (XGetWindowAttributes(impl_->dpy, window, &at) && at.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Painter::Unmap(Id window) {
  XUnmapWindow(impl_->dpy, window);
  Sync();
}

void Painter::Raise(Id window) {
  XRaiseWindow(impl_->dpy, window);
  Sync();
}

void Painter::Move(Id window, int x, int y) {
  XMoveWindow(impl_->dpy, window, x, y);
  Sync();
}

void Painter::Destroy(Id window) {
  XDestroyWindow(impl_->dpy, window);
  Sync();
}

void Painter::Resize(Id window, int w, int h) {
  XResizeWindow(impl_->dpy, window, w, h);
  Sync();
}

void Painter::Iconify(Id window) {
  Atom wm_state = impl_->A("WM_STATE");
  unsigned long st[2] = {IconicState, None};
  XChangeProperty(impl_->dpy, window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(st), 2);
  XUnmapWindow(impl_->dpy, window);
  Sync();
}

bool Painter::Mapped(Id window) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(impl_->dpy, window, &a)) return false;
  return a.map_state == IsViewable;
}

void Painter::SetClass(Id window, const std::string& name, const std::string& cls) {
  XClassHint hint;
  hint.res_name = const_cast<char*>(name.c_str());
  hint.res_class = const_cast<char*>(cls.c_str());
  XSetClassHint(impl_->dpy, window, &hint);
  Sync();
}

void Painter::SetTitle(Id window, const std::string& title) {
  XStoreName(impl_->dpy, window, title.c_str());
  XChangeProperty(impl_->dpy, window, impl_->A("_NET_WM_NAME"), impl_->A("UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  Sync();
}

std::vector<std::string> Painter::WmState(Id window) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<std::string> out;
  if (XGetWindowProperty(impl_->dpy, window, impl_->A("_NET_WM_STATE"), 0, 64, False, XA_ATOM,
                         &type, &format, &n, &after, &data) != Success) {
    return out;
  }
  auto* atoms = reinterpret_cast<unsigned long*>(data);
  for (unsigned long i = 0; i < n && format == 32; ++i) {
    char* name = XGetAtomName(impl_->dpy, static_cast<Atom>(atoms[i]));
    if (name) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  if (data) XFree(data);
  return out;
}

void Painter::SetType(Id window, const std::string& type_atom) {
  Atom t = impl_->A(type_atom.c_str());
  XChangeProperty(impl_->dpy, window, impl_->A("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&t), 1);
  Sync();
}

void Painter::SetTransientFor(Id window, Id owner) {
  XSetTransientForHint(impl_->dpy, window, owner);
  Sync();
}

void Painter::SetNoInput(Id window) {
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(impl_->dpy, window, &hints);
  Sync();
}

void Painter::SetStacking(const std::vector<Id>& bottom_first) {
  std::vector<unsigned long> ids(bottom_first.begin(), bottom_first.end());
  XChangeProperty(impl_->dpy, impl_->root, impl_->A("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(ids.data()),
                  static_cast<int>(ids.size()));
  Sync();
}

void Painter::SetActive(Id window) {
  unsigned long id = window;
  XChangeProperty(impl_->dpy, impl_->root, impl_->A("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  Sync();
}

void Painter::DefineFontCursor(Id window, unsigned shape, const std::string& name) {
  Cursor c = XCreateFontCursor(impl_->dpy, shape);
  XFixesSetCursorName(impl_->dpy, c, name.c_str());
  XDefineCursor(impl_->dpy, window, c);
  XFreeCursor(impl_->dpy, c);
  Sync();
}

void Painter::DefineBlankCursor(Id window) {
  char bits[8] = {};
  Pixmap p = XCreateBitmapFromData(impl_->dpy, window, bits, 8, 8);
  XColor black{};
  Cursor c = XCreatePixmapCursor(impl_->dpy, p, p, &black, &black, 0, 0);
  XDefineCursor(impl_->dpy, window, c);
  XFreeCursor(impl_->dpy, c);
  XFreePixmap(impl_->dpy, p);
  Sync();
}

void Painter::DefineSquareCursor(Id window, int w, int h, int hot_x, int hot_y, Rgb color) {
  int row = (w + 7) / 8;
  std::vector<char> bits(std::size_t(row) * h, static_cast<char>(0xff));
  Pixmap p = XCreateBitmapFromData(impl_->dpy, window, bits.data(), w, h);
  XColor fg{};
  fg.red = static_cast<unsigned short>(color.r * 257);
  fg.green = static_cast<unsigned short>(color.g * 257);
  fg.blue = static_cast<unsigned short>(color.b * 257);
  fg.flags = DoRed | DoGreen | DoBlue;
  XColor bg = fg;
  Cursor c = XCreatePixmapCursor(impl_->dpy, p, p, &fg, &bg, hot_x, hot_y);
  XDefineCursor(impl_->dpy, window, c);
  XFreeCursor(impl_->dpy, c);
  XFreePixmap(impl_->dpy, p);
  Sync();
}

void Painter::Warp(int x, int y) {
  XWarpPointer(impl_->dpy, None, impl_->root, 0, 0, 0, 0, x, y);
  Sync();
}

void Painter::SetMonitors(const std::vector<std::array<int, 4>>& boxes) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(impl_->dpy, impl_->root);
  int width_mm = DisplayWidthMM(impl_->dpy, impl_->screen);
  int width_px = std::max(DisplayWidth(impl_->dpy, impl_->screen), 1);
  int height_mm = DisplayHeightMM(impl_->dpy, impl_->screen);
  int height_px = std::max(DisplayHeight(impl_->dpy, impl_->screen), 1);
  for (std::size_t i = 0; i < boxes.size(); i++) {
    bool first = i == 0 && res && res->noutput > 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(impl_->dpy, first ? 1 : 0);
    std::string name = "QEL-TEST-" + std::to_string(i + 1);
    m->name = XInternAtom(impl_->dpy, name.c_str(), False);
    m->primary = i == 0;
    m->automatic = False;
    m->x = boxes[i][0];
    m->y = boxes[i][1];
    m->width = boxes[i][2];
    m->height = boxes[i][3];
    m->mwidth = boxes[i][2] * width_mm / width_px;
    m->mheight = boxes[i][3] * height_mm / height_px;
    if (first) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(impl_->dpy, impl_->root, m);
    XRRFreeMonitors(m);
  }
  if (res) XRRFreeScreenResources(res);
  Sync();
}

std::pair<int, int> Painter::Pointer() {
  ::Window root = 0, child = 0;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->dpy, impl_->root, &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

Rgb Painter::RootPixel(int x, int y) {
  auto px = RootImage(x, y, 1, 1);
  return px.empty() ? Rgb{} : px[0];
}

std::vector<Rgb> Painter::RootImage(int x, int y, int w, int h) {
  XImage* img = XGetImage(impl_->dpy, impl_->root, x, y, w, h, AllPlanes, ZPixmap);
  if (!img) return {};
  Visual* v = DefaultVisual(impl_->dpy, impl_->screen);
  auto get = [](unsigned long p, unsigned long mask) {
    int shift = 0;
    unsigned long m = mask;
    while (m && !(m & 1)) {
      m >>= 1;
      ++shift;
    }
    return static_cast<std::uint8_t>(m ? ((p >> shift) & m) * 255 / m : 0);
  };
  std::vector<Rgb> out;
  out.reserve(std::size_t(w) * h);
  for (int yy = 0; yy < h; ++yy) {
    for (int xx = 0; xx < w; ++xx) {
      unsigned long p = XGetPixel(img, xx, yy);
      out.push_back(Rgb{get(p, v->red_mask), get(p, v->green_mask), get(p, v->blue_mask)});
    }
  }
  XDestroyImage(img);
  return out;
}

Painter::Id Painter::FindTitled(const std::string& title) {
  ::Window root_ret = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(impl_->dpy, impl_->root, &root_ret, &parent, &children, &n)) return 0;
  Id found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(impl_->dpy, children[i], &wa) || wa.map_state != IsViewable) {
      continue;
    }
    std::string name;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(impl_->dpy, children[i], impl_->A("_NET_WM_NAME"), 0, 1024, False,
                           impl_->A("UTF8_STRING"), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    if (name.empty()) {
      char* wm_name = nullptr;
      if (XFetchName(impl_->dpy, children[i], &wm_name) && wm_name) {
        name = wm_name;
        XFree(wm_name);
      }
    }
    if (name == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

void Painter::RequestClose(Id window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = impl_->A("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(impl_->A("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(impl_->dpy, window, False, NoEventMask, &ev);
  Sync();
}

void Painter::Click(int x, int y) {
  XTestFakeMotionEvent(impl_->dpy, impl_->screen, x, y, CurrentTime);
  XTestFakeButtonEvent(impl_->dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(impl_->dpy, 1, False, CurrentTime);
  Sync();
}

void Painter::Keys(const std::vector<std::string>& keysyms) {
  std::vector<KeyCode> codes;
  for (const auto& k : keysyms) {
    KeyCode c = XKeysymToKeycode(impl_->dpy, XStringToKeysym(k.c_str()));
    if (c) codes.push_back(c);
  }
  for (KeyCode c : codes) XTestFakeKeyEvent(impl_->dpy, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    XTestFakeKeyEvent(impl_->dpy, *it, False, CurrentTime);
  }
  Sync();
}

}  // namespace qel::platform::x11
