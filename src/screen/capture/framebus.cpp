#include "screen/capture/framebus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

#include "base/memory.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "screen/capture/dxgi.h"

namespace qel::screen {

const Error& errEmptyFrame = *new Error("empty frame");
const Error& errFrameVersionMismatch = *new Error("frame bus version mismatch");

namespace {

// Header fields are shared with another process: every access is atomic, little-endian as the
// machine stores it.
template <class T>
std::atomic_ref<T> field(platform::SharedMemory& m, std::size_t off) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(m.Data() + off));
}
std::uint32_t u32(platform::SharedMemory& m, std::size_t off) {
  return field<std::uint32_t>(m, off).load();
}
void put32(platform::SharedMemory& m, std::size_t off, std::uint32_t v) {
  field<std::uint32_t>(m, off).store(v);
}
std::int32_t i32(platform::SharedMemory& m, std::size_t off) {
  return field<std::int32_t>(m, off).load();
}
void puti32(platform::SharedMemory& m, std::size_t off, std::int32_t v) {
  field<std::int32_t>(m, off).store(v);
}
std::atomic_ref<std::int32_t> refAt(platform::SharedMemory& m, int slot) {
  return field<std::int32_t>(m, offRefs + 4 * static_cast<std::size_t>(slot));
}

constexpr char kMagic[4] = {'Q', 'E', 'L', '1'};

bool magicOk(platform::SharedMemory& m) {
  return std::memcmp(m.Data() + offMagic, kMagic, 4) == 0;
}

std::int64_t unixNanos(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
      .count();
}

// Decrements a slot counter, never below 0.
void giveBack(platform::SharedMemory& info, int slot) {
  auto r = refAt(info, slot);
  std::int32_t v = r.load();
  while (v > 0 && !r.compare_exchange_weak(v, v - 1)) {
  }
}

// One lent picture: it keeps the header and the pixel section mapped while it lives, and gives
// its slot back when the picture's last copy is destroyed.
struct Lend {
  std::shared_ptr<platform::SharedMemory> info;
  std::shared_ptr<platform::SharedMemory> pixels;
  int slot = 0;
  std::uint32_t width = 0, height = 0, slot_bytes = 0, section = 0;

  ~Lend() {
    // A new pixel section (another size) reset every counter: nothing of ours is counted there.
    if (u32(*info, offWidth) != width || u32(*info, offHeight) != height ||
        u32(*info, offSlotBytes) != slot_bytes || u32(*info, offSection) != section)
      return;
    giveBack(*info, slot);
  }
};

}  // namespace

// ---- writer ----

Result<std::unique_ptr<FramePublisher>> FramePublisher::Open(const FrameBusNames& names,
                                                             Clock& clock) {
  std::unique_ptr<FramePublisher> p(new FramePublisher(names, clock));
  auto info = platform::SharedMemory::Create(names.info, frameBusInfoLen);
  if (!info) return Unexpected(info.error());
  p->info_ = std::move(*info);
  auto& m = *p->info_;
  std::memcpy(m.Data() + offMagic, kMagic, 4);
  put32(m, offVersion, frameBusVersion);
  puti32(m, offPublished, -1);
  puti32(m, offWriting, -1);
  // A writer that ended in the middle of a commit left the sequence odd.
  auto seq = field<std::uint32_t>(m, offCommitSeq);
  if (seq.load() % 2 != 0) seq.fetch_add(1);
  p->touchLocked();
  auto ev = platform::NamedEvent::Create(names.ready, false, false);
  if (!ev) {
    p->info_.reset();
    return Unexpected(ev.error());
  }
  p->ready_ = std::move(*ev);
  return p;
}

FramePublisher::~FramePublisher() {
  close();
}

void FramePublisher::close() {
  std::lock_guard lk(mu_);
  ready_.reset();
  pixels_.reset();
  info_.reset();
}

