// Remote printing on the operator's printer: the support window's printer switch sends the
// operator's printers (listed by the real engine from the simulated spooler) through the real
// local viewer to the host, and a two-page job the host sends in chunks is printed by the engine
// on the chosen printer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QTest>

#include <thread>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/printredirect.h"
#include "app/screenpage.h"
#include "base/clock.h"
#include "base/pipe.h"
#include "fixtures/environment.h"
#include "platform/knownfolders.h"
#include "platform/printing.h"
#include "screen/print/jobs.h"
#include "screen/protocol/frame.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/viewer/localviewer.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testutil::EngineAt;
using testutil::EngineProcess;
using testutil::s;
using testutil::TestHost;
using testutil::waitFor;

// A JPEG page of noise (large enough to travel in several chunks) with a coloured centre.
Bytes noisePage(int w, int h, QColor centre) {
  QImage img(w, h, QImage::Format_RGB32);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) img.setPixel(x, y, rng->generate() | 0xFF000000u);
  }
  for (int y = h / 2 - 20; y < h / 2 + 20; y++) {
    for (int x = w / 2 - 20; x < w / 2 + 20; x++) img.setPixelColor(x, y, centre);
  }
  QByteArray jpg;
  QBuffer buf(&jpg);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 95);
  return Bytes(jpg.begin(), jpg.end());
}

TEST(PrintRedirectE2E, AHostJobReachesTheOperatorsPrinter) {
  fixtures::TempRoot root;
  platform::SpoolFolderSpooler spooler(platform::PlatformRoot() / "spool");
  for (std::string name : {"Кухня", "Microsoft Print to PDF", "Офис"}) {
    auto port = root.path() / (std::to_string(spooler.LocalPrinters()->size()) + ".prn");
    ASSERT_EQ(spooler.AddPort(port.string()), 0u);
    ASSERT_EQ(
        spooler.AddPrinter({name, port.string(), std::string(platform::kCompatPrinterDriver)}), 0u);
  }
  spooler.SetDefaultPrinter("Офис");
  EngineProcess engine(QEL_CLIENT_ENGINE_EXE);
  ASSERT_TRUE(engine.WaitUp());
  EngineAt at(engine.base());

  auto [ctx, cancel] = WithCancel(Context());
  auto started = screen::StartLocalViewer(ctx, {});
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<screen::LocalViewer> viewer = started->first;
  auto [hostEnd, viewEnd] = Pipe();
  std::thread stream([&, v = viewEnd] { (void)viewer->ServeStream(ctx, v); });
  // The stream ends with the test, also when an assertion ends it early.
  struct Ending {
    std::function<void()> fn;
    ~Ending() { fn(); }
  } ending{[&] {
    cancel();
    hostEnd->Close();
    stream.join();
  }};
  ASSERT_FALSE(screen::WriteMsg(*hostEnd, screen::MsgHello, Bytes{0x01, 0x40, 0x00, 0xc8}));
  // What the host reads, while the UI's event loop keeps running.
  auto readUntil = [&](std::uint8_t type) -> std::optional<screen::Msg> {
    for (int i = 0; i < 200; i++) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      (void)hostEnd->SetReadDeadline(RealClock().Now() + 100ms);
      auto m = screen::ReadMsg(*hostEnd);
      if (m && m->type == type) return *m;
    }
    return std::nullopt;
  };

  TestHost host({"--screen-viewer=" + QString::fromStdString(viewer->URL())});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host.window()));
  auto* page = host.find<ScreenPage>("ScreenPage");
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(readUntil(19)) << "the page's capabilities";
  // The page's toolbar, as the workbench's strip holds it.
  QWidget* bar = page->toolbar(false, &host.window());
  bar->show();
  QAbstractButton* button = nullptr;
  for (auto* b : bar->findChildren<QAbstractButton*>()) {
    if (b->property("control").toString() == "printer") button = b;
  }
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(s(button->toolTip()), "Проброс принтера выключен");
  button->click();

  auto request = readUntil(screen::MsgPrintRedirect);
  ASSERT_TRUE(request);
  auto printers = screen::DecodePrintRedirect(request->payload);
  ASSERT_TRUE(printers) << printers.error().Message();
  EXPECT_TRUE(printers->On);
  EXPECT_EQ(printers->Printers,
            (std::vector<screen::RedirectPrinter>{{"Кухня", false}, {"Офис", true}}));
  ASSERT_FALSE(screen::WriteMsg(*hostEnd, screen::MsgPrintStatus,
                                screen::EncodePrintStatus(true, true, "")));
  ASSERT_TRUE(waitFor([&] { return page->printers().isOwner(); }, 10000));
  EXPECT_EQ(s(page->barText()), "Проброс принтера включён");

  // The host's job: two pages on "Офис", two copies, each page in chunks.
  const Bytes red = noisePage(640, 480, QColor(255, 0, 0));
  const Bytes blue = noisePage(480, 640, QColor(0, 0, 255));
  ASSERT_GT(red.size(), std::size_t(screen::PrintPageChunk));
  screen::PrintWriteFunc write = [&](std::uint8_t type, ByteView p) {
    return screen::WriteMsg(*hostEnd, type, p);
  };
  screen::sendPrintPage(write, 5, 2, 2, "Офис", blue, 2);
  screen::sendPrintPage(write, 5, 1, 2, "Офис", red, 2);
  std::vector<platform::PrintedDocument> docs;
  ASSERT_TRUE(waitFor(
      [&] {
        docs = spooler.PrintedDocuments();
        return !docs.empty();
      },
      30000));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].printer, "Офис");
  EXPECT_EQ(docs[0].name, "QEL");
  ASSERT_EQ(docs[0].pages.size(), 4u);
  // In page order, copies times.
  const char* centres[] = {"ff0000", "0000ff", "ff0000", "0000ff"};
  for (std::size_t i = 0; i < 4; i++) {
    ASSERT_EQ(docs[0].pages[i].draws.size(), 1u) << i;
    const std::string c = docs[0].pages[i].draws[0].centre;
    // JPEG moves colours a little: the strong channel is the expected one.
    const int r = std::stoi(c.substr(0, 2), nullptr, 16),
              b = std::stoi(c.substr(4, 2), nullptr, 16);
    EXPECT_EQ(r > b, std::string(centres[i]) == "ff0000") << i << " " << c;
  }
  EXPECT_EQ(page->printers().jobsCollected(), 0);
}

}  // namespace
}  // namespace qel::app
