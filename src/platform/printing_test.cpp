#include "platform/printing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/temproot_testutil.h"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Spooler : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir = testing::MakeTempDir();
  std::string drv{kCompatPrinterDriver};
};

TEST_F(Spooler, StateIsSharedThroughTheFolder) {
  SpoolFolderSpooler a(dir / "spool"), b(dir / "spool");
  EXPECT_EQ(*a.Drivers(), std::vector<std::string>{drv});
  EXPECT_EQ(a.AddPort((dir / "p.xps").string()), 0u);
  EXPECT_EQ(b.AddPort((dir / "P.XPS").string()), kErrorAlreadyExists);
  PrinterInfo p{"Q", (dir / "p.xps").string(), drv};
  p.print_user = ::getuid();
  EXPECT_EQ(a.AddPrinter(p), 0u);
  EXPECT_EQ(b.AddPrinter({"q", p.port, drv}), kErrorPrinterAlreadyExists);
  EXPECT_EQ(b.AddPrinter({"R", p.port, "no such driver"}), kErrorUnknownPrinterDriver);
  EXPECT_EQ(b.AddPrinter({"R", "/nowhere.xps", drv}), kErrorUnknownPort);
  EXPECT_EQ(b.AddPrinter({"R,1", p.port, drv}), kErrorInvalidPrinterName);
  EXPECT_EQ(b.Printer("Q"), p);
  b.SetDefaultPrinter("q");
  EXPECT_EQ(a.DefaultPrinter(), "Q");
  b.SetDefaultPrinter("nothing");
  EXPECT_EQ(a.DefaultPrinter(), "Q");
  a.DeletePrinter("Q");
  EXPECT_TRUE(b.LocalPrinters()->empty());
  EXPECT_EQ(b.DefaultPrinter(), "");
}

TEST_F(Spooler, DocumentsGoToTheQueuesPortForItsUserOnly) {
  SpoolFolderSpooler s(dir / "spool");
  fs::path port = dir / "q.xps";
  ASSERT_EQ(s.AddPort(port.string()), 0u);
  PrinterInfo p{"Q", port.string(), drv};
  p.print_user = 1234;
  ASSERT_EQ(s.AddPrinter(p), 0u);
  EXPECT_TRUE(s.PrintDocument("Q", "doc", 999));
  EXPECT_FALSE(fs::exists(port));
  ASSERT_FALSE(s.PrintDocument("Q", "doc", 1234));
  EXPECT_EQ(get(port), "doc");
  EXPECT_TRUE(s.PrintDocument("Missing", "doc", 1234));
}

TEST_F(Spooler, DriverInstallNeedsItsFile) {
  SpoolFolderSpooler s(dir / "spool");
  s.RemoveDriver(drv);
  EXPECT_TRUE(s.Drivers()->empty());
  EXPECT_TRUE(s.InstallDriver(Context(), drv, dir / "missing.inf"));
  std::ofstream(dir / "x.inf") << "[Version]";
  ASSERT_FALSE(s.InstallDriver(Context(), drv, dir / "x.inf"));
  EXPECT_EQ(*s.Drivers(), std::vector<std::string>{drv});
}

TEST(XpsRaster, CommandAndPageNames) {
  auto c = XpsRasterCommand("/j/job.xps", "/j", 40);
  EXPECT_EQ(c.program, "xpstojpeg");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-r", "150", "-l", "40", "/j/job.xps", "/j/raw"}));
  fs::path dir = testing::MakeTempDir();
  for (const char* n : {"raw-1.jpg", "raw-12.jpg", "raw-x.jpg", "other.jpg"}) {
    std::ofstream(dir / n) << n;
  }
  auto h = FolderHandle::Open(dir);
  ASSERT_TRUE(h);
  ASSERT_FALSE(CollectXpsPages(*h));
  EXPECT_EQ(get(dir / "page-001.jpg"), "raw-1.jpg");
  EXPECT_EQ(get(dir / "page-012.jpg"), "raw-12.jpg");
  EXPECT_TRUE(fs::exists(dir / "raw-x.jpg"));
  EXPECT_TRUE(fs::exists(dir / "other.jpg"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qel::platform