void FramePublisher::touchLocked() {
  if (info_) field<std::int64_t>(*info_, offTick).store(unixNanos(clock_));
}

void FramePublisher::touch() {
  std::lock_guard lk(mu_);
  touchLocked();
}

std::optional<bool> FramePublisher::publishedSecure() {
  std::lock_guard lk(mu_);
  if (!info_ || !pixels_) return std::nullopt;
  std::int32_t pub = i32(*info_, offPublished);
  if (pub < 0 || pub >= frameBusSlots) return std::nullopt;
  return (u32(*info_, offFlags) & kFlagSecure) != 0;
}

Error FramePublisher::ensurePixels(int width, int height) {
  if (width <= 0 || height <= 0) return errEmptyFrame;
  std::uint64_t slot = std::uint64_t(width) * std::uint64_t(height) * 4;
  if (slot > std::numeric_limits<std::uint32_t>::max()) return errEmptyFrame;
  if (pixels_ && width_ == width && height_ == height && pixels_->Size() == 3 * slot) return {};
  pixels_.reset();
  width_ = height_ = 0;
  auto px = platform::SharedMemory::Create(names_.pixels, 3 * slot);
  if (!px) return px.error();
  pixels_ = std::move(*px);
  width_ = width;
  height_ = height;
  auto& m = *info_;
  put32(m, offWidth, static_cast<std::uint32_t>(width));
  put32(m, offHeight, static_cast<std::uint32_t>(height));
  put32(m, offStride, static_cast<std::uint32_t>(width) * 4);
  put32(m, offSlotBytes, static_cast<std::uint32_t>(slot));
  puti32(m, offPublished, -1);
  puti32(m, offWriting, -1);
  for (int i = 0; i < frameBusSlots; ++i) refAt(m, i).store(0);
  field<std::uint32_t>(m, offSection).fetch_add(1);
  for (bool& w : written_) w = false;
  making_ = false;
  return {};
}

