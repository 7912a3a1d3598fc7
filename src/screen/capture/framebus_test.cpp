// The frame bus between a writer and readers of one process, over sections with test names.
#include "screen/capture/framebus.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "screen/capture/mirror.h"

namespace qel::screen {
namespace {

FrameBusNames TestNames() {
  static std::atomic<int> n{0};
  std::string base = "Local\\QEL.Test.Frame." + std::to_string(platform::CurrentProcessId()) + "." +
                     std::to_string(n++);
  return {base + ".Info", base + ".Pixels", base + ".Ready"};
}

class FrameBus : public ::testing::Test {
 protected:
  void SetUp() override {
    names = TestNames();
    auto p = FramePublisher::Open(names, clock);
    ASSERT_TRUE(p) << p.error().Message();
    pub = std::move(*p);
  }
  // Opens (once) a second mapping of the header to look at and change it.
  platform::SharedMemory& Header() {
    if (!hdr) hdr = std::move(*platform::SharedMemory::Open(names.info, false));
    return *hdr;
  }
  template <class T>
  T Get(std::size_t off) {
    T v;
    std::memcpy(&v, Header().Data() + off, sizeof v);
    return v;
  }
  template <class T>
  void Set(std::size_t off, T v) {
    std::memcpy(Header().Data() + off, &v, sizeof v);
  }
  // Publishes a picture of one colour.
  void Publish(int w, int h, std::uint8_t r, std::vector<Rect> damage = {}, bool full = true) {
    auto s = pub->begin(w, h);
    ASSERT_TRUE(s) << s.error().Message();
    for (std::size_t i = 0; i < s->dst->PixLen(); i += 4) s->dst->Pix()[i] = r;
    s->commit(damage, full, false);
  }
  std::unique_ptr<FrameReader> Reader() {
    auto r = FrameReader::Open(names, clock);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }

  FakeClock clock;
  FrameBusNames names;
  std::unique_ptr<FramePublisher> pub;
  std::unique_ptr<platform::SharedMemory> hdr;
};

TEST_F(FrameBus, PublishedPictureIsLentWithItsDamage) {
  Publish(8, 4, 7, {{1, 1, 3, 2}}, false);
  auto r = Reader();
  ASSERT_TRUE(r);
  auto f = r->latest();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->image->Bounds(), (Rect{0, 0, 8, 4}));
  EXPECT_EQ(f->image->Pix()[4 * 9], 7);
  EXPECT_EQ(f->meta.Backend, "mirror");
  EXPECT_TRUE(f->meta.Lent);
  EXPECT_FALSE(f->meta.DamageFull);
  EXPECT_EQ(f->meta.Damage, (std::vector<Rect>{{1, 1, 3, 2}}));
  EXPECT_EQ(Get<std::uint64_t>(offGeneration), 1u);
  int slot = Get<std::int32_t>(offPublished);
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 1);
  f->image.reset();
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 0);
  f->image.reset();  // a second drop changes nothing
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 0);
}

TEST_F(FrameBus, SixtyFiveRectanglesStoreSixtyFourAndMarkFull) {
  std::vector<Rect> d;
  for (int i = 0; i < 65; ++i) d.push_back({i, 0, i + 1, 1});
  Publish(80, 2, 1, d, false);
  auto f = Reader()->latest();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->meta.DamageFull);
  ASSERT_EQ(f->meta.Damage.size(), 64u);
  EXPECT_EQ(f->meta.Damage[63], (Rect{63, 0, 64, 1}));
  EXPECT_EQ(Get<std::uint32_t>(offFlags), kFlagFull);
}

TEST_F(FrameBus, ReversedRectangleIsNormalisedAndDriverFlagNamesBackend) {
  Publish(8, 8, 1, {{1, 1, 2, 2}}, false);
  Set<std::int32_t>(offDirty, 6);
  Set<std::int32_t>(offDirty + 12, 0);
  Set<std::uint32_t>(offFlags, kFlagDriver);
  auto f = Reader()->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->meta.Damage, (std::vector<Rect>{{2, 0, 6, 1}}));  // stored 6,1-2,0
  EXPECT_EQ(f->meta.Backend, "mirror-driver");
}

TEST_F(FrameBus, NoFreeSlotIsStaleButKeepsHeartbeat) {
  Publish(4, 4, 1);
  auto r = Reader();
  auto a = r->latest();       // slot 0 lent
  Publish(4, 4, 2);           // slot 1 published
  auto s = pub->begin(4, 4);  // slot 2 being written
  ASSERT_TRUE(s);
  clock.Advance(5s);
  auto t = pub->begin(4, 4);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), errFrameStale));
  EXPECT_TRUE(r->fresh(1s));
  s->abort();
  a->image.reset();
  auto u = pub->begin(4, 4);
  EXPECT_TRUE(u);
  if (u) u->abort();
}

