// The X clipboard and shell against a private Xvfb server.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "platform/utf16.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/holder_testutil.h"
#include "platform/x11shell/x11shell.h"
// Xlib last: its macros (None, Success) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qel::platform::x11 {
namespace {

class X11ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::Start(640, 480);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
  }
  std::unique_ptr<Xvfb> xvfb_;
};

Bytes textBlock(const std::string& s) {
  return UTF16FromUTF8(s).value();
}

Error put(Clipboard& cb, std::uint32_t format, const Bytes& data) {
  if (Error e = cb.Open()) return e;
  Error e = cb.Empty();
  if (!e) e = cb.SetData(format, data);
  cb.Close();
  return e;
}

Result<Bytes> get(Clipboard& cb, std::uint32_t format) {
  if (Error e = cb.Open()) return Unexpected(e);
  auto r = cb.GetData(format);
  cb.Close();
  return r;
}

// Waits (bounded) until pred holds.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(X11ShellTest, ClipboardBetweenTwoClients) {
  auto a = NewClipboard(xvfb_->display());
  auto b = NewClipboard(xvfb_->display());
  std::uint32_t before = b->SequenceNumber();
  std::string text = "Привет 😀 " + std::string(300000, 'x');
  ASSERT_FALSE(put(*a, kCfUnicodeText, textBlock(text)));
  ASSERT_TRUE(eventually([&] { return b->SequenceNumber() != before; }));
  EXPECT_TRUE(b->IsFormatAvailable(kCfUnicodeText));
  EXPECT_FALSE(b->IsFormatAvailable(kCfHDrop));
  auto got = get(*b, kCfUnicodeText);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(UTF8FromUTF16(*got, 0, got->size() / 2, nullptr), text);

  // A file list the other way, with a name that needs escaping.
  Bytes drop{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  for (std::string p : {"/tmp/a b.txt", "/tmp/д%.txt"}) {
    auto u = textBlock(p);
    drop.insert(drop.end(), u.begin(), u.end());
  }
  drop.push_back(0);
  drop.push_back(0);
  std::uint32_t seq = a->SequenceNumber();
  ASSERT_FALSE(put(*b, kCfHDrop, drop));
  ASSERT_TRUE(eventually([&] { return a->SequenceNumber() != seq; }));
  EXPECT_TRUE(a->IsFormatAvailable(kCfHDrop));
  auto files = get(*a, kCfHDrop);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(*files, drop);
  // b lost nothing by giving it; a lost its text by b's claim.
  EXPECT_FALSE(a->IsFormatAvailable(kCfUnicodeText));

  // PNG data through the registered format.
  auto pngA = a->RegisterFormat("PNG").value();
  auto pngB = b->RegisterFormat("PNG").value();
  Bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
  ASSERT_FALSE(put(*a, pngA, png));
  ASSERT_TRUE(eventually([&] { return b->IsFormatAvailable(pngB); }));
  EXPECT_EQ(get(*b, pngB).value(), png);
}

TEST_F(X11ShellTest, PlacedDataOutliveThePlacingCall) {
  const std::string holder = testing::ClipboardHolder();
  Bytes text = textBlock("held");
  Error err = PlaceAndHold(
      xvfb_->display(), [&](Clipboard& cb) { return put(cb, kCfUnicodeText, text); }, holder);
  ASSERT_FALSE(err) << err.Message();
  auto reader = NewClipboard(xvfb_->display());
  ASSERT_TRUE(eventually([&] { return reader->IsFormatAvailable(kCfUnicodeText); }));
  EXPECT_EQ(get(*reader, kCfUnicodeText).value(), text);
  // Taking the clipboard ends the holder; a failed placement is reported.
  ASSERT_FALSE(put(*reader, kCfUnicodeText, textBlock("mine")));
  EXPECT_EQ(PlaceAndHold(
                xvfb_->display(), [](Clipboard&) { return Error("no paths"); }, holder)
                .Message(),
            "no paths");

  // A registered format keeps its name through the holder, and the placement reads back what
  // it placed; of two placements the last one counts.
  Bytes png{0x89, 'P', 'N', 'G', 4, 5, 6};
  err = PlaceAndHold(
      xvfb_->display(),
      [&](Clipboard& cb) -> Error {
        if (Error e = put(cb, kCfUnicodeText, textBlock("first"))) return e;
        auto id = cb.RegisterFormat("Preferred DropEffect").value();
        auto pngId = cb.RegisterFormat("PNG").value();
        if (Error e = cb.Open()) return e;
        Error e = cb.Empty();
        if (!e) e = cb.SetData(id, Bytes{1, 0, 0, 0});
        if (!e) e = cb.SetData(pngId, png);
        cb.Close();
        if (e) return e;
        auto back = get(cb, pngId);
        if (!back || *back != png) return Error("the placement does not read back");
        return {};
      },
      holder);
  ASSERT_FALSE(err) << err.Message();
  auto pngId = reader->RegisterFormat("PNG").value();
  ASSERT_TRUE(eventually([&] { return reader->IsFormatAvailable(pngId); }));
  EXPECT_EQ(get(*reader, pngId).value(), png);
  EXPECT_FALSE(reader->IsFormatAvailable(kCfUnicodeText));

  // The holder's own failure comes back as the result.
  err = PlaceAndHold(
      ":9999", [&](Clipboard& cb) { return put(cb, kCfUnicodeText, text); }, holder);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("OpenClipboard", 0), 0u) << err.Message();
}