Result<FrameSlot> FramePublisher::begin(int width, int height) {
  std::lock_guard lk(mu_);
  if (!info_) return Unexpected(Error("frame bus closed"));
  if (Error e = ensurePixels(width, height)) return Unexpected(e);
  auto& m = *info_;
  std::int32_t pub = i32(m, offPublished), wr = i32(m, offWriting);
  int slot = -1;
  for (int i = 0; i < frameBusSlots; ++i) {
    if (i != pub && i != wr && refAt(m, i).load() == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    touchLocked();
    return Unexpected(errFrameStale);
  }
  puti32(m, offWriting, slot);
  std::size_t slot_bytes = std::size_t(width) * std::size_t(height) * 4;
  auto over = [&](int i) {
    return std::make_shared<RGBAImage>(Rect{0, 0, width, height}, width * 4,
                                       pixels_->Data() + std::size_t(i) * slot_bytes, slot_bytes,
                                       pixels_);
  };
  FrameSlot out;
  out.dst = over(slot);
  out.fresh = !written_[slot];
  // The second slot to hold a picture means the screen changes: the host then holds two
  // pictures while the next is written, so the writer of this one makes the slot that would be
  // new then in the background, beside this one, instead of while the next change waits for its
  // pages. A still screen never gets here.
  if (out.fresh && std::count(std::begin(written_), std::end(written_), true) == 1) {
    out.makeOthers = [this, slot, px = pixels_, slot_bytes] {
      std::lock_guard lk(mu_);
      if (making_ || pixels_ != px) return;
      making_ = true;
      for (int i = 0; i < frameBusSlots; ++i) {
        if (!written_[i] && i != slot) {
          MakePagesSoon(px, px->Data() + std::size_t(i) * slot_bytes, slot_bytes);
        }
      }
    };
  }
  if (pub >= 0 && pub < frameBusSlots) {
    out.publishedImg = over(pub);
    out.publishedSecure = (u32(m, offFlags) & kFlagSecure) != 0;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  out.commit = [this, slot, done](const std::vector<Rect>& damage, bool full, bool secure) {
    if (done->exchange(true)) return;
    std::lock_guard lk(mu_);
    commitLocked(slot, damage, full, secure);
  };
  out.abort = [this, slot, done] {
    if (done->exchange(true)) return;
    std::lock_guard lk(mu_);
    clearWriting(slot);
  };
  return out;
}

void FramePublisher::clearWriting(int slot) {
  if (!info_) return;
  auto w = field<std::int32_t>(*info_, offWriting);
  std::int32_t expect = slot;
  w.compare_exchange_strong(expect, -1);
}

void FramePublisher::commitLocked(int slot, const std::vector<Rect>& damage, bool full,
                                  bool secure) {
  if (!info_) return;
  auto& m = *info_;
  auto seq = field<std::uint32_t>(m, offCommitSeq);
  seq.fetch_add(1);
  std::uint32_t flags = 0;
  if (full || damage.size() > frameBusMaxDirty) flags |= kFlagFull;
  if (secure) flags |= kFlagSecure;
  std::size_t n = std::min<std::size_t>(damage.size(), frameBusMaxDirty);
  put32(m, offFlags, flags);
  put32(m, offDirtyCount, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t o = offDirty + 16 * i;
    puti32(m, o, damage[i].x0);
    puti32(m, o + 4, damage[i].y0);
    puti32(m, o + 8, damage[i].x1);
    puti32(m, o + 12, damage[i].y1);
  }
  puti32(m, offPublished, slot);
  written_[slot] = true;
  clearWriting(slot);
  field<std::uint64_t>(m, offGeneration).fetch_add(1);
  seq.fetch_add(1);
  touchLocked();
  if (ready_) ready_->Set();
}

// ---- reader ----

namespace {

// The heartbeat is at most max_age old (and not in the future).
bool headerFresh(platform::SharedMemory& info, Clock& clock, Duration max_age) {
  if (!magicOk(info)) return false;
  std::int64_t tick = field<std::int64_t>(info, offTick).load();
  if (tick == 0) return false;
  std::int64_t age = unixNanos(clock) - tick;
  return age >= 0 && age <= max_age.count();
}

// The headers that the open readers of this process map, by reader, with their bus's names.
struct openHeader {
  FrameBusNames names;
  std::weak_ptr<platform::SharedMemory> info;
};
// Never destroyed: readers close during static destruction too.
std::mutex& headersMu = *new std::mutex();
std::unordered_map<const FrameReader*, openHeader>& headers() {
  static auto* m = new std::unordered_map<const FrameReader*, openHeader>();
  return *m;
}

void noteHeader(const FrameReader* r, const FrameBusNames& names,
                const std::shared_ptr<platform::SharedMemory>& info) {
  std::lock_guard lk(headersMu);
  headers()[r] = openHeader{names, info};
}

void forgetHeader(const FrameReader* r) {
  std::lock_guard lk(headersMu);
  headers().erase(r);
}

// The headers of the bus of these names that open readers map, held for the caller's look.
std::vector<std::shared_ptr<platform::SharedMemory>> openHeaders(const FrameBusNames& names) {
  std::vector<std::shared_ptr<platform::SharedMemory>> out;
  std::lock_guard lk(headersMu);
  for (const auto& [r, h] : headers()) {
    if (h.names.info != names.info || h.names.ready != names.ready) continue;
    if (auto info = h.info.lock()) out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<FrameReader>> FrameReader::Open(const FrameBusNames& names, Clock& clock) {
  std::unique_ptr<FrameReader> r(new FrameReader(names, clock));
  auto info = platform::SharedMemory::Open(names.info, false);
  if (!info) return Unexpected(info.error());
  r->info_ = std::move(*info);
  if (r->info_->Size() < frameBusInfoLen || !magicOk(*r->info_) ||
      u32(*r->info_, offVersion) != frameBusVersion) {
    r->info_.reset();
    return Unexpected(errFrameVersionMismatch);
  }
  auto ev = platform::NamedEvent::Open(names.ready);
  if (!ev) {
    r->info_.reset();
    return Unexpected(ev.error());
  }
  r->ready_ = std::move(*ev);
  noteHeader(r.get(), names, r->info_);
  return r;
}

FrameReader::~FrameReader() {
  close();
}

void FrameReader::close() {
  if (info_) forgetHeader(this);
  ready_.reset();
  pixels_.reset();
  mappedFor_ = 0;
  info_.reset();
}

bool FrameReader::fresh(Duration max_age) {
  return info_ && headerFresh(*info_, clock_, max_age);
}

std::uint64_t FrameReader::generation() {
  return info_ ? field<std::uint64_t>(*info_, offGeneration).load() : 0;
}

Error FrameReader::mapPixels(std::uint64_t size, std::uint32_t section) {
  // The section may be larger than asked for (a section taken over keeps its size): the view
  // is kept while it was made for this size and section and holds it.
  if (pixels_ && mappedFor_ == size && mappedSection_ == section && pixels_->Size() >= size)
    return {};
  pixels_.reset();
  mappedFor_ = 0;
  auto px = platform::SharedMemory::Open(names_.pixels, true);
  if (!px) return px.error();
  pixels_ = std::move(*px);
  mappedFor_ = size;
  mappedSection_ = section;
  for (bool& r : read_) r = false;
  return {};
}

Result<LatestFrame> FrameReader::latest() {
  if (!fresh(1s)) return Unexpected(errFrameStale);
  auto& m = *info_;
  auto seqField = field<std::uint32_t>(m, offCommitSeq);
  const std::uint32_t seq = seqField.load();
  const std::uint64_t gen = generation();
  if (gen == 0) return Unexpected(errFrameStale);
  const std::uint32_t section = u32(m, offSection);
  std::uint32_t pub = u32(m, offPublished);
  std::uint64_t w = u32(m, offWidth), h = u32(m, offHeight), stride = u32(m, offStride),
                slot_bytes = u32(m, offSlotBytes);
  // Every size is checked in 64 bits so that no product wraps and every read stays in its slot.
  if (w == 0 || h == 0 || stride < w * 4 || slot_bytes < h * stride || pub >= 3 ||
      w > std::uint64_t(std::numeric_limits<int>::max() / 4) ||
      h > std::uint64_t(std::numeric_limits<int>::max()))
    return Unexpected(errFrameStale);
  std::uint64_t need = 3 * slot_bytes;
  if (Error e = mapPixels(need, section)) return Unexpected(e);
  // Sizes beyond the section are never read.
  if (pixels_->Size() < need) {
    pixels_.reset();
    mappedFor_ = 0;
    return Unexpected(errFrameStale);
  }
  int slot = static_cast<int>(pub);
  refAt(m, slot).fetch_add(1);
  // The writer may have picked this slot after we read it as published and before our count
  // reached it: only a slot that is still published, not being written and of the same
  // geometry is read.
  if (i32(m, offPublished) != slot || i32(m, offWriting) == slot || u32(m, offWidth) != w ||
      u32(m, offHeight) != h || u32(m, offStride) != stride || u32(m, offSlotBytes) != slot_bytes ||
      u32(m, offSection) != section) {
    giveBack(m, slot);
    return Unexpected(errFrameStale);
  }
  // Once a second slot was read (the screen changes), the view's last slot is mapped in the
  // background rather than page by page while the next change is read.
  if (!std::exchange(read_[slot], true) &&
      std::count(std::begin(read_), std::end(read_), true) == 2) {
    for (int i = 0; i < frameBusSlots; ++i) {
      if (!read_[i]) MapPagesSoon(pixels_, pixels_->Data() + i * slot_bytes, slot_bytes);
    }
  }
  auto lend = std::make_shared<Lend>();
  lend->info = info_;
  lend->pixels = pixels_;
  lend->slot = slot;
  lend->width = static_cast<std::uint32_t>(w);
  lend->height = static_cast<std::uint32_t>(h);
  lend->slot_bytes = static_cast<std::uint32_t>(slot_bytes);
  lend->section = section;
  auto img = std::make_shared<RGBAImage>(
      Rect{0, 0, static_cast<int>(w), static_cast<int>(h)}, static_cast<int>(stride),
      pixels_->Data() + slot * slot_bytes, static_cast<std::size_t>(h * stride), lend);
  LatestFrame out;
  out.image = std::move(img);
  std::uint32_t flags = u32(m, offFlags);
  out.meta.Backend = (flags & kFlagDriver) ? "mirror-driver" : "mirror";
  out.meta.Mode = "mirror";
  out.meta.Lent = true;  // the slot is counted until the picture's last copy goes
  out.meta.DamageFull = (flags & kFlagFull) != 0;
  std::uint32_t n = std::min<std::uint32_t>(u32(m, offDirtyCount), frameBusMaxDirty);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t o = offDirty + 16 * std::size_t(i);
    int x0 = i32(m, o), y0 = i32(m, o + 4), x1 = i32(m, o + 8), y1 = i32(m, o + 12);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    out.meta.Damage.push_back(Rect{x0, y0, x1, y1});
  }
  // The slot, the generation and the damage belong together only when no commit ran meanwhile.
  if (seq % 2 == 0 && seqField.load() == seq && generation() == gen) {
    out.generation = gen;
  } else {
    out.meta.Damage.clear();
    out.meta.DamageFull = false;
  }
  return out;
}

bool frameBusFresh(const FrameBusNames& names, Clock& clock) {
  // The capture thread asks on every tick, and opening a reader costs a dozen system calls (the
  // objects' owner and lock checks): a header that a reader of this process holds open answers
  // first. Only the writer keeps a heartbeat fresh, so such a header speaks for the bus its
  // mirror writes; no handle is kept beyond the call.
  for (const auto& info : openHeaders(names)) {
    if (headerFresh(*info, clock, 1s) && field<std::uint64_t>(*info, offGeneration).load() != 0)
      return true;
  }
  auto r = FrameReader::Open(names, clock);
  if (!r) return false;
  return (*r)->fresh(1s) && (*r)->generation() != 0;
}

// ---- capture backends ----

std::vector<std::string> MirrorCapturer::Capabilities() {
  return {"mirror", "mirror-driver", "full_frame"};
}

void MirrorCapturer::closeReaderLocked() {
  reader_.reset();
  seen_.Clear();  // generations of another reader say nothing
}

CaptureResult MirrorCapturer::Capture(const Context&, const Rect&) {
  std::lock_guard lk(mu_);
  CaptureResult res;
  res.meta.Backend = "mirror";
  res.meta.Mode = "mirror";
  if (reader_ && !reader_->fresh(1s)) closeReaderLocked();
  if (!reader_) {
    if (clock_.Now() < next_) {
      res.err = errFrameStale;
      return res;
    }
    auto r = FrameReader::Open(names_, clock_);
    if (!r) {
      next_ = clock_.Now() + 1s;
      res.err = r.error();
      return res;
    }
    reader_ = std::move(*r);
  }
  auto f = reader_->latest();
  if (!f) {
    closeReaderLocked();
    next_ = clock_.Now() + 1s;
    res.err = f.error();
    return res;
  }
  res.image = std::move(f->image);
  res.meta = std::move(f->meta);
  std::optional<CallerMarks::Mark> now;
  if (f->generation != 0) now = CallerMarks::Mark{f->generation, res.image->Bounds()};
  auto last = seen_.Get();
  bool comparable = now && last && last->bounds == now->bounds;
  if (comparable && now->seq == last->seq) {
    res.meta.Unchanged = true;
    res.meta.Damage.clear();
    res.meta.DamageFull = false;
  } else if (!comparable || now->seq != last->seq + 1) {
    res.meta.Damage.clear();
    res.meta.DamageFull = false;
  }
  seen_.Set(now);
  return res;
}

void MirrorCapturer::RetryNow() {
  std::lock_guard lk(mu_);
  next_ = {};
}

void MirrorCapturer::Reset() {
  std::lock_guard lk(mu_);
  closeReaderLocked();
  next_ = {};
}

std::optional<bool> MirrorCapturer::newerLocked(std::shared_ptr<platform::NamedEvent>* ev) {
  auto mark = seen_.Get();
  if (!reader_ || !mark) return std::nullopt;
  *ev = reader_->readyEvent();
  return reader_->generation() != mark->seq;
}

bool MirrorCapturer::WaitNewFrame(const Context& ctx, Duration max) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  // The end of ctx wakes this caller whether it waits on the event or on the others.
  std::shared_ptr<platform::NamedEvent> wake;
  std::mutex wakeMu;
  ScopedAfterFunc unreg(ctx, [&] {
    std::shared_ptr<platform::NamedEvent> ev;
    {
      std::lock_guard wl(wakeMu);
      ev = wake;
    }
    if (ev) ev->Set();
    std::lock_guard lk(mu_);
    waitCv_.notify_all();
  });

  std::unique_lock lk(mu_);
  for (;;) {
    std::shared_ptr<platform::NamedEvent> ev;
    auto newer = newerLocked(&ev);
    if (!newer || !ev) return false;
    if (*newer) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ctx.Done()) return false;
    if (eventTaken_) {
      waitCv_.wait_until(lk, deadline);
      continue;
    }
    // A set event may be left from commits nobody waited for: the generation decides.
    eventTaken_ = true;
    {
      std::lock_guard wl(wakeMu);
      wake = ev;
    }
    lk.unlock();
    if (!ctx.Done()) ev->Wait(deadline - now);
    lk.lock();
    eventTaken_ = false;
    waitCv_.notify_all();
  }
}

std::vector<std::string> PreferMirror::Capabilities() {
  auto caps = mirror_->Capabilities();
  auto in = inner_->Capabilities();
  caps.insert(caps.end(), in.begin(), in.end());
  return caps;
}

bool PreferMirror::busHolds(const RGBAImage& picture, const Rect& bounds) {
  if (bounds.Empty()) return true;
  return bounds.x0 >= 0 && bounds.y0 >= 0 && bounds.x1 <= picture.Bounds().Width() &&
         bounds.y1 <= picture.Bounds().Height();
}

std::string PreferMirror::Name() {
  {
    std::lock_guard lk(mu_);
    if (usingBus_) return "mirror";
  }
  return inner_->Name();
}

CaptureResult PreferMirror::Capture(const Context& ctx, const Rect& bounds) {
  CaptureResult r = mirror_->Capture(ctx, bounds);
  // The child mirrors the first output, the primary display at the desktop's origin: a display
  // the bus does not hold (another monitor chosen) is the inner chain's.
  if (r.image && !r.err && !busHolds(*r.image, bounds)) {
    r = {};  // the bus's slot goes back before the inner chain captures
    {
      std::lock_guard lk(mu_);
      usingBus_ = false;
    }
    return inner_->Capture(ctx, bounds);
  }
  if (r.image && !r.err) {
    bool reset = false;
    {
      std::lock_guard lk(mu_);
      reset = !usingBus_;
      usingBus_ = true;
    }
    if (reset) inner_->Reset();
    return r;
  }
  {
    std::lock_guard lk(mu_);
    usingBus_ = false;
  }
  if (running_ && running_()) {
    // The child's first picture is taken at the next pass rather than a second later.
    mirror_->RetryNow();
    CaptureResult s;
    s.meta.Backend = "mirror";
    s.meta.Mode = "mirror";
    s.err = errFrameStale;
    return s;
  }
  return inner_->Capture(ctx, bounds);
}

bool PreferMirror::WaitNewFrame(const Context& ctx, Duration max) {
  {
    std::lock_guard lk(mu_);
    if (!usingBus_) return false;
  }
  return mirror_->WaitNewFrame(ctx, max);
}

void PreferMirror::Reset() {
  mirror_->Reset();
  inner_->Reset();
  std::lock_guard lk(mu_);
  usingBus_ = false;
}

// ---- the mirror child ----

struct FrameMirror::Child {
  platform::ProcessPtr proc;
  Context ctx;  // kept: the kill on its end is registered with it
  CancelFunc cancel;
  std::thread waiter;
  std::atomic<bool> exited{false};
};

FrameMirror::~FrameMirror() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    c = child_;
  }
  if (c) {
    c->cancel();
    if (c->waiter.joinable()) c->waiter.join();
  }
}