// A reserved slot is fresh until a picture was committed into it, in each new pixel section.
TEST_F(FrameBus, ASlotIsFreshUntilItHeldAPicture) {
  std::vector<bool> fresh;
  auto take = [&](int w, bool commit) {
    auto s = pub->begin(w, 4);
    ASSERT_TRUE(s) << s.error().Message();
    fresh.push_back(s->fresh);
    commit ? s->commit({}, true, false) : s->abort();
  };
  take(4, false);  // slot 0, given up
  take(4, true);   // slot 0
  take(4, true);   // slot 1
  take(4, true);   // slot 0 again
  take(4, true);   // slot 1 again
  take(8, true);   // a new section: slot 0 of it
  EXPECT_EQ(fresh, (std::vector<bool>{true, true, true, false, false, true}));
}

// Pages of [p, p + n) that a shared section holds (whoever made them).
std::size_t HeldPages(const std::uint8_t* p, std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((n + page - 1) / page);
  if (mincore(const_cast<std::uint8_t*>(p), n, in.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// Bytes of this process's mapping that starts at base which have their pages mapped in it.
std::size_t MappedBytes(const void* base) {
  std::ifstream in("/proc/self/smaps");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string start = fmt::format("{:x}-", reinterpret_cast<std::uintptr_t>(base));
  std::size_t at = 0;
  while ((at = text.find(start, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') break;
    ++at;
  }
  if (at == std::string::npos) return 0;
  std::size_t rss = text.find("\nRss:", at);
  if (rss == std::string::npos) return 0;
  return std::stoul(text.substr(rss + 5)) * 1024;
}

// Waits (at most 5 s of real time) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A still screen's bus makes only the pages of its pictures. The second slot to hold a picture
// (the screen changes) comes with makeOthers, which its writer calls once the change is known,
// and which makes the slot that never held one in the background; a reader that has read two
// slots maps the third. So the next change finds its pages in both processes.
TEST_F(FrameBus, TheLastSlotIsMadeOnceTheScreenChanges) {
  constexpr int kW = 256, kH = 64;
  constexpr std::size_t kSlot = std::size_t(kW) * kH * 4;
  auto r = Reader();
  ASSERT_TRUE(r);
  Publish(kW, kH, 1);
  auto view = platform::SharedMemory::Open(names.pixels, true);
  ASSERT_TRUE(view) << view.error().Message();
  const std::uint8_t* px = (*view)->Data();
  auto first = r->latest();
  ASSERT_TRUE(first) << first.error().Message();
  const std::uint8_t* base = first->image->Pix();  // slot 0 of the reader's view
  first->image.reset();
  // A pass that finds nothing changed gives its slot back unwritten.
  auto idle = pub->begin(kW, kH);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->makeOthers);
  idle->abort();
  EXPECT_EQ(HeldPages(px + kSlot, 2 * kSlot), 0u) << "a still screen makes only its picture";
  EXPECT_EQ(MappedBytes(base), 0u);

  auto change = pub->begin(kW, kH);
  ASSERT_TRUE(change && change->makeOthers);
  change->makeOthers();
  std::memset(change->dst->Pix(), 2, change->dst->PixLen());
  change->commit({}, true, false);
  EXPECT_TRUE(Eventually([&] { return HeldPages(px + 2 * kSlot, kSlot) == kSlot / 4096; }))
      << HeldPages(px + 2 * kSlot, kSlot);
  auto second = r->latest();
  ASSERT_TRUE(second) << second.error().Message();
  ASSERT_EQ(second->image->Pix(), base + kSlot);
  // The reader touched no pixels itself: what its view has mapped is the third slot (and at
  // most the few neighbouring pages the kernel maps around a fault).
  EXPECT_TRUE(Eventually([&] { return MappedBytes(base) >= kSlot; })) << MappedBytes(base);
  EXPECT_LT(MappedBytes(base), 2 * kSlot);
  second->image.reset();
  // Later slots are no longer the second to hold a picture.
  auto later = pub->begin(kW, kH);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->makeOthers);
  later->abort();
}

TEST_F(FrameBus, WriterNeverPicksALentOrPublishedSlot) {
  auto r = Reader();
  Publish(4, 4, 1);
  auto lent = r->latest();
  ASSERT_TRUE(lent);
  int lentSlot = Get<std::int32_t>(offPublished);
  for (int i = 0; i < 6; ++i) {
    auto s = pub->begin(4, 4);
    ASSERT_TRUE(s);
    EXPECT_NE(s->dst->Pix(), lent->image->Pix());
    EXPECT_NE(Get<std::int32_t>(offWriting), lentSlot);
    s->commit({}, true, false);
  }
  EXPECT_EQ(lent->image->Pix()[0], 1);  // the lent picture was never rewritten
}

// A writer publishing as fast as it can and a reader lending at the same time: a lent picture is
// never one being written, and it stays as it was until it is given back.
TEST_F(FrameBus, LentPicturesAreNeverRewrittenUnderConcurrentPublishing) {
  constexpr int kW = 32, kH = 32;
  Publish(kW, kH, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::uint8_t v = 1;
    while (!stop) {
      auto s = pub->begin(kW, kH);
      if (!s) continue;  // every slot busy: try again
      std::memset(s->dst->Pix(), v++, s->dst->PixLen());
      s->commit({}, true, false);
    }
  });
  auto r = Reader();
  int lent = 0, torn = 0;
  for (int i = 0; i < 3000; ++i) {
    auto f = r->latest();
    if (!f) continue;
    ++lent;
    const std::uint8_t* p = f->image->Pix();
    std::uint8_t first = p[0];
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t k = 0; k < f->image->PixLen(); ++k) {
        if (p[k] != first) {
          ++torn;
          break;
        }
      }
    }
    f->image.reset();
  }
  stop = true;
  writer.join();
  EXPECT_GT(lent, 100);
  EXPECT_EQ(torn, 0);
}

