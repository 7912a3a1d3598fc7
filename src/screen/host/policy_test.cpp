#include <gtest/gtest.h>

#include "screen/host/capture.h"
#include "screen/host/host.h"

namespace qel::screen {
namespace {

TEST(TransferPolicy, Normalize) {
  struct Case {
    std::string mode;
    std::int64_t max;
    std::string exts;
    TransferPolicy want;
  } cases[] = {
      {"  Upload ", 0, "", {"upload", 52428800, ""}},
      {"off", 0, "", {"off", 0, ""}},
      {"OFF", 0, "", {"off", 0, ""}},
      {"sideways", 10, "", {"off", 10, ""}},
      {"", -5, " .pdf ", {"both", 52428800, ".pdf"}},
      {"Download", 7, "", {"download", 7, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeTransferPolicy(c.mode, c.max, c.exts), c.want) << c.mode;
  }
}

TEST(TransferPolicy, AllowsNameAndSize) {
  TransferPolicy p{"both", 0, "PDF, .txt"};
  EXPECT_TRUE(p.AllowsName("report.PDF"));
  EXPECT_TRUE(p.AllowsName("notes.txt"));
  EXPECT_FALSE(p.AllowsName("README"));
  EXPECT_FALSE(p.AllowsName("evil.pdf.exe"));
  EXPECT_FALSE(p.AllowsName("dir.pdf\\file"));
  EXPECT_TRUE((TransferPolicy{"both", 0, "  "}).AllowsName("anything"));

  EXPECT_TRUE(p.AllowsSize(0));
  EXPECT_FALSE(p.AllowsSize(1));
  EXPECT_FALSE(p.AllowsSize(-1));
  TransferPolicy off{"off", 0, ""};
  EXPECT_FALSE(off.AllowsSize(0));
  TransferPolicy capped{"upload", 100, ""};
  EXPECT_TRUE(capped.AllowsSize(100));
  EXPECT_FALSE(capped.AllowsSize(101));
  EXPECT_TRUE(capped.AllowsUpload());
  EXPECT_FALSE(capped.AllowsDownload());
  EXPECT_TRUE((TransferPolicy{"Both", 1, ""}).AllowsDownload());
}

TEST(CaptureThread, IntervalFollowsPaceWithCodecFloors) {
  EXPECT_EQ(captureInterval(24, "h264").count(), 41666666);
  EXPECT_EQ(captureInterval(30, "jpeg").count(), 50000000);
  EXPECT_EQ(captureInterval(30, "h264").count(), 33333333);
  EXPECT_EQ(captureInterval(5, "jpeg").count(), 200000000);
  EXPECT_EQ(captureInterval(15, "jpeg").count(), 66666666);
}

TEST(CaptureThread, DesktopHints) {
  EXPECT_EQ(desktopStateHint("ready", "Default"), "");
  EXPECT_EQ(desktopStateHint("secure_desktop", "Winlogon"),
            "Защищённый рабочий стол (Winlogon): запрос Windows виден в кадре.");
  EXPECT_EQ(desktopStateHint("secure_desktop", ""),
            "Защищённый рабочий стол: запрос Windows виден в кадре.");
}

TEST(HelperPipeHint, SessionSuffix) {
  EXPECT_EQ(helperPipeHint(0), R"(\\.\pipe\QELGatewayAgent)");
  EXPECT_EQ(helperPipeHint(0xFFFFFFFFu), R"(\\.\pipe\QELGatewayAgent)");
  EXPECT_EQ(helperPipeHint(3), R"(\\.\pipe\QELGatewayAgent.s3)");
}

}  // namespace
}  // namespace qel::screen