void FrameMirror::ensure(const Context& ctx, const Logger* logger) {
  std::lock_guard lk(mu_);
  if (child_ && !child_->exited) return;
  if (clock_.Now() < next_) return;
  std::string program = program_;
  if (program.empty()) {
    auto exe = platform::ExecutablePath();
    if (!exe) return;
    program = exe->string();
  }
  auto [cctx, cancel] = WithCancel(ctx);
  platform::ProcessOptions opts;
  opts.program = program;
  opts.args = {"--frame-mirror"};
  opts.hidden = true;
  opts.end_with_owner = true;
  opts.env = env_;
  auto p = platform::StartProcess(opts);
  if (!p) {
    cancel();
    next_ = clock_.Now() + 2s;
    if (logger) logger->Info("desktop mirror did not start", {{"err", p.error()}});
    return;
  }
  // A previous child's waiter has finished (it set exited last); join it before replacing.
  if (child_ && child_->waiter.joinable()) child_->waiter.join();
  auto c = std::make_shared<Child>();
  c->proc = std::move(*p);
  c->ctx = cctx;
  c->cancel = cancel;
  platform::Process* proc = c->proc.get();
  // Ending the context kills the child; the waiter then sees it exit.
  auto stop = AfterFunc(cctx, [proc] { (void)proc->Kill(); });
  c->waiter = std::thread([this, c, stop] {
    (void)c->proc->Wait();
    // A killed child cannot remove its bus; it goes now, as with the child's handles on Windows.
    platform::RemoveSharedObjectsOfEndedProcesses();
    stop();
    std::lock_guard lk(mu_);
    c->exited = true;
    if (child_ == c) {
      c->cancel();
      next_ = clock_.Now() + 2s;
    }
  });
  child_ = c;
}

bool FrameMirror::running() {
  std::lock_guard lk(mu_);
  return child_ && !child_->exited && !child_->proc->Exited().has_value();
}

std::optional<std::uint32_t> FrameMirror::pid() {
  std::lock_guard lk(mu_);
  if (!child_ || child_->exited) return std::nullopt;
  return child_->proc->Pid();
}

FrameMirror& DefaultFrameMirror() {
  static auto* m = new FrameMirror();
  return *m;
}

void ensureFrameMirror(const Context& ctx, const Logger* logger) {
  DefaultFrameMirror().ensure(ctx, logger);
}

bool frameMirrorRunning() {
  return DefaultFrameMirror().running();
}

std::shared_ptr<PreferMirror> newMirrorPreferringCapturer() {
  auto inner = std::make_shared<CaptureChain>(std::vector<std::shared_ptr<Capturer>>{
      std::make_shared<DxgiCapturer>(),
      // The host's capture converts its own copy of each picture: the lent BGRX is not copied.
      std::make_shared<ComposeCapturer>(true)});
  return std::make_shared<PreferMirror>(inner, std::make_shared<MirrorCapturer>());
}

}  // namespace qel::screen
