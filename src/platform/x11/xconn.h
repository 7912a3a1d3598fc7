// Internal to the X11 facilities: one connection to an X server with its extensions, error
// trapping, and copies of drawables into RGBA pixels. Includes Xlib: never include it from a
// public header.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pixels.h"

namespace qel::platform::x11 {

class Grabber;

// A connection. Every Xlib call on it is made with mu held.
class XConn {
 public:
  // Opens the display ("" is $DISPLAY).
  static Result<std::shared_ptr<XConn>> Open(const std::string& name);
  ~XConn();
  XConn(const XConn&) = delete;
  XConn& operator=(const XConn&) = delete;

  Display* dpy() const { return dpy_; }
  Window root() const { return root_; }
  int screen() const { return screen_; }
  const std::string& name() const { return name_; }
  std::mutex& mu() { return mu_; }
  // True once the connection to the server was lost; nothing works on it any more.
  bool Dead() const { return dead_.load(); }

  bool has_shm = false;
  bool has_damage = false;
  bool has_xfixes = false;
  bool has_randr = false;
  bool has_composite = false;
  int damage_event = 0;
  int xfixes_event = 0;
  int randr_event = 0;

  // The atom of name (cached); mu held.
  Atom Intern(const char* name);
  // The connection's copier, made at first use; mu held.
  Grabber& grabber();

  // Whether Xlib's and xcb's event queues are known to be empty: NoteDrained found them so and
  // no request went out since (the reply of a request is read with the events before it).
  // mu held.
  bool QueuesEmpty();
  // Whether an event may wait to be read: the queues are not known to be empty, or the socket
  // holds data. One poll instead of the reads of XPending; mu held.
  bool EventsMayWait();
  // Notes that XPending just gave 0: both queues are empty; mu held.
  void NoteDrained();

 private:
  XConn() = default;
  static void OnLost(Display*, void* self);

  Display* dpy_ = nullptr;
  Window root_ = 0;
  int screen_ = 0;
  std::string name_;
  std::mutex mu_;
  std::atomic<bool> dead_{false};
  std::map<std::string, Atom> atoms_;
  std::unique_ptr<Grabber> grabber_;
  bool drained_ = false;
  unsigned long drainedAt_ = 0;  // NextRequest when the queues were last found empty
};

// Catches the X errors of the calls made between its construction and Finish on this thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to process the calls; the first error code, 0 for none.
  int Finish();

 private:
  Display* dpy_;
  int code_ = 0;
  int* outer_;
};

// The server's name of an error code ("BadWindow").
std::string ErrorName(Display* dpy, int code);

// Opens a connection at first use and opens a new one when the old one was lost.
class ConnHolder {
 public:
  explicit ConnHolder(std::string name) : name_(std::move(name)) {}
  Result<std::shared_ptr<XConn>> Get();
  // Called with a new connection (mu not held) before Get hands it out.
  void OnOpen(std::function<void(XConn&)> fn) { on_open_ = std::move(fn); }

 private:
  std::mutex mu_;
  std::string name_;
  std::shared_ptr<XConn> conn_;
  std::function<void(XConn&)> on_open_;
};

// Copies areas of drawables into RGBA pixel targets, through a shared-memory image when the
// server offers MIT-SHM to this client, else through XGetImage. One per connection user; mu of
// the connection held for every call.
class Grabber {
 public:
  explicit Grabber(XConn& conn) : conn_(conn) {}
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // Copies the out.width × out.height area at (x, y) of drawable d into out. Only the part
  // inside clip (in d's coordinates) is read; the rest reads black. Every pixel gets alpha 255.
  // Errors read "<call> failed (<X error>)".
  Error Grab(Drawable d, int x, int y, const Rect& clip, const PixelTarget& out,
             std::string_view call);
  // Copies the rectangles rects (in out's coordinates, clipped to it) of the out.width ×
  // out.height area at (x, y) of drawable d into out as Grab does, writing only their pixels:
  // the rest of out stays as it is. Rectangles sharing rows are read together, one request per
  // band of rows, through a shared-memory image of at most kBandBytes, so that no picture of
  // the whole area is held here.
  Error GrabRects(Drawable d, int x, int y, const Rect& clip, const std::vector<Rect>& rects,
                  const PixelTarget& out, std::string_view call);
  static constexpr std::size_t kBandBytes = std::size_t(2) << 20;
  // The w × h area at (x, y) of drawable d (depth the screen's) in the server's own pixels,
  // uncopied: a shared-memory segment lent until its keep handle goes, never written meanwhile.
  // An error when the area is not wholly inside clip, the server's pixels are not 32-bit
  // 0x00RRGGBB, shared memory is unavailable or kMaxLent segments are out.
  // changed (rectangles of the area, or none): the only parts that differ from the picture the
  // last Lend of the same area gave. When the segment it gave is free again it still holds that
  // picture, and only the rows of these rectangles are read again.
  Result<LentPixels> Lend(Drawable d, int x, int y, int w, int h, const Rect& clip,
                          std::string_view call, const std::vector<Rect>* changed = nullptr);
  static constexpr std::size_t kMaxLent = 4;
  // Whether Lend can serve at all: shared memory works and the screen's pixels are 32-bit
  // 0x00RRGGBB (a lend may still fail when kMaxLent segments are out).
  bool CanLend();

 private:
  struct lentSegment;
  bool EnsureShm(int depth, int w, int h);
  Error DepthOf(Drawable d, std::string_view call, unsigned* depth);
  void DropShm();
  void FillMasks(XImage* img, unsigned depth);

  XConn& conn_;
  bool shm_broken_ = false;
  bool used_shm_ = false;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  int shm_depth_ = 0;
  std::size_t shm_size_ = 0;
  std::vector<std::shared_ptr<lentSegment>> lent_;  // attached segments, free or lent out
  // The segment the last Lend filled, and what it holds: the area of drawable lastD_.
  std::weak_ptr<lentSegment> last_;
  Drawable lastD_ = 0;
  Rect lastArea_;
};

// Converts w × h pixels of an XImage (from its (sx, sy)) into dst rows, alpha 255.
void ConvertImage(const XImage* img, int sx, int sy, int w, int h, std::uint8_t* dst,
                  int dst_stride);

// The active monitors in desktop coordinates, the primary first (the screen when RandR has
// none); mu held.
std::vector<Rect> Monitors(XConn& c);

// A window property of 32-bit items (CARDINAL, WINDOW, ATOM); empty when missing; mu held.
std::vector<unsigned long> GetProperty32(XConn& c, Window w, Atom prop, Atom type);

}  // namespace qel::platform::x11