struct HeaderCase {
  const char* name;
  std::uint32_t width, height, stride, slotBytes;
  std::int32_t published;
};

TEST_F(FrameBus, InconsistentHeadersAreRefusedWithoutReading) {
  const HeaderCase cases[] = {
      {"width 0", 0, 4, 16, 64, 0},
      {"height 0", 4, 0, 16, 64, 0},
      {"stride below width", 4, 4, 12, 64, 0},
      {"slot smaller than picture", 4, 4, 16, 60, 0},
      {"products wrap in 32 bits", 0x40000000, 4, 0, 0, 0},
      {"stride times height wraps", 4, 0x10000, 0x10000, 0, 0},
      {"slot bytes beyond mapping", 4, 4, 16, 0x40000000, 0},
      {"published none", 4, 4, 16, 64, -1},
      {"published 3", 4, 4, 16, 64, 3},
  };
  Publish(4, 4, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set<std::uint32_t>(offWidth, c.width);
    Set<std::uint32_t>(offHeight, c.height);
    Set<std::uint32_t>(offStride, c.stride);
    Set<std::uint32_t>(offSlotBytes, c.slotBytes);
    Set<std::int32_t>(offPublished, c.published);
    auto r = Reader();
    auto f = r->latest();
    EXPECT_FALSE(f);
    if (!f) {
      EXPECT_TRUE(Is(f.error(), errFrameStale)) << f.error().Message();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * i), 0);
  }
  // The genuine header reads again.
  Set<std::uint32_t>(offWidth, 4);
  Set<std::uint32_t>(offHeight, 4);
  Set<std::uint32_t>(offStride, 16);
  Set<std::uint32_t>(offSlotBytes, 64);
  Set<std::int32_t>(offPublished, 0);
  EXPECT_TRUE(Reader()->latest());
}

TEST_F(FrameBus, FreshnessAndGeneration) {
  auto r = Reader();
  EXPECT_TRUE(r->fresh(1s));
  EXPECT_FALSE(frameBusFresh(names, clock));  // nothing published yet
  EXPECT_TRUE(Is(r->latest().error(), errFrameStale));
  Publish(2, 2, 1);
  EXPECT_TRUE(frameBusFresh(names, clock));
  clock.Advance(1001ms);
  EXPECT_FALSE(frameBusFresh(names, clock));
  pub->touch();
  Set<std::int64_t>(offTick, Get<std::int64_t>(offTick) + 1'000'000);  // in the future
  EXPECT_FALSE(r->fresh(1s));
  EXPECT_FALSE(frameBusFresh(names, clock));
}

// The answer is the same whether a reader of this process holds the header open or the check
// opens one of its own.
TEST_F(FrameBus, FreshnessWithAndWithoutAnOpenReader) {
  Publish(2, 2, 1);
  {
    auto r = Reader();
    EXPECT_TRUE(frameBusFresh(names, clock));
    clock.Advance(1001ms);
    EXPECT_FALSE(frameBusFresh(names, clock));
    pub->touch();
    EXPECT_TRUE(frameBusFresh(names, clock));
    FrameBusNames other = names;
    other.info += ".Other";
    other.ready += ".Other";
    EXPECT_FALSE(frameBusFresh(other, clock));  // another bus, never opened
  }
  EXPECT_TRUE(frameBusFresh(names, clock));
  clock.Advance(1001ms);
  EXPECT_FALSE(frameBusFresh(names, clock));
  pub->touch();
  EXPECT_TRUE(frameBusFresh(names, clock));
}

TEST_F(FrameBus, LentPictureOutlivesReaderAndSizeChange) {
  Publish(4, 4, 5);
  auto r = Reader();
  auto f = r->latest();
  ASSERT_TRUE(f);
  r.reset();
  EXPECT_EQ(f->image->Pix()[0], 5);
  // A new pixel mapping for the new size; the picture, which holds the section, stays mapped
  // (its pixels may be the new picture's now: the writer reset every count).
  Publish(6, 6, 8);
  EXPECT_LE(f->image->Pix()[f->image->PixLen() - 4], 8);
  f->image.reset();  // the old mapping's count is not the new one's
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * i), 0);
  auto g = Reader()->latest();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->image->Pix()[0], 8);
}

