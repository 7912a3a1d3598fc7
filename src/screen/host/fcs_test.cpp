// The file, clipboard and shell-list messages of a host stream over an in-memory pipe.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/pipe.h"
#include "base/textwriter.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_desktops.h"
#include "platform/fake/fake_displays.h"
#include "platform/fake/fake_gdi.h"
#include "platform/fake/fake_shell.h"
#include "screen/clipboard/clipboard.h"
#include "screen/files/files.h"
#include "screen/host/host.h"
#include "screen/host/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/records.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
constexpr auto kWait = std::chrono::seconds(5);

class solidCapturer final : public Capturer {
 public:
  std::vector<std::string> Capabilities() override { return {"solid"}; }
  CaptureResult Capture(const Context&, const Rect& b) override {
    CaptureResult r;
    r.meta.Backend = r.meta.Mode = "solid";
    r.image = std::make_shared<RGBAImage>(Rect{0, 0, b.Width(), b.Height()});
    return r;
  }
  std::string Name() override { return "solid"; }
  void Reset() override {}
};

Bytes nameMsg(std::string_view name, int kind = -1) {
  Bytes b;
  if (kind >= 0) PutU8(b, static_cast<std::uint8_t>(kind));
  PutU16(b, static_cast<std::uint16_t>(name.size()));
  PutBytes(b, name);
  return b;
}

class HostFacilitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qel-fcs-XXXXXX";
    root = mkdtemp(tmpl);
    if (const char* v = getenv("QEL_PLATFORM_ROOT")) previousRoot = v;
    setenv("QEL_PLATFORM_ROOT", root.c_str(), 1);
    displays.monitors = {{0, 0, 640, 480}};
    resetUserClipboardForTest();
  }
  void TearDown() override {
    if (served.valid()) {
      (void)viewer->conn().Close();
      served.wait_for(kWait);
    }
    if (previousRoot) {
      setenv("QEL_PLATFORM_ROOT", previousRoot->c_str(), 1);
    } else {
      unsetenv("QEL_PLATFORM_ROOT");
    }
    fs::remove_all(root);
  }
  void Start(TransferPolicy policy) {
    auto f = std::make_shared<HostFacilities>();
    f->Clipboard = &clipboard;
    f->Shell = &shell;
    f->Gdi = &gdi;
    f->Drives = [this] { return platform::DriveMap({{'C', root}}); };
    f->StartMenuRoots = [this] { return std::vector<fs::path>{root / "Programs"}; };
    f->TransferDir = root / "transfer";
    EngineOptions o;
    o.Log = Logger(log);
    o.Desktops = &desktops;
    o.Policy = policy;
    o.Capturer = std::make_shared<solidCapturer>();
    o.SecureFallback = o.Capturer;
    o.Displays = &displays;
    o.Facilities = f;
    engine = NewScreenEngine(std::move(o));
    auto [a, b] = Pipe();
    viewer = std::make_unique<testViewer>(b);
    served = std::async(std::launch::async, [this, a = a] { engine->Serve(ctx, a); });
    ASSERT_TRUE(viewer->WaitFor(MsgPolicy, kWait));
  }

  fs::path root;
  std::optional<std::string> previousRoot;
  Context ctx;
  std::shared_ptr<TextWriter> log = std::make_shared<TextWriter>();
  platform::FakeDesktops fakeDesktops;
  InputDesktops desktops{fakeDesktops};
  platform::FakeDisplays displays;
  platform::fake::FakeClipboard clipboard;
  platform::fake::FakeShell shell;
  platform::FakeGdi gdi;
  std::unique_ptr<ScreenEngine> engine;
  std::unique_ptr<testViewer> viewer;
  std::future<void> served;
};

