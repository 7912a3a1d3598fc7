#include "stillscreen/damage_idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <time.h>

namespace {

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

void damageIdle::loop(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  int ev = 0, err = 0;
  XDamageQueryExtension(dpy, &ev, &err);
  Damage d = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
  XFlush(dpy);
  while (!stop_) {
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 250);
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ev + XDamageNotify) XDamageSubtract(dpy, d, None, None);
    }
    std::lock_guard lk(mu_);
    ++wakes_;
    cpu_ = threadCPUSeconds();
  }
  XDamageDestroy(dpy, d);
  XCloseDisplay(dpy);
}
