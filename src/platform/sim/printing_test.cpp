#include "platform/printing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "platform/sim/spooler.h"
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

TEST_F(Spooler, DeviceContextRecordsEachEndedDocument) {
  SpoolFolderSpooler s(dir / "spool"), other(dir / "spool");
  ASSERT_EQ(s.AddPort((dir / "q.prn").string()), 0u);
  ASSERT_EQ(s.AddPrinter({"Q", (dir / "q.prn").string(), drv}), 0u);
  PrintDevice dev;
  dev.orientation = kLandscape;
  other.SetPrintDevice("q", dev);
  EXPECT_EQ(s.Device("Q"), dev);

  auto dm = s.PrinterDevMode("Q");
  ASSERT_TRUE(dm);
  ASSERT_EQ(dm->size(), 220u);
  EXPECT_EQ((*dm)[kDevModeFieldsOffset] & kDmOrientation, kDmOrientation);
  EXPECT_EQ((*dm)[kDevModeOrientationOffset], kLandscape);
  EXPECT_EQ((*dm)[0], 'Q');
  EXPECT_FALSE(s.PrinterDevMode("Missing"));

  auto made = s.CreatePrintDC("Q", nullptr);
  ASSERT_TRUE(made && *made);
  auto& dc = **made;
  EXPECT_EQ(dc.GetDeviceCaps(kHorzRes), 7016);  // the printer's own landscape
  EXPECT_EQ(dc.SetStretchBltMode(kHalftone), kBlackOnWhite);
  EXPECT_EQ(dc.StartPage(), 0);  // no document yet
  ASSERT_GT(dc.StartDoc("QEL"), 0);
  ASSERT_GT(dc.StartPage(), 0);
  Bytes portrait = *dm;
  portrait[kDevModeOrientationOffset] = kPortrait;
  EXPECT_FALSE(dc.ResetDC(portrait));  // not while a page is open
  // A 2 x 2 top-down picture: rows of 8 bytes (6 and 2 of padding), blue-green-red pixels.
  Bytes bits = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0, 0, 0x01, 0x02, 0x03, 0xAA, 0xBB, 0xCC, 0, 0};
  BitmapInfoHeader bih;
  bih.bi_width = 2;
  bih.bi_height = -2;
  EXPECT_EQ(dc.StretchDIBits(1, 2, 30, 40, 0, 0, 2, 2, bits, bih, kDibRgbColors, kSrcCopy), 2);
  EXPECT_EQ(dc.StretchDIBits(0, 0, 1, 1, 0, 0, 2, 2, ByteView(bits).first(15), bih, kDibRgbColors,
                             kSrcCopy),
            0);  // too few bits
  BitmapInfoHeader bad = bih;
  bad.bi_bit_count = 32;
  EXPECT_EQ(dc.StretchDIBits(0, 0, 1, 1, 0, 0, 2, 2, bits, bad, kDibRgbColors, kSrcCopy), 0);
  EXPECT_GT(dc.EndPage(), 0);
  ASSERT_TRUE(dc.ResetDC(portrait));
  EXPECT_EQ(dc.GetDeviceCaps(kHorzRes), 4960);
  EXPECT_EQ(dc.SetStretchBltMode(kHalftone), kBlackOnWhite);  // the reset cleared the mode
  ASSERT_GT(dc.StartPage(), 0);
  EXPECT_GT(dc.EndPage(), 0);
  EXPECT_TRUE(other.PrintedDocuments().empty());
  EXPECT_GT(dc.EndDoc(), 0);

  auto docs = other.PrintedDocuments();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].printer, "Q");
  EXPECT_EQ(docs[0].name, "QEL");
  EXPECT_EQ(docs[0].user, ::getuid());
  ASSERT_EQ(docs[0].pages.size(), 2u);
  EXPECT_EQ(docs[0].pages[0].orientation, kLandscape);
  EXPECT_EQ(docs[0].pages[0].width, 7016);
  EXPECT_EQ(docs[0].pages[0].height, 4960);
  ASSERT_EQ(docs[0].pages[0].draws.size(), 1u);
  const auto& d = docs[0].pages[0].draws[0];
  EXPECT_EQ(std::tie(d.x, d.y, d.width, d.height, d.source_width, d.source_height),
            std::make_tuple(1, 2, 30, 40, 2, 2));
  EXPECT_EQ(d.stretch_mode, kHalftone);
  EXPECT_EQ(d.rop, kSrcCopy);
  EXPECT_EQ(d.centre, "ccbbaa");  // pixel (1, 1)
  EXPECT_EQ(docs[0].pages[1].orientation, kPortrait);
  EXPECT_TRUE(docs[0].pages[1].draws.empty());

  // A document that is never ended is abandoned with its device context.
  {
    auto dc2 = s.CreatePrintDC("Q", &portrait);
    ASSERT_TRUE(dc2 && *dc2);
    EXPECT_EQ((*dc2)->GetDeviceCaps(kVertRes), 7016);
    ASSERT_GT((*dc2)->StartDoc("QEL"), 0);
    ASSERT_GT((*dc2)->StartPage(), 0);
  }
  EXPECT_EQ(other.PrintedDocuments().size(), 1u);
}

TEST_F(Spooler, DeviceContextsOnlyForPrintersTheUserMayUse) {
  SpoolFolderSpooler s(dir / "spool");
  ASSERT_EQ(s.AddPort((dir / "q.prn").string()), 0u);
  PrinterInfo p{"Q", (dir / "q.prn").string(), drv};
  p.print_user = ::getuid() + 1;
  ASSERT_EQ(s.AddPrinter(p), 0u);
  auto refused = s.CreatePrintDC("Q", nullptr);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  auto missing = s.CreatePrintDC("Gone", nullptr);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto nul = s.CreatePrintDC(std::string("Q\0x", 3), nullptr);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "invalid argument");
  PrintDevice none;
  none.devmode_size = 0;
  s.SetPrintDevice("Q", none);
  EXPECT_FALSE(s.PrinterDevMode("Q"));
  s.DeletePrinter("Q");
  EXPECT_EQ(s.Device("Q"), PrintDevice{});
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