// A reader kept open across a size change of equal area (a rotated screen) follows the writer
// to the new pixel mapping: the new geometry with the new pixels, row by row.
TEST_F(FrameBus, AReaderKeptOpenFollowsAnEqualAreaSizeChange) {
  auto paint = [&](int w, int h) {
    auto s = pub->begin(w, h);
    ASSERT_TRUE(s) << s.error().Message();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s->dst->Pix()[y * w * 4 + x * 4] = std::uint8_t(10 * y + x);
    s->commit({}, true, false);
  };
  paint(4, 6);
  auto r = Reader();
  auto f = r->latest();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->image->Bounds(), (Rect{0, 0, 4, 6}));
  f->image.reset();
  paint(6, 4);
  auto g = r->latest();
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->image->Bounds(), (Rect{0, 0, 6, 4}));
  EXPECT_EQ(g->image->Stride(), 24);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(g->image->Pix()[y * 24 + x * 4], 10 * y + x) << x << "," << y;
  g->image.reset();
}

// A new writer (a new mirror child) takes over the header that an open reader still holds:
// the reader, kept open, sees its pictures, and the generation goes on.
TEST_F(FrameBus, ANewWriterTakesOverTheHeaderAReaderHolds) {
  Publish(4, 4, 5);
  auto r = Reader();
  auto f = r->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->generation, 1u);
  f->image.reset();
  pub.reset();  // the mirror child ends
  auto p = FramePublisher::Open(names, clock);
  ASSERT_TRUE(p) << p.error().Message();
  pub = std::move(*p);
  EXPECT_EQ(Get<std::int32_t>(offPublished), -1);
  EXPECT_EQ(r->generation(), 1u);
  Publish(4, 4, 7);
  auto g = r->latest();
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->image->Pix()[0], 7);
  EXPECT_EQ(g->generation, 2u);
  g->image.reset();
}

// A lent picture that is kept rather than given back: every copy of it keeps its slot counted,
// the writer never picks that slot even once other pictures were published, and the last copy
// to go gives it back.
TEST_F(FrameBus, KeptPictureHoldsItsSlotUntilItsLastCopyGoes) {
  Publish(4, 4, 5);
  const int slot = Get<std::int32_t>(offPublished);
  RGBAImagePtr kept;
  {
    auto r = Reader();
    auto f = r->latest();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->meta.Lent);
    kept = f->image;
  }  // neither the lend's record nor its closed reader ends the lend
  for (std::uint8_t v = 10; v < 16; ++v) {
    auto s = pub->begin(4, 4);
    ASSERT_TRUE(s);
    EXPECT_NE(Get<std::int32_t>(offWriting), slot);
    for (std::size_t i = 0; i < s->dst->PixLen(); ++i) s->dst->Pix()[i] = v;
    s->commit({}, true, false);
    EXPECT_NE(Get<std::int32_t>(offPublished), slot);
  }
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 1);
  EXPECT_EQ(kept->Pix()[0], 5);
  EXPECT_EQ(kept->Pix()[kept->PixLen() - 4], 5);
  RGBAImagePtr copy = kept;
  kept.reset();
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 1);
  copy.reset();
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 0);
  // The slot is free again: the writer takes it, as it is neither published nor counted.
  bool taken = false;
  for (int i = 0; i < 3 && !taken; ++i) {
    auto s = pub->begin(4, 4);
    ASSERT_TRUE(s);
    taken = Get<std::int32_t>(offWriting) == slot;
    s->commit({}, true, false);
  }
  EXPECT_TRUE(taken);
}

TEST_F(FrameBus, EmptyFrameAndVersionMismatch) {
  EXPECT_TRUE(Is(pub->begin(0, 10).error(), errEmptyFrame));
  Set<std::uint32_t>(offVersion, 2);
  auto r = FrameReader::Open(names, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errFrameVersionMismatch));
}

// Objects planted under the bus's names by a creator that let others in are refused by both
// sides.
TEST(FrameBusSquat, ForeignObjectsAreRefused) {
  FrameBusNames names = TestNames();
  std::string pn = platform::PosixSharedName(names.info);
  int fd = shm_open(pn.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);  // the umask may have narrowed it
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  std::memcpy(p, "QEL1\x01\0\0\0", 8);
  munmap(p, 4096);
  close(fd);
  auto w = FramePublisher::Open(names);
  EXPECT_FALSE(w);
  if (!w) {
    EXPECT_TRUE(Is(w.error(), platform::ErrSharedForeign)) << w.error().Message();
  }
  auto r = FrameReader::Open(names);
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_TRUE(Is(r.error(), platform::ErrSharedForeign)) << r.error().Message();
  }
  shm_unlink(pn.c_str());
}

