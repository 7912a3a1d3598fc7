// The stream's clipboard task on a real X display: what programs of the session copy reaches the
// viewer at once, the first copy after the stream's start included.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync.h"
#include "platform/x11/xvfb_testutil.h"
#include "platform/x11shell/holder_testutil.h"
#include "platform/x11shell/x11shell.h"
#include "screen/clipboard/clipboard.h"
#include "screen/files/files_testing.h"
#include "screen/files/filestream.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

using namespace std::chrono_literals;

struct sentText {
  std::string text;
  std::chrono::steady_clock::time_point at;
};

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    resetUserClipboardForTest();
    auto x = platform::x11::Xvfb::Start(320, 240);
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
    host_ = platform::x11::NewClipboard(xvfb_->display());
  }
  void TearDown() override {
    cancel_();
    if (task_.joinable()) task_.join();
    if (host_) platform::x11::ShutdownClipboard(*host_);
    resetUserClipboardForTest();
  }
  // Starts the stream's clipboard task over the host's clipboard.
  void startStream() {
    auto write = [this](std::uint8_t t, ByteView p) {
      if (t == MsgClipboard) out_.Send({std::string(p.begin(), p.end()), clockNow()});
      return Error();
    };
    fileStreamDeps fd;
    fd.write = write;
    fd.go = [](std::string_view, std::function<void()>) {};
    fd.transferDir = root_.path() / "transfer";
    files_ = std::make_unique<fileStream>(fd, testing::Rules("both", 1000, ""));
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    clipboardDeps d;
    d.ctx = ctx;
    d.clipboard = host_.get();
    d.write = write;
    d.files = files_.get();
    d.holdDir = [this] { return root_.path() / "hold"; };
    clip_ = std::make_shared<clipboardStream>(d);
    task_ = std::thread([clip = clip_] { clip->watchClipboard(); });
  }
  static std::chrono::steady_clock::time_point clockNow() {
    return std::chrono::steady_clock::now();
  }

  testing::FilesRoot root_;
  std::unique_ptr<platform::x11::Xvfb> xvfb_;
  std::shared_ptr<platform::Clipboard> host_;
  std::unique_ptr<fileStream> files_;
  std::shared_ptr<clipboardStream> clip_;
  Chan<sentText> out_{64};
  CancelFunc cancel_ = [] {};
  std::thread task_;
};

// Copies of another program of the session, each made while the task runs: every one arrives
// within a second of its copy, in order, and what was copied before the stream is not sent.
TEST_F(ClipboardX11Test, EveryCopyOfAnotherProgramArrivesWithinASecond) {
  const std::string holder = platform::x11::testing::ClipboardHolder();
  ASSERT_FALSE(platform::x11::PlaceAndHold(
      xvfb_->display(),
      [](platform::Clipboard& cb) { return SetClipboardUTF8(cb, "before the viewer"); }, holder));
  startStream();
  for (const char* text : {"первая копия", "вторая", "третья"}) {
    auto copied = clockNow();
    ASSERT_FALSE(platform::x11::PlaceAndHold(
        xvfb_->display(), [&](platform::Clipboard& cb) { return SetClipboardUTF8(cb, text); },
        holder));
    auto got = out_.RecvFor(3s);
    ASSERT_TRUE(got) << "no clipboard message for " << text;
    EXPECT_EQ(got->text, text);
    EXPECT_LT(got->at - copied, 1s) << text;
  }
  EXPECT_FALSE(out_.TryRecv());
}

}  // namespace
}  // namespace qel::screen