TEST_F(HostFacilitiesTest, ClipboardBothWays) {
  Start(NormalizeTransferPolicy("both", 0, ""));
  ASSERT_FALSE(viewer->Send(MsgClipboard, AsBytes("от зрителя")));
  std::string placed;
  for (int i = 0; i < 500 && placed.empty(); ++i) {
    placed = GetClipboardUTF8(clipboard).value_or("");
    if (placed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(placed, "от зрителя");
  ASSERT_FALSE(SetClipboardUTF8(clipboard, "from host"));
  auto m = viewer->WaitFor(MsgClipboard, kWait);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(AsString(m->payload)), "from host");
}

TEST_F(HostFacilitiesTest, UploadAndBrowse) {
  Start(NormalizeTransferPolicy("both", 0, ""));
  Bytes meta;
  PutU8(meta, FileToHost);
  PutU32(meta, 4);
  PutU64(meta, 5);
  PutU16(meta, 11);
  PutBytes(meta, "..\\evil.txt");
  ASSERT_FALSE(viewer->Send(MsgFileMeta, meta));
  auto acc = viewer->WaitFor(MsgFileAck, kWait);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->payload[4], FileAckAccept);
  Bytes chunk;
  PutU32(chunk, 4);
  PutU64(chunk, 0);
  PutBytes(chunk, "hello");
  ASSERT_FALSE(viewer->Send(MsgFileChunk, chunk));
  auto done = viewer->WaitFor(MsgFileAck, kWait);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload[4], FileAckDone);
  fs::path desk = sessionDesktop();
  EXPECT_EQ(desk.parent_path().parent_path().parent_path(), root);
  EXPECT_TRUE(fs::exists(desk / "evil.txt"));

  ASSERT_FALSE(viewer->Send(MsgFileBrowse, nameMsg("", 0)));
  auto dir = viewer->WaitFor(MsgFileDir, kWait);
  ASSERT_TRUE(dir);
  auto listing = DecodeFileDir(dir->payload);
  EXPECT_EQ(listing.Path, "C:\\Users\\" + desk.parent_path().filename().string() + "\\Desktop");
  ASSERT_EQ(listing.Entries.size(), 1u);
  EXPECT_EQ(listing.Entries[0].Name, "evil.txt");
}

TEST_F(HostFacilitiesTest, StartMenuLaunchAndWindows) {
  fs::create_directories(root / "Programs" / "Tools");
  std::ofstream(root / "Programs" / "Tools" / "Editor.lnk") << "[Desktop Entry]\nExec=true\n";
  platform::FakeGdi::Window w;
  w.handle = 77;
  w.class_name = "Editor";
  w.rect = {0, 0, 200, 100};
  gdi.windows.push_back(w);
  shell.texts[77] = "Документ";
  Start(NormalizeTransferPolicy("both", 0, ""));

  ASSERT_FALSE(viewer->Send(MsgStartMenu, {}));
  auto menu = viewer->WaitFor(MsgStartMenu, kWait);
  ASSERT_TRUE(menu);
  EXPECT_NE(std::string(AsString(menu->payload)).find("C:\\\\Programs\\\\Tools\\\\Editor.lnk"),
            std::string::npos)
      << AsString(menu->payload);

  ASSERT_FALSE(viewer->Send(MsgLaunchApp, AsBytes("C:\\Programs\\Tools\\Editor.lnk")));
  std::string longPath = "C:\\Programs\\" + std::string(1020, 'a') + ".lnk";
  ASSERT_FALSE(viewer->Send(MsgLaunchApp, AsBytes(longPath)));
  // Launching asks for a fresh window list, which lists the window.
  auto list = viewer->WaitFor(MsgWindows, kWait);
  ASSERT_TRUE(list);
  EXPECT_NE(std::string(AsString(list->payload)).find("\"id\":\"77\""), std::string::npos);
  {
    std::lock_guard lk(shell.mu);
    ASSERT_EQ(shell.opened.size(), 1u);
    EXPECT_EQ(shell.opened[0], root / "Programs" / "Tools" / "Editor.lnk");
  }

  ASSERT_FALSE(viewer->Send(MsgSelectWindow, AsBytes("77")));
  ASSERT_FALSE(viewer->Send(MsgCloseWindow, AsBytes("77")));
  ASSERT_FALSE(viewer->Send(MsgCloseWindow, AsBytes("0")));
  ASSERT_TRUE(viewer->WaitFor(MsgWindows, kWait));
  for (int i = 0; i < 500 && !log->Has("window close rejected"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log->Has("start menu launch rejected"));
  EXPECT_TRUE(log->Has("window close rejected"));
  std::lock_guard lk(shell.mu);
  EXPECT_EQ(shell.closed, (std::vector<platform::WindowHandle>{77}));
}

}  // namespace
}  // namespace qel::screen