TEST_F(FrameBus, MirrorCapturerWaitsASecondAfterAFailure) {
  MirrorCapturer m(names, clock);
  EXPECT_EQ(m.Capabilities(), (std::vector<std::string>{"mirror", "mirror-driver", "full_frame"}));
  auto a = m.Capture(Context::Background(), {});
  EXPECT_TRUE(Is(a.err, errFrameStale));  // generation 0
  Publish(4, 4, 3);
  EXPECT_TRUE(Is(m.Capture(Context::Background(), {}).err, errFrameStale));  // blocked
  clock.Advance(1s);
  pub->touch();
  auto b = m.Capture(Context::Background(), {});
  ASSERT_TRUE(b.image) << b.err.Message();
  EXPECT_TRUE(b.meta.Lent);
  int slot = Get<std::int32_t>(offPublished);
  m.Reset();  // the reader closes; the picture still gives its slot back
  b.image.reset();
  EXPECT_EQ(Get<std::int32_t>(offRefs + 4 * slot), 0);
  EXPECT_TRUE(m.Capture(Context::Background(), {}).image);  // Reset cleared the block
}

// What the mirror backend says of its second picture after the first, by what happened on the
// bus in between.
TEST_F(FrameBus, MirrorDamageAndUnchangedSpeakOfTheCallersLastPicture) {
  struct Commit {
    int w = 8;
    std::uint8_t colour = 0;
    std::vector<Rect> damage;
    bool full = false;
  };
  struct Case {
    const char* name;
    std::vector<Commit> commits;  // published between the two captures
    bool reopen = false;          // the backend is reset between them
    bool unchanged = false;
    std::vector<Rect> damage;
    bool full = false;
    std::uint8_t colour = 1;  // of the second picture
  };
  const Rect d1{1, 1, 3, 2}, d2{5, 5, 6, 6};
  const Case cases[] = {
      {"same generation", {}, false, true, {}, false, 1},
      {"next generation", {{8, 2, {d1}}}, false, false, {d1}, false, 2},
      {"next generation, full", {{8, 2, {}, true}}, false, false, {}, true, 2},
      {"a skipped generation", {{8, 2, {d1}}, {8, 3, {d2}}}, false, false, {}, false, 3},
      {"reopened, same generation", {}, true, false, {}, false, 1},
      {"reopened, next generation", {{8, 2, {d1}}}, true, false, {}, false, 2},
      {"size change", {{16, 2, {d1}}}, false, false, {}, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameBusNames own = TestNames();
    auto w = FramePublisher::Open(own, clock);
    ASSERT_TRUE(w);
    auto publish = [&](const Commit& k) {
      auto s = (*w)->begin(k.w, 8);
      ASSERT_TRUE(s) << s.error().Message();
      for (std::size_t i = 0; i < s->dst->PixLen(); i += 4) s->dst->Pix()[i] = k.colour;
      s->commit(k.damage, k.full, false);
    };
    publish({8, 1, {{0, 0, 8, 8}}, true});
    MirrorCapturer m(own, clock);
    auto first = m.Capture(Context::Background(), {});
    ASSERT_TRUE(first.image) << first.err.Message();
    // A first picture has nothing to be compared with.
    EXPECT_FALSE(first.meta.Unchanged);
    EXPECT_FALSE(first.meta.DamageFull);
    EXPECT_TRUE(first.meta.Damage.empty());
    first.image.reset();
    for (const Commit& k : c.commits) publish(k);
    if (c.reopen) m.Reset();
    auto second = m.Capture(Context::Background(), {});
    ASSERT_TRUE(second.image) << second.err.Message();
    EXPECT_EQ(second.meta.Unchanged, c.unchanged);
    EXPECT_EQ(second.meta.Damage, c.damage);
    EXPECT_EQ(second.meta.DamageFull, c.full);
    EXPECT_TRUE(second.meta.Lent);  // lent as always, also when unchanged
    EXPECT_EQ(second.image->Pix()[0], c.colour);
    second.image.reset();
  }
}

TEST_F(FrameBus, AReadOverlappingACommitCarriesNoDamage) {
  Publish(8, 8, 1);
  MirrorCapturer m(names, clock);
  auto a = m.Capture(Context::Background(), {});
  ASSERT_TRUE(a.image);
  a.image.reset();
  Publish(8, 8, 2, {{1, 1, 3, 2}}, false);
  // A commit being written while the header is read: neither its generation nor the damage
  // can be told, and the picture after it is compared again too.
  auto seq = Get<std::uint32_t>(offCommitSeq);
  EXPECT_EQ(seq % 2, 0u);
  Set<std::uint32_t>(offCommitSeq, seq + 1);
  auto r = Reader();
  auto f = r->latest();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->generation, 0u);
  EXPECT_TRUE(f->meta.Damage.empty());
  f->image.reset();
  auto b = m.Capture(Context::Background(), {});
  ASSERT_TRUE(b.image);
  EXPECT_FALSE(b.meta.Unchanged);
  EXPECT_TRUE(b.meta.Damage.empty());
  EXPECT_FALSE(b.meta.DamageFull);
  b.image.reset();
  Set<std::uint32_t>(offCommitSeq, seq + 2);
  auto c = m.Capture(Context::Background(), {});
  ASSERT_TRUE(c.image);
  EXPECT_FALSE(c.meta.Unchanged);  // the previous one had no generation
  c.image.reset();
  auto d = m.Capture(Context::Background(), {});
  ASSERT_TRUE(d.image);
  EXPECT_TRUE(d.meta.Unchanged);
  d.image.reset();
  // A writer that ended in the middle of a commit: its successor, taking the header over,
  // evens the sequence out.
  Set<std::uint32_t>(offCommitSeq, seq + 3);
  auto again = FramePublisher::Open(names, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(Get<std::uint32_t>(offCommitSeq) % 2, 0u);
}

// Runs functions on a thread of its own, one at a time: a second stream's capture thread.
class CallerThread {
 public:
  CallerThread() : t_([this] { Loop(); }) {}
  ~CallerThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  CaptureResult Capture(MirrorCapturer& m) {
    std::packaged_task<CaptureResult()> task([&m] {
      auto r = m.Capture(Context::Background(), {});
      return r;
    });
    auto done = task.get_future();
    {
      std::lock_guard lk(mu_);
      job_ = [&task] { task(); };
    }
    cv_.notify_all();
    if (done.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "caller thread did not answer";
      std::abort();  // the task refers to this frame
    }
    return done.get();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stop_ || job_; });
      if (stop_) return;
      auto job = std::exchange(job_, nullptr);
      lk.unlock();
      job();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread t_;
};

