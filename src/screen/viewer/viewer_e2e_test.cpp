#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/pipe.h"
#include "platform/process.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"
#include "screen/viewer/localviewer.h"
#include "screen/viewer/pixels.h"

namespace qel::screen {
namespace {

std::filesystem::path child() {
  return std::filesystem::path(QEL_TEST_BINARY_DIR) / "src/screen/viewer" /
         "screen_viewer_e2e_child";
}

// Runs the helper (optionally through a command prefix) and returns its first output line.
std::string run(std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.program = args[0];
  o.args.assign(args.begin() + 1, args.end());
  o.std_out = platform::Stdio::Pipe();
  auto p = platform::StartProcess(o);
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return "";
  auto out = ReadAll(*(*p)->Stdout(), 1 << 16);
  (void)(*p)->WaitFor(std::chrono::seconds(10));
  std::string s = out ? std::string(AsString(*out)) : "";
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

Bytes pixelMsg(int w, int h, std::uint8_t fill) {
  Bytes m{30};
  PutU16(m, static_cast<std::uint16_t>(w));
  PutU16(m, static_cast<std::uint16_t>(h));
  m.insert(m.end(), static_cast<std::size_t>(w) * h * 4, fill);
  return m;
}

TEST(RingE2E, ReaderInAnotherProcessSeesEachSlot) {
  shmRing ring;
  // Four frames fill slots 0..3 with 1..4; the fifth (9) overwrites slot 0.
  std::uint32_t seq = 0, slotBytes = 0;
  for (int i = 1; i <= 5; i++) {
    auto note = pixelsToShmNote(ring, pixelMsg(8, 4, static_cast<std::uint8_t>(i == 5 ? 9 : i)));
    ASSERT_TRUE(note);
    seq = GetU32(*note, 5);
    slotBytes = GetU32(*note, 14);
  }
  std::string name = shmSectionName(seq);
  std::size_t frame = 8 * 4 * 4;
  std::vector<std::string> want = {"1152", "256", "384", "512"};  // 128 bytes × fill
  for (int k = 0; k < 4; k++)
    EXPECT_EQ(
        run({child().string(), "ring", name, std::to_string(k * slotBytes), std::to_string(frame)}),
        want[k])
        << "slot " << k;
  // A new size makes a new section; the old name goes away with its writer's handle.
  auto note = pixelsToShmNote(ring, pixelMsg(16, 4, 2));
  ASSERT_TRUE(note);
  EXPECT_EQ(GetU32(*note, 5), seq + 1);
  EXPECT_EQ(run({child().string(), "ring", shmSectionName(seq + 1), "0", "256"}), "512");
  EXPECT_EQ(run({child().string(), "ring", name, "0", "1"}).rfind("error", 0), 0u);
}

TEST(ViewerE2E, ClientOfAnotherUserIsRefused) {
  auto [ctx, cancel] = WithCancel(Context());
  auto v = StartLocalViewer(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  std::string url = fmt::format("ws://127.0.0.1:{}/ws", v->first->Port());
  EXPECT_EQ(run({child().string(), "ws", url}), "ok");
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    cancel();
    GTEST_SKIP() << "needs root and setpriv to start a client as another user";
  }
  // The helper must be reachable by uid 65534.
  struct stat st {};
  for (auto p = child(); p != p.root_path(); p = p.parent_path()) {
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      cancel();
      GTEST_SKIP() << p << " is not reachable by other users";
    }
  }
  EXPECT_EQ(run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 child().string(), "ws", url}),
            "403");
  cancel();
}

}  // namespace
}  // namespace qel::screen
