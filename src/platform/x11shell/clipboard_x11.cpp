// Included before Xlib, whose macros (Success) clash with names of the platform headers.
#include "platform/x11shell/x11shell.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "platform/process.h"
#include "platform/utf16.h"
#include "platform/x11/xconn.h"

namespace qel::platform::x11 {

namespace {

constexpr auto kReadTimeout = std::chrono::milliseconds(1000);

// DROPFILES with wide names: a 20-byte header, the names, an empty name.
Bytes dropFilesOf(const std::vector<std::string>& paths) {
  Bytes out{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  for (const auto& p : paths) {
    auto u = UTF16FromUTF8(p);
    if (u) out.insert(out.end(), u->begin(), u->end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::string> pathsOfDropFiles(ByteView b) {
  std::vector<std::string> out;
  if (b.size() < 20) return out;
  std::size_t off = b[0] | (b[1] << 8) | (b[2] << 16);
  std::size_t i = off / 2;
  while (i < b.size() / 2) {
    std::size_t next = i;
    std::string s = UTF8FromUTF16(b, i, b.size() / 2, &next);
    if (s.empty()) break;
    out.push_back(std::move(s));
    i = next;
  }
  return out;
}

std::string uriOf(const std::string& path) {
  return "file://" + PercentEscape(path, [](unsigned char c) {
           return std::isalnum(c) ||
                  std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos;
         });
}

std::vector<std::string> pathsOfURIList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    auto end = list.find('\n', start);
    std::string line(
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    start = end == std::string_view::npos ? list.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || !line.starts_with("file://")) continue;
    std::string rest = line.substr(7);
    auto slash = rest.find('/');
    if (slash == std::string::npos) continue;
    rest = rest.substr(slash);  // drop the host part
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '%' && i + 2 < rest.size()) {
        path.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    out.push_back(path);
  }
  return out;
}

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display) : display_(std::move(display)) {}
  ~X11Clipboard() override { Shutdown(); }

  // Ends the serving thread, then closes the connections once no call is using them. Later
  // calls fail as without a display.
  void Shutdown() {
    std::lock_guard lk(initMu_);
    if (!failed_) failed_ = Error("clipboard: shut down");
    stop_.store(true);
    wakeServe();
    if (thread_.joinable()) thread_.join();
    std::scoped_lock xl(omu_, rmu_);
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    odpy_ = rdpy_ = nullptr;
    owner_.reset();
    reader_.reset();
  }

  // Whether this process still serves the clipboard's content (its connection alive).
  bool Holding() {
    {
      std::lock_guard il(initMu_);
      if (!owner_ || owner_->Dead()) return false;
    }
    std::lock_guard lk(mu_);
    return owning_;
  }

  std::uint32_t SequenceNumber() override {
    (void)ensure();
    return seq_.load();
  }

  bool IsFormatAvailable(std::uint32_t format) override {
    if (ensure()) return false;
    {
      std::lock_guard lk(mu_);
      if (owning_) return owned_.count(format) > 0;
    }
    auto targets = readTargets();
    for (const auto& t : targets) {
      if (format == kCfUnicodeText && (t == "UTF8_STRING" || t == "STRING")) return true;
      if (format == kCfHDrop && t == "text/uri-list") return true;
      if (format == registered("PNG") && t == "image/png") return true;
    }
    return false;
  }

  Error Open() override {
    if (Error e = ensure()) return Wrap(e, "OpenClipboard");
    std::lock_guard lk(mu_);
    if (open_) return Error("OpenClipboard: access denied");
    open_ = true;
    dirty_ = false;
    return {};
  }

  void Close() override {
    std::map<std::uint32_t, Bytes> staged;
    bool claim;
    {
      std::lock_guard lk(mu_);
      if (!open_) return;
      open_ = false;
      claim = dirty_;
      staged = std::move(staged_);
      staged_.clear();
      if (claim) {
        owned_ = std::move(staged);
        owning_ = true;
      }
    }
    if (!claim) return;
    seq_.fetch_add(1);
    std::lock_guard xl(omu_);
    if (!odpy_) return;
    XSetSelectionOwner(odpy_, clipboard_, owin_, CurrentTime);
    XFlush(odpy_);
    wakeServe();  // events this call read into the queue are handled now
  }

  Error Empty() override {
    std::lock_guard lk(mu_);
    if (!open_) return Error("EmptyClipboard: clipboard not open");
    staged_.clear();
    dirty_ = true;
    return {};
  }

  Result<Bytes> GetData(std::uint32_t format) override {
    {
      std::lock_guard lk(mu_);
      if (!open_) return Unexpected(Error("GetClipboardData: clipboard not open"));
      if (owning_) {
        auto it = owned_.find(format);
        if (it == owned_.end()) return Unexpected(Error("GetClipboardData: format not available"));
        return it->second;
      }
    }
    if (format == kCfUnicodeText) {
      auto t = read("UTF8_STRING");
      if (!t) t = read("STRING");
      if (!t) return Unexpected(t.error());
      std::string s(t->begin(), t->end());
      s = s.substr(0, s.find('\0'));
      auto u = UTF16FromUTF8(s);
      if (!u) return Unexpected(u.error());
      return *u;
    }
    if (format == kCfHDrop) {
      auto t = read("text/uri-list");
      if (!t) return Unexpected(t.error());
      auto paths =
          pathsOfURIList(std::string_view(reinterpret_cast<const char*>(t->data()), t->size()));
      if (paths.empty()) return Unexpected(Error("GetClipboardData: format not available"));
      return dropFilesOf(paths);
    }
    if (format == registered("PNG")) return read("image/png");
    return Unexpected(Error("GetClipboardData: format not available"));
  }

  Error SetData(std::uint32_t format, ByteView data) override {
    std::lock_guard lk(mu_);
    if (!open_) return Error("SetClipboardData: clipboard not open");
    staged_[format] = Bytes(data.begin(), data.end());
    dirty_ = true;
    return {};
  }

  Result<std::uint32_t> RegisterFormat(std::string_view name) override {
    return registered(std::string(name));
  }

 private:
  std::uint32_t registered(const std::string& name) {
    std::lock_guard lk(regMu_);
    auto [it, added] = formats_.emplace(name, 0xC000 + static_cast<std::uint32_t>(formats_.size()));
    return it->second;
  }

  Error ensure() {
    std::lock_guard lk(initMu_);
    if (odpy_) return {};
    if (failed_) return failed_;
    // Connections of the platform's X layer: X errors are trapped or ignored, a lost server
    // ends nothing but the connection.
    auto o = XConn::Open(display_);
    auto r = XConn::Open(display_);
    if (!o || !r) {
      failed_ = o ? r.error() : o.error();
      return failed_;
    }
    std::scoped_lock xl(omu_, rmu_);
    owner_ = *o;
    reader_ = *r;
    odpy_ = owner_->dpy();
    rdpy_ = reader_->dpy();
    clipboard_ = XInternAtom(odpy_, "CLIPBOARD", False);
    owin_ = XCreateSimpleWindow(odpy_, DefaultRootWindow(odpy_), 0, 0, 1, 1, 0, 0, 0);
    rwin_ = XCreateSimpleWindow(rdpy_, DefaultRootWindow(rdpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(rdpy_, rwin_, PropertyChangeMask);
    int ev = 0, err = 0;
    if (XFixesQueryExtension(odpy_, &ev, &err)) {
      xfixesEvent_ = ev;
      XFixesSelectSelectionInput(odpy_, DefaultRootWindow(odpy_), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask |
                                     XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(odpy_);
    XFlush(rdpy_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  // The owner connection's events: requests for our data, the loss of the selection, changes.
  // Ends on Shutdown or when the connection is lost; the connection stays open until Shutdown.
  // It sleeps until the connection has data or another call wakes it (Shutdown, or a call on
  // the connection that may have queued events); the 1 s bound only backs that up.
  void serve() {
    int fd = ConnectionNumber(odpy_);
    while (!stop_.load() && !owner_->Dead()) {
      {
        std::unique_lock xl(omu_);
        while (XPending(odpy_)) {
          XEvent e;
          XNextEvent(odpy_, &e);
          handle(e);
        }
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? 1000 : 50);
      if (wake_ >= 0 && (p[1].revents & POLLIN)) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
  }

  void wakeServe() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void handle(XEvent& e) {
    if (xfixesEvent_ && e.type == xfixesEvent_ + XFixesSelectionNotify) {
      auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&e);
      if (n->owner != owin_) seq_.fetch_add(1);  // our own claims counted when made
      return;
    }
    if (e.type == SelectionClear) {
      std::lock_guard lk(mu_);
      owning_ = false;
      owned_.clear();
      return;
    }
    if (e.type != SelectionRequest) return;
    XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    Atom prop = r.property == None ? r.target : r.property;
    char* tname = XGetAtomName(odpy_, r.target);
    std::string target = tname ? tname : "";
    if (tname) XFree(tname);
    std::map<std::uint32_t, Bytes> owned;
    {
      std::lock_guard lk(mu_);
      owned = owned_;
    }
    auto text = owned.find(kCfUnicodeText);
    auto drop = owned.find(kCfHDrop);
    auto png = owned.find(registered("PNG"));
    std::optional<std::string> data;
    Atom type = XInternAtom(odpy_, target.c_str(), False);
    if (target == "TARGETS") {
      std::vector<Atom> list{XInternAtom(odpy_, "TARGETS", False)};
      if (text != owned.end())
        for (const char* t : {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
          list.push_back(XInternAtom(odpy_, t, False));
      if (drop != owned.end()) list.push_back(XInternAtom(odpy_, "text/uri-list", False));
      if (png != owned.end()) list.push_back(XInternAtom(odpy_, "image/png", False));
      XChangeProperty(odpy_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = prop;
    } else if (text != owned.end() && (target == "UTF8_STRING" || target == "STRING" ||
                                       target == "TEXT" || target == "text/plain;charset=utf-8")) {
      data = UTF8FromUTF16(text->second, 0, text->second.size() / 2, nullptr);
      if (target == "TEXT") type = XInternAtom(odpy_, "UTF8_STRING", False);
    } else if (drop != owned.end() && target == "text/uri-list") {
      std::string list;
      for (const auto& p : pathsOfDropFiles(drop->second)) list += uriOf(p) + "\r\n";
      data = list;
    } else if (png != owned.end() && target == "image/png") {
      data = std::string(png->second.begin(), png->second.end());
    }
    if (data) {
      XChangeProperty(odpy_, r.requestor, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      reply.property = prop;
    }
    XSendEvent(odpy_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(odpy_);
  }

  std::vector<std::string> readTargets() {
    std::vector<std::string> out;
    auto b = read("TARGETS");
    if (!b || b->size() % sizeof(long) != 0) return out;
    const long* atoms = reinterpret_cast<const long*>(b->data());
    std::lock_guard rl(rmu_);
    if (!rdpy_) return out;
    for (std::size_t i = 0; i < b->size() / sizeof(long); ++i) {
      char* n = XGetAtomName(rdpy_, static_cast<Atom>(atoms[i]));
      if (n) {
        out.emplace_back(n);
        XFree(n);
      }
    }
    return out;
  }

  // Asks the selection's owner for target; the bytes of the reply (32-bit items as longs).
  Result<Bytes> read(const char* target) {
    std::lock_guard rl(rmu_);
    if (!rdpy_) return Unexpected(Error("GetClipboardData: clipboard shut down"));
    Atom clip = XInternAtom(rdpy_, "CLIPBOARD", False);
    if (XGetSelectionOwner(rdpy_, clip) == None)
      return Unexpected(Error("GetClipboardData: clipboard is empty"));
    Atom t = XInternAtom(rdpy_, target, False);
    Atom prop = XInternAtom(rdpy_, "QEL_CLIP", False);
    XDeleteProperty(rdpy_, rwin_, prop);
    XConvertSelection(rdpy_, clip, t, prop, rwin_, CurrentTime);
    XFlush(rdpy_);
    XEvent e;
    if (!waitFor(SelectionNotify, &e)) return Unexpected(Error("GetClipboardData: no answer"));
    if (e.xselection.property == None)
      return Unexpected(Error("GetClipboardData: format not available"));
    Bytes out;
    Atom type = 0;
    if (!take(prop, &out, &type)) return Unexpected(Error("GetClipboardData: unreadable reply"));
    if (type == XInternAtom(rdpy_, "INCR", False)) {
      // Large data come in pieces: each new value of the property is one, an empty one ends.
      out.clear();
      while (true) {
        if (!waitFor(PropertyNotify, &e, prop))
          return Unexpected(Error("GetClipboardData: no answer"));
        Bytes piece;
        if (!take(prop, &piece, &type))
          return Unexpected(Error("GetClipboardData: unreadable reply"));
        if (piece.empty()) break;
        out.insert(out.end(), piece.begin(), piece.end());
      }
    }
    return out;
  }

  // Reads and deletes the property.
  bool take(Atom prop, Bytes* out, Atom* type) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(rdpy_, rwin_, prop, 0, 0x1000000, True, AnyPropertyType, type, &format,
                           &n, &after, &data) != Success)
      return false;
    std::size_t unit = format == 32 ? sizeof(long) : format / 8;
    if (data) {
      out->assign(data, data + n * unit);
      XFree(data);
    }
    return true;
  }

  bool waitFor(int type, XEvent* e, Atom prop = None) {
    auto until = std::chrono::steady_clock::now() + kReadTimeout;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(rdpy_)) {
        XNextEvent(rdpy_, e);
        if (e->type != type) continue;
        if (type == PropertyNotify &&
            (e->xproperty.atom != prop || e->xproperty.state != PropertyNewValue))
          continue;
        return true;
      }
      pollfd p{ConnectionNumber(rdpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return false;
  }

  std::string display_;
  std::mutex initMu_;
  Error failed_;
  std::shared_ptr<XConn> owner_, reader_;
  Display* odpy_ = nullptr;  // the owner connection, used by the serving thread (omu_)
  Display* rdpy_ = nullptr;  // the reading connection (rmu_)
  Window owin_ = 0, rwin_ = 0;
  Atom clipboard_ = 0;
  int xfixesEvent_ = 0;
  std::mutex omu_, rmu_;
  std::thread thread_;
  int wake_ = -1;  // an eventfd that wakes the serving thread
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> seq_{1};

  std::mutex mu_;  // guards the state below
  bool open_ = false, dirty_ = false, owning_ = false;
  std::map<std::uint32_t, Bytes> staged_, owned_;

  std::mutex regMu_;
  std::map<std::string, std::uint32_t> formats_;
};

}  // namespace

std::shared_ptr<Clipboard> NewClipboard(std::string display) {
  return std::make_shared<X11Clipboard>(std::move(display));
}

void ShutdownClipboard(Clipboard& cb) {
  if (auto* x = dynamic_cast<X11Clipboard*>(&cb)) x->Shutdown();
}

namespace {

// Records what a placement puts on the clipboard, as the X11 clipboard takes it (open, empty,
// set, close), so that the holder process can place it again: the content of the last close
// that changed it and the names of the formats registered for it.
class recordingClipboard final : public Clipboard {
 public:
  std::uint32_t SequenceNumber() override { return seq_; }
  bool IsFormatAvailable(std::uint32_t format) override { return placed_.count(format) > 0; }
  Error Open() override {
    if (open_) return Error("OpenClipboard: access denied");
    open_ = true;
    dirty_ = false;
    return {};
  }
  void Close() override {
    if (!open_) return;
    open_ = false;
    if (dirty_) {
      placed_ = std::move(staged_);
      changed_ = true;
      seq_++;
    }
    staged_.clear();
  }
  Error Empty() override {
    if (!open_) return Error("EmptyClipboard: clipboard not open");
    staged_.clear();
    dirty_ = true;
    return {};
  }
  Result<Bytes> GetData(std::uint32_t format) override {
    if (!open_) return Unexpected(Error("GetClipboardData: clipboard not open"));
    auto it = placed_.find(format);
    if (it == placed_.end()) return Unexpected(Error("GetClipboardData: format not available"));
    return it->second;
  }
  Error SetData(std::uint32_t format, ByteView data) override {
    if (!open_) return Error("SetClipboardData: clipboard not open");
    staged_[format] = Bytes(data.begin(), data.end());
    dirty_ = true;
    return {};
  }
  Result<std::uint32_t> RegisterFormat(std::string_view name) override {
    auto [it, added] =
        names_.emplace(std::string(name), 0xC000 + static_cast<std::uint32_t>(names_.size()));
    return it->second;
  }

  bool Changed() const { return changed_; }
  // The display, then per format its id, its registered name ("" for a standard one) and its
  // bytes, each a little-endian u32 length or number before its bytes.
  std::string Encode(const std::string& display) const {
    std::string out;
    auto u32 = [&out](std::size_t v) {
      for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto text = [&](std::string_view s) {
      u32(s.size());
      out.append(s);
    };
    text(display);
    u32(placed_.size());
    for (const auto& [format, data] : placed_) {
      std::string name;
      for (const auto& [n, id] : names_) {
        if (id == format) name = n;
      }
      u32(format);
      text(name);
      text(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    return out;
  }

 private:
  bool open_ = false, dirty_ = false, changed_ = false;
  std::uint32_t seq_ = 1;
  std::map<std::uint32_t, Bytes> staged_, placed_;
  std::map<std::string, std::uint32_t> names_;
};

struct heldFormat {
  std::uint32_t format = 0;
  std::string name;
  Bytes data;
};

// The placement a holder reads (recordingClipboard::Encode).
Result<std::pair<std::string, std::vector<heldFormat>>> decodeHeld(std::string_view in) {
  auto bad = [] { return Unexpected(Error("clipboard holder: damaged placement")); };
  auto u32 = [&in](std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; i++)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
  };
  auto text = [&](std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  };
  std::string display;
  std::uint32_t count = 0;
  if (!text(display) || !u32(count)) return bad();
  std::vector<heldFormat> formats;
  for (std::uint32_t i = 0; i < count; i++) {
    heldFormat f;
    std::string data;
    if (!u32(f.format) || !text(f.name) || !text(data)) return bad();
    f.data.assign(data.begin(), data.end());
    formats.push_back(std::move(f));
  }
  if (!in.empty()) return bad();
  return std::make_pair(std::move(display), std::move(formats));
}

Error placeHeld(Clipboard& cb, const std::vector<heldFormat>& formats) {
  if (Error e = cb.Open()) return e;
  Error err = cb.Empty();
  for (const heldFormat& f : formats) {
    if (err) break;
    std::uint32_t id = f.format;
    if (!f.name.empty()) {
      auto r = cb.RegisterFormat(f.name);
      if (!r) {
        err = r.error();
        break;
      }
      id = *r;
    }
    err = cb.SetData(id, f.data);
  }
  if (!err) cb.Close();
  return err;
}

constexpr std::size_t kHeldLimit = std::size_t{1} << 30;

}  // namespace

// The placement runs here on a recording clipboard; what it placed goes to a holder process
// started by exec (a fork of this process, which may have threads, could not safely run X or
// the allocator), which places it again, reports and serves.
Error PlaceAndHold(std::string display, const std::function<Error(Clipboard&)>& place,
                   const std::string& holder) {
  recordingClipboard rec;
  if (Error e = place(rec)) return e;
  if (!rec.Changed()) return {};
  ProcessOptions o;
  if (holder.empty()) {
    auto self = ExecutablePath();
    if (!self) return Wrap(self.error(), "clipboard holder");
    o.program = self->string();
  } else {
    o.program = holder;
  }
  o.args = {std::string(kHoldClipboardFlag)};
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  o.std_err = Stdio::Null();
  auto p = StartProcess(o);
  if (!p) return Wrap(p.error(), "clipboard holder");
  Error wrote = WriteString(*(*p)->Stdin(), rec.Encode(display));
  (void)(*p)->Stdin()->Close();
  auto out = (*p)->Stdout();
  (void)out->SetReadDeadline(RealClock().Now() + std::chrono::seconds(30));
  auto msg = ReadAll(*out, 64 << 10);
  (void)out->Close();
  std::string text = msg ? std::string(msg->begin(), msg->end()) : std::string();
  if (text.empty()) {
    if (wrote) return Wrap(wrote, "clipboard holder");
    return Error("clipboard: the placing process ended without a result");
  }
  if (text[0] == '0') return {};
  return Error(text.substr(1));
}

int RunClipboardHolder() {
  std::string in;
  bool read_failed = false;
  for (char buf[64 << 10];;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || in.size() + static_cast<std::size_t>(n) > kHeldLimit) {
      read_failed = n != 0;
      break;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  // Detached from the caller's session and its streams, so that readers of the caller's output
  // do not wait for the holder.
  ::setsid();
  Error err;
  std::shared_ptr<Clipboard> cb;
  if (read_failed) {
    err = Error("clipboard holder: the placement could not be read");
  } else if (auto held = decodeHeld(in); !held) {
    err = held.error();
  } else {
    cb = NewClipboard(held->first);
    err = placeHeld(*cb, held->second);
  }
  std::string msg = err ? "1" + err.Message() : "0";
  (void)!::write(1, msg.data(), msg.size());
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  if (err) return 1;
  auto* held = static_cast<X11Clipboard*>(cb.get());
  while (held->Holding()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

}  // namespace qel::platform::x11

namespace qel::platform {

std::shared_ptr<Clipboard> NewSystemClipboard() {
  return x11::NewClipboard("");
}

void ShutdownSystemClipboard(Clipboard& cb) {
  x11::ShutdownClipboard(cb);
}

Error PlaceAndHoldOnSystemClipboard(const std::function<Error(Clipboard&)>& place) {
  return x11::PlaceAndHold("", place);
}

bool IsHoldPlacedClipboardCall(std::string_view arg) {
  return arg == x11::kHoldClipboardFlag;
}

int HoldPlacedClipboard() {
  return x11::RunClipboardHolder();
}

}  // namespace qel::platform