TEST_F(FrameBus, StreamsSharingTheMirrorEachGetTheirOwnChanges) {
  const Rect d2{1, 1, 3, 2}, d3{5, 5, 6, 6};
  MirrorCapturer m(names, clock);
  CallerThread other;
  auto mine = [&] {
    auto r = m.Capture(Context::Background(), {});
    return r;
  };
  Publish(8, 8, 1);
  ASSERT_TRUE(mine().image);
  ASSERT_TRUE(other.Capture(m).image);
  Publish(8, 8, 2, {d2}, false);
  EXPECT_EQ(mine().meta.Damage, std::vector<Rect>{d2});
  Publish(8, 8, 3, {d3}, false);
  // The other caller last saw the first picture: two commits ago for it.
  auto o = other.Capture(m);
  EXPECT_FALSE(o.meta.Unchanged);
  EXPECT_TRUE(o.meta.Damage.empty());
  EXPECT_EQ(mine().meta.Damage, std::vector<Rect>{d3});
  EXPECT_TRUE(other.Capture(m).meta.Unchanged);
  EXPECT_TRUE(mine().meta.Unchanged);
}

class FakeInner final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"inner"}; }
  CaptureResult Capture(const Context&, const Rect&) override {
    ++captures;
    return {std::make_shared<RGBAImage>(Rect{0, 0, 1, 1}), {"dxgi", "x"}, {}};
  }
  std::string Name() override { return "inner"; }
  void Reset() override { ++resets; }
  int captures = 0, resets = 0;
};

TEST_F(FrameBus, WaitNewFrameWakesEveryWaitingCallerOnACommit) {
  MirrorCapturer m(names, clock);
  auto capture = [&] {
    auto r = m.Capture(Context::Background(), {});
    return r.image != nullptr;
  };
  Publish(8, 8, 1);
  // A caller that got nothing yet cannot be told of a newer picture.
  EXPECT_FALSE(m.WaitNewFrame(Context::Background(), 10s));
  ASSERT_TRUE(capture());
  EXPECT_FALSE(m.WaitNewFrame(Context::Background(), 20ms));  // nothing new: the time runs out
  Publish(8, 8, 2);
  EXPECT_TRUE(m.WaitNewFrame(Context::Background(), 10s));  // committed before the wait
  ASSERT_TRUE(capture());

  // Three callers wait at once; one commit wakes them all, long before their time is up.
  std::atomic<int> ready{0};
  std::vector<std::future<std::pair<bool, Duration>>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      bool got = capture();
      ++ready;
      auto t0 = std::chrono::steady_clock::now();
      bool woke = got && m.WaitNewFrame(Context::Background(), 30s);
      return std::pair{woke, Duration(std::chrono::steady_clock::now() - t0)};
    }));
  }
  while (ready.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(30ms);  // let them reach their waits
  Publish(8, 8, 3);
  for (auto& w : waits) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    auto [woke, took] = w.get();
    EXPECT_TRUE(woke);
    EXPECT_LT(took, 10s);
  }
}