// A lock that another thread of the placing process holds while the placement starts (as the
// allocator's or a logger's may be) is waited for, not copied locked into a process that could
// never take it.
TEST_F(X11ShellTest, APlacementWaitsForALockAnotherThreadHolds) {
  std::mutex lock;
  std::promise<void> taken;
  std::thread other([&] {
    std::lock_guard lk(lock);
    taken.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  taken.get_future().wait();
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  std::thread([done, display = xvfb_->display(), &lock] {
    done->set_value(PlaceAndHold(
        display,
        [&](Clipboard& cb) {
          std::lock_guard lk(lock);
          return put(cb, kCfUnicodeText, textBlock("after the lock"));
        },
        testing::ClipboardHolder()));
  }).detach();
  other.join();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the placement never ended";
  Error err = result.get();
  ASSERT_FALSE(err) << err.Message();
  auto reader = NewClipboard(xvfb_->display());
  ASSERT_TRUE(eventually([&] { return reader->IsFormatAvailable(kCfUnicodeText); }));
  EXPECT_EQ(get(*reader, kCfUnicodeText).value(), textBlock("after the lock"));
}

TEST_F(X11ShellTest, OpenIsExclusive) {
  auto a = NewClipboard(xvfb_->display());
  ASSERT_FALSE(a->Open());
  EXPECT_TRUE(a->Open());
  a->Close();
  EXPECT_FALSE(a->Open());
  a->Close();
}

// Losing the server ends no process, and the clipboards still shut down from another thread
// than the ones that met the loss (this one on the reader's connection, the serving thread
// mostly on the owner's); later calls fail.
TEST_F(X11ShellTest, LostServerEndsNothingAndShutdownReturns) {
  auto owner = NewClipboard(xvfb_->display());
  auto reader = NewClipboard(xvfb_->display());
  ASSERT_FALSE(put(*owner, kCfUnicodeText, textBlock("before")));
  ASSERT_TRUE(eventually([&] { return reader->IsFormatAvailable(kCfUnicodeText); }));
  xvfb_.reset();
  EXPECT_FALSE(reader->IsFormatAvailable(kCfUnicodeText));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([owner, reader, done] {
    ShutdownClipboard(*reader);
    ShutdownClipboard(*owner);
    done->set_value();
  }).detach();  // left behind only when it hangs
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "shutting down waits for the lost connection";
  EXPECT_TRUE(owner->Open());
  EXPECT_TRUE(reader->Open());
  EXPECT_FALSE(reader->IsFormatAvailable(kCfUnicodeText));
}

TEST_F(X11ShellTest, WindowTextProcessIconAndClose) {
  Display* d = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  std::string name = "Окно редактора";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()),
                  static_cast<int>(name.size()));
  long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  std::vector<long> icon{2, 2, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80FFFFFF};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &del, 1);
  XMapWindow(d, w);
  XSync(d, False);

  auto shell = NewShell(xvfb_->display());
  EXPECT_EQ(shell->WindowText(w), name);
  EXPECT_EQ(shell->WindowProcess(w), static_cast<ProcessId>(::getpid()));
  EXPECT_FALSE(shell->ProcessImagePath(shell->WindowProcess(w)).empty());
  auto drawn = shell->WindowIcon(w);
  ASSERT_TRUE(drawn);
  // Top-left red, top-right green (B, G, R, A).
  EXPECT_EQ(std::vector<std::uint8_t>(drawn->bgra.begin(), drawn->bgra.begin() + 4),
            (std::vector<std::uint8_t>{0, 0, 255, 255}));
  std::size_t tr = 31 * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(drawn->bgra.begin() + tr, drawn->bgra.begin() + tr + 4),
            (std::vector<std::uint8_t>{0, 255, 0, 255}));

  ASSERT_TRUE(shell->PostClose(w));
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      asked = asked || (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == del);
    }
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(shell->WindowText(987654).empty());
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qel::platform::x11
