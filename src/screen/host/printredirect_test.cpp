// Printer redirection as a viewer asks for it on its stream.
#include <gtest/gtest.h>

#include <future>

#include "base/pipe.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/print/redirect.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

constexpr auto kWait = std::chrono::seconds(5);

class solidCapturer final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"solid"}; }
  CaptureResult Capture(const Context&, const Rect& bounds) override {
    CaptureResult r;
    r.meta.Backend = "solid";
    r.image = std::make_shared<RGBAImage>(Rect{0, 0, bounds.Width(), bounds.Height()});
    return r;
  }
  std::string Name() override { return "solid"; }
  void Reset() override {}
};

// Grants redirection unless told to fail, and counts what the streams do with their leases.
class fakeRedirector final : public PrinterRedirector {
 public:
  class lease final : public PrintLease {
   public:
    explicit lease(fakeRedirector* r) : r_(r) {}
    ~lease() override { Release(); }
    void Release() override {
      if (!done_) {
        done_ = true;
        ++r_->releases;
      }
    }

   private:
    fakeRedirector* r_;
    bool done_ = false;
  };
  Result<std::unique_ptr<PrintLease>> AcquirePrinterRedirect(
      const Context&, const std::vector<RedirectPrinter>& printers, PrintWriteFunc write) override {
    lists.push_back(printers);
    if (!fail.empty()) return Unexpected(Error(fail));
    writer = std::move(write);
    return std::unique_ptr<PrintLease>(std::make_unique<lease>(this));
  }
  std::vector<std::vector<RedirectPrinter>> lists;
  std::atomic<int> releases{0};
  std::string fail;
  PrintWriteFunc writer;
};

Bytes redirect(bool on, std::vector<RedirectPrinter> printers) {
  Bytes b;
  PutU8(b, on ? 1 : 0);
  PutU16(b, static_cast<std::uint16_t>(printers.size()));
  for (const auto& p : printers) {
    PutU8(b, p.Default ? 1 : 0);
    PutU16(b, static_cast<std::uint16_t>(p.Name.size()));
    PutBytes(b, p.Name);
  }
  return b;
}

class PrintRedirectStream : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.monitors = {{0, 0, 320, 200}};
    EngineOptions o;
    o.Log = Logger(std::make_shared<BytesWriter>());
    o.Desktops = &desktops;
    o.Capturer = std::make_shared<solidCapturer>();
    o.SecureFallback = o.Capturer;
    o.Displays = &displays;
    o.Printers = &printers;
    engine = NewScreenEngine(std::move(o));
    auto [a, b] = Pipe();
    viewer = std::make_unique<testViewer>(b);
    served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
  }
  void TearDown() override {
    (void)viewer->conn().Close();
    served.wait_for(kWait);
  }
  // Sends a request and returns the answer: ok, on and the text.
  std::tuple<int, int, std::string> Ask(const Bytes& payload) {
    EXPECT_FALSE(viewer->Send(MsgPrintRedirect, payload));
    auto st = viewer->WaitFor(MsgPrintStatus, kWait);
    if (!st || st->payload.size() < 4) return {-1, -1, ""};
    ByteView p = st->payload;
    EXPECT_EQ(GetU16(p, 2), p.size() - 4);
    return {p[0], p[1], std::string(AsString(p.subspan(4)))};
  }

  Context ctx;
  platform::FakeDesktops fakeDesktops;
  InputDesktops desktops{fakeDesktops};
  platform::FakeDisplays displays;
  fakeRedirector printers;
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
};

TEST_F(PrintRedirectStream, OnOffAndRepeatedRequests) {
  using T = std::tuple<int, int, std::string>;
  EXPECT_EQ(Ask(redirect(true, {{"A", false}, {"B", true}})), (T{1, 1, ""}));
  ASSERT_EQ(printers.lists.size(), 1u);
  EXPECT_EQ(printers.lists[0], (std::vector<RedirectPrinter>{{"A", false}, {"B", true}}));
  // Pages that the watcher sends reach this viewer.
  ASSERT_TRUE(printers.writer);
  EXPECT_FALSE(printers.writer(MsgPrintPage, AsBytes("page")));
  auto page = viewer->WaitFor(MsgPrintPage, kWait);
  ASSERT_TRUE(page);
  EXPECT_EQ(AsString(page->payload), "page");

  // On again keeps the first set.
  EXPECT_EQ(Ask(redirect(true, {{"C", true}})), (T{1, 1, ""}));
  EXPECT_EQ(printers.lists.size(), 1u);
  EXPECT_EQ(Ask(redirect(false, {})), (T{1, 0, ""}));
  EXPECT_EQ(printers.releases, 1);
  EXPECT_EQ(Ask(redirect(false, {})), (T{1, 0, ""}));
  EXPECT_EQ(printers.releases, 1);
  EXPECT_EQ(Ask(Bytes{1, 0}), (T{0, 0, "не разобрать список принтеров"}));
}

TEST_F(PrintRedirectStream, FailureTextIsCutAndLeaseGoesWithTheStream) {
  using T = std::tuple<int, int, std::string>;
  printers.fail = std::string(500, 'e');
  EXPECT_EQ(Ask(redirect(true, {{"A", false}})), (T{0, 0, std::string(400, 'e')}));
  printers.fail.clear();
  EXPECT_EQ(Ask(redirect(true, {{"A", false}})), (T{1, 1, ""}));
  EXPECT_EQ(printers.releases, 0);
  (void)viewer->conn().Close();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(printers.releases, 1);
}

}  // namespace
}  // namespace qel::screen