TEST_F(FrameBus, WaitNewFrameEndsWithItsContext) {
  MirrorCapturer m(names, clock);
  Publish(8, 8, 1);
  auto r = m.Capture(Context::Background(), {});
  ASSERT_TRUE(r.image);
  r.image.reset();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A second caller waits on the others, not on the event: the end of its context wakes it too.
  auto other = std::async(std::launch::async, [&, c = ctx] {
    auto r2 = m.Capture(Context::Background(), {});
    return m.WaitNewFrame(c, 30s);
  });
  auto mine = std::async(std::launch::async, [&, c = ctx] { return m.WaitNewFrame(c, 30s); });
  std::this_thread::sleep_for(30ms);
  cancel();
  ASSERT_EQ(mine.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(mine.get());
  EXPECT_FALSE(other.get());
  EXPECT_FALSE(m.WaitNewFrame(ctx, 30s));  // an ended context waits not at all
}

TEST_F(FrameBus, PreferMirrorWaitsOnlyWhileItUsesTheBus) {
  auto inner = std::make_shared<FakeInner>();
  PreferMirror pm(inner, std::make_shared<MirrorCapturer>(names, clock), [] { return false; });
  EXPECT_FALSE(pm.WaitNewFrame(Context::Background(), 10s));  // the inner chain cannot tell
  Publish(4, 4, 1);
  auto a = pm.Capture(Context::Background(), {});
  ASSERT_TRUE(a.image) << a.err.Message();
  a.image.reset();
  Publish(4, 4, 2);
  EXPECT_TRUE(pm.WaitNewFrame(Context::Background(), 10s));
}

TEST_F(FrameBus, PreferMirrorUsesTheBusAndHoldsBackWhileMirrorStarts) {
  auto inner = std::make_shared<FakeInner>();
  bool running = false;
  PreferMirror pm(inner, std::make_shared<MirrorCapturer>(names, clock), [&] { return running; });
  EXPECT_EQ(pm.Capabilities(),
            (std::vector<std::string>{"mirror", "mirror-driver", "full_frame", "inner"}));
  running = true;
  auto a = pm.Capture(Context::Background(), {});
  EXPECT_TRUE(Is(a.err, errFrameStale));
  EXPECT_EQ(a.meta.Backend, "mirror");
  EXPECT_EQ(inner->captures, 0);
  running = false;
  clock.Advance(1s);
  EXPECT_EQ(pm.Capture(Context::Background(), {}).meta.Backend, "dxgi");
  EXPECT_EQ(pm.Name(), "inner");
  Publish(4, 4, 1);
  clock.Advance(1s);
  pub->touch();
  auto b = pm.Capture(Context::Background(), {});
  ASSERT_TRUE(b.image) << b.err.Message();
  EXPECT_EQ(pm.Name(), "mirror");
  EXPECT_EQ(inner->resets, 1);
  pm.Capture(Context::Background(), {});
  EXPECT_EQ(inner->resets, 1);  // only on the change to the bus
}

// The bus holds the first output, the primary display at the desktop's origin: a display the
// viewer chose beside it comes from the inner chain, and the lent bus picture goes back.
TEST_F(FrameBus, PreferMirrorLeavesADisplayBesideTheMirroredOneToTheInnerChain) {
  auto inner = std::make_shared<FakeInner>();
  PreferMirror pm(inner, std::make_shared<MirrorCapturer>(names, clock), [] { return true; });
  Publish(8, 6, 1);
  struct tc {
    const char* name;
    Rect bounds;
    bool bus;
  };
  const tc cases[] = {
      {"no bounds", {}, true},
      {"the primary display", {0, 0, 8, 6}, true},
      {"a part of it", {2, 1, 6, 5}, true},
      {"the display to its right", {8, 0, 16, 6}, false},
      {"a display to its left", {-8, 0, 0, 6}, false},
      {"a display below it", {0, 6, 8, 12}, false},
  };
  for (const auto& c : cases) {
    int before = inner->captures;
    auto r = pm.Capture(Context::Background(), c.bounds);
    ASSERT_TRUE(r.image) << c.name << ": " << r.err.Message();
    EXPECT_EQ(r.meta.Backend, c.bus ? "mirror" : "dxgi") << c.name;
    EXPECT_EQ(inner->captures - before, c.bus ? 0 : 1) << c.name;
    EXPECT_EQ(pm.Name(), c.bus ? "mirror" : "inner") << c.name;
    r.image.reset();
  }
  // Nothing stays lent: a new picture can take every slot in turn.
  for (std::uint8_t i = 2; i < 6; i++) Publish(8, 6, i);
}

// A stream that starts with its mirror child takes the child's first picture at the next pass,
// whether the child had not yet made the bus or had made it but published nothing.
TEST_F(FrameBus, PreferMirrorTakesTheFirstPictureOfARunningMirrorAtOnce) {
  for (bool busMade : {false, true}) {
    SCOPED_TRACE(busMade ? "bus made, nothing published" : "no bus yet");
    FrameBusNames own = TestNames();
    std::unique_ptr<FramePublisher> child;
    auto open = [&] {
      auto p = FramePublisher::Open(own, clock);
      ASSERT_TRUE(p) << p.error().Message();
      child = std::move(*p);
    };
    if (busMade) open();
    auto inner = std::make_shared<FakeInner>();
    PreferMirror pm(inner, std::make_shared<MirrorCapturer>(own, clock), [] { return true; });
    EXPECT_TRUE(Is(pm.Capture(Context::Background(), {}).err, errFrameStale));
    if (!busMade) open();
    auto s = child->begin(4, 4);
    ASSERT_TRUE(s) << s.error().Message();
    s->commit({}, true, false);
    clock.Advance(50ms);  // one capture interval; the clock stays within the second's wait
    auto a = pm.Capture(Context::Background(), {});
    ASSERT_TRUE(a.image) << a.err.Message();
    EXPECT_EQ(pm.Name(), "mirror");
    EXPECT_EQ(inner->captures, 0);
    a.image.reset();
  }
}

TEST(FrameMirrorChild, FailedStartIsLoggedAndBlockedForTwoSeconds) {
  FakeClock clock;
  FrameMirror m("/nonexistent/qel-agent2", {}, clock);
  auto out = std::make_shared<BytesWriter>();
  Logger log(out);
  m.ensure(Context::Background(), &log);
  EXPECT_FALSE(m.running());
  std::string text(out->data().begin(), out->data().end());
  EXPECT_NE(text.find("desktop mirror did not start"), std::string::npos) << text;
  EXPECT_NE(text.find("err="), std::string::npos) << text;
  out->data().clear();
  clock.Advance(1999ms);
  m.ensure(Context::Background(), &log);
  EXPECT_TRUE(out->data().empty());  // blocked: no attempt
  clock.Advance(1ms);
  m.ensure(Context::Background(), nullptr);  // tried again; no logger is fine
  m.ensure(Context::Background(), &log);     // blocked again after that failure
  EXPECT_TRUE(out->data().empty());
}

TEST(FrameBusChain, HostChainPrefersTheMirror) {
  auto c = newMirrorPreferringCapturer();
  auto caps = c->Capabilities();
  ASSERT_GE(caps.size(), 3u);
  EXPECT_EQ(caps[0], "mirror");
  EXPECT_EQ(caps[2], "full_frame");
  EXPECT_EQ(c->Name(), "capture_chain");  // the inner chain until a bus picture comes
}

TEST(MirrorDirtyCopy, PreferSlotDirtyCopyTable) {
  RGBAImage base(Rect{0, 0, 100, 100});
  RGBAImage small(Rect{0, 0, 50, 100});
  std::vector<Rect> one{{0, 0, 10, 10}};
  std::vector<Rect> big{{0, 0, 100, 45}};  // exactly 45 %
  std::vector<Rect> below{{0, 0, 100, 44}};
  std::vector<Rect> many(65, Rect{0, 0, 1, 1});
  EXPECT_TRUE(preferSlotDirtyCopy(false, &base, one, 100, 100));
  EXPECT_TRUE(preferSlotDirtyCopy(false, &base, below, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(false, &base, big, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(true, &base, one, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(false, nullptr, one, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(false, &small, one, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(false, &base, {}, 100, 100));
  EXPECT_FALSE(preferSlotDirtyCopy(false, &base, many, 100, 100));
  EXPECT_EQ(damageAreaSum({{-10, -10, 10, 10}, {0, 0, 10, 10}}, 5, 5), 50);
}

TEST(MirrorDirtyCopy, BGRXBitsAreConvertedToOpaqueRGBA) {
  RGBAImage dst(Rect{0, 0, 4, 2});
  std::vector<std::uint8_t> bits(4 * 4 * 2 + 8, 0);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    bits[i] = 1, bits[i + 1] = 2, bits[i + 2] = 3, bits[i + 3] = 9;
  }
  copyDirtyMapped(&dst, bits.data(), 20, {{1, 1, 3, 5}}, true, PixelLayout::kBGRX);
  EXPECT_EQ(dst.Row(0)[4], 0);  // row 0 untouched
  const std::uint8_t* p = dst.Row(1) + 4;
  EXPECT_EQ((std::vector<int>(p, p + 8)), (std::vector<int>{3, 2, 1, 255, 3, 2, 1, 255}));
  EXPECT_EQ(dst.Row(1)[12], 0);  // column 3 outside the rectangle
}

TEST(MirrorDirtyCopy, CopiesOnlyDamagedRowsAndSwizzles) {
  RGBAImage dst(Rect{0, 0, 4, 2});
  std::vector<std::uint8_t> bits(4 * 4 * 2 + 8, 0);
  for (std::size_t i = 0; i < bits.size(); i += 4) {
    bits[i] = 1;
    bits[i + 2] = 3;
  }
  copyDirtyMapped(&dst, bits.data(), 20, {{1, 1, 3, 5}}, true);
  EXPECT_EQ(dst.Row(0)[4], 0);  // row 0 untouched
  EXPECT_EQ(dst.Row(1)[4], 3);  // swapped red
  EXPECT_EQ(dst.Row(1)[4 + 2], 1);
  EXPECT_EQ(dst.Row(1)[12], 0);  // column 3 outside the rectangle
}

}  // namespace
}  // namespace qel::screen
