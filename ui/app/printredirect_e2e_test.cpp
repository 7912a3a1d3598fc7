// Remote printing on the operator's printer: the support window's printer switch sends the
// operator's printers (listed by the real engine from the simulated spooler) through the real
// local viewer to the host, and a two-page job the host sends in chunks is printed by the engine
// on the chosen printer. On the whole road, a real console agent (with the agent's service on the
// same computer) serves the screen session, and an XPS document printed on its redirect queue
// comes out of the operator's printer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/app_testutil.h"
#include "app/e2e_testutil.h"
#include "app/engineclient.h"
#include "app/printredirect.h"
#include "app/screenpage.h"
#include "base/clock.h"
#include "base/fileutil.h"
#include "base/pipe.h"
#include "fixtures/consoleagent.h"
#include "fixtures/environment.h"
#include "platform/knownfolders.h"
#include "platform/printing.h"
#include "platform/process.h"
#include "platform/programfiles.h"
#include "platform/sim/spooler.h"
#include "platform/tcptable.h"
#include "platform/x11/xvfb_testutil.h"
#include "screen/print/jobs.h"
#include "screen/print/queues.h"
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
using testutil::saveScreenshot;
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
    (void)hostEnd->Close();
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

// The whole road: a remote computer (its own platform root and spooler, with the remote user's
// printer "Лазерный" as default) whose agent's service makes the queues the screen sessions ask
// for, a real console agent on its display, and the operator's side (the engine of the user's
// program folder with two printers, a screen page of a session opened through it) whose printer
// switch is on.
class RedirectRoad {
 public:
  // Opens the road up to the switched-on redirection; a test stops on a fatal failure in it.
  void open() {
    namespace fs = std::filesystem;
    operatorRoot_.emplace();
    operatorSpooler_.emplace(platform::PlatformRoot() / "spool");
    for (std::string name : {"Кухня", "Офис"}) {
      auto port = operatorRoot_->path() / (name + ".prn");
      ASSERT_EQ(operatorSpooler_->AddPort(port.string()), 0u);
      ASSERT_EQ(operatorSpooler_->AddPrinter(
                    {name, port.string(), std::string(platform::kCompatPrinterDriver)}),
                0u);
    }
    operatorSpooler_->SetDefaultPrinter("Офис");
    hostSpooler_.emplace(hostRoot_.path() / "spool");
    const fs::path laserPort = hostRoot_.path() / "laser.prn";
    ASSERT_EQ(hostSpooler_->AddPort(laserPort.string()), 0u);
    ASSERT_EQ(hostSpooler_->AddPrinter(
                  {"Лазерный", laserPort.string(), std::string(platform::kCompatPrinterDriver)}),
              0u);
    hostSpooler_->SetDefaultPrinter("Лазерный");

    platform::ProcessOptions so;
    so.program = QEL_AGENT2_EXE;
    so.args = {"-service"};
    so.env = {{"QEL_PLATFORM_ROOT", hostRoot_.path().string()}};
    so.end_with_owner = true;
    so.std_out = platform::Stdio::Null();
    auto service = platform::StartProcess(so);
    ASSERT_TRUE(service) << service.error().Message();
    service_ = std::move(*service);
    const fs::path printRoot = hostRoot_.path() / "ProgramData" / "QELGateway" / "print";
    ASSERT_TRUE(
        waitFor([&] { return fs::exists(printRoot / screen::sessionPrintFolder(1)); }, 20000))
        << "the service never prepared the session's print folder";

    auto remote = platform::x11::Xvfb::Start(640, 480);
    ASSERT_TRUE(remote) << remote.error().Message();
    remote_ = std::move(*remote);
    cs_ = testutil::operatorServer();
    ASSERT_TRUE(cs_);
    auto dev = cs_->CreateDevice({"", "", "PC-1"});
    ASSERT_TRUE(dev);
    auto agent = fixtures::StartConsoleAgent(QEL_AGENT2_EXE, hostRoot_, cs_->HTTPURL(), dev->token,
                                             remote_->display());
    ASSERT_TRUE(agent) << agent.error().Message();
    agent_ = std::move(*agent);
    ASSERT_TRUE(cs_->WaitAgentConnected(dev->id, 15s));

    // The engine of the program folder a user gets, beside the runner.
    engine_.emplace(fs::path(QEL_UI_EXE).parent_path() /
                    platform::ProgramFile(platform::kEngineProgram));
    ASSERT_TRUE(engine_->WaitUp());
    at_.emplace(engine_->base());
    ASSERT_TRUE(testutil::signInOperator(*cs_));
    std::optional<EngineReply> opened;
    postJson(nullptr, "/v1/screen",
             {{"device_id", QString::fromStdString(dev->id)}, {"name", "PC-1"}},
             [&](const EngineReply& r) { opened = r; });
    ASSERT_TRUE(waitFor([&] { return opened.has_value(); }, 30000));
    ASSERT_FALSE(opened->failed) << s(opened->error);
    sessionId_ = s(opened->object.value("session_id").toString());

    ScreenPageParams params;
    params.title = "PC-1";
    params.viewerUrl = opened->object.value("viewer_ws").toString();
    page_ = std::make_unique<ScreenPage>(std::move(params));
    page_->resize(1000, 500);
    page_->show();
    ASSERT_TRUE(waitFor([&] { return !page_->statusText().contains("Подключение"); }, 30000))
        << s(page_->statusText());
    QAbstractButton* button = printerSwitch();
    ASSERT_NE(button, nullptr);
    button->click();
    ASSERT_TRUE(waitFor([&] { return page_->printers().isOwner(); }, 40000)) << s(page_->barText());
    EXPECT_EQ(s(page_->barText()), "Проброс принтера включён");
  }
  ~RedirectRoad() {
    if (::testing::Test::HasFailure()) {
      std::ifstream broker(hostRoot_.path() / "ProgramData" / "QELGateway2" / "agent-broker.log");
      std::cerr << "agent.log:\n"
                << fixtures::ConsoleAgentLog(hostRoot_) << "\nagent-broker.log:\n"
                << std::string(std::istreambuf_iterator<char>(broker), {}) << "\n";
    }
    if (page_) page_->shutdown(true);
    page_.reset();
    for (auto* p : {agent_.get(), service_.get()}) {
      if (!p) continue;
      (void)p->Kill();
      (void)p->WaitFor(10s);
    }
  }

  // The printer switch of the page's toolbar, as the workbench's strip holds it.
  QAbstractButton* printerSwitch() {
    QWidget* bar = page_->toolbar(false, page_.get());
    bar->show();
    for (auto* b : bar->findChildren<QAbstractButton*>()) {
      if (b->property("control").toString() == "printer") return b;
    }
    return nullptr;
  }
  // The remote user's printers are his own alone again, his own the default.
  bool redirectedGone() {
    auto names = hostSpooler_->LocalPrinters();
    return names && *names == std::vector<std::string>{"Лазерный"} &&
           hostSpooler_->DefaultPrinter() == "Лазерный";
  }

  platform::SpoolFolderSpooler& hostSpooler() { return *hostSpooler_; }
  platform::SpoolFolderSpooler& operatorSpooler() { return *operatorSpooler_; }
  ScreenPage& page() { return *page_; }
  // Closes the page as the workbench closes a tab whose session another view keeps.
  void closePage() {
    page_->shutdown(false);
    page_.reset();
  }
  controlserver::ControlServer& server() { return *cs_; }
  const std::string& sessionId() const { return sessionId_; }

 private:
  // The remote computer's platform root, then the operator's (in force for the engine).
  fixtures::TempRoot hostRoot_;
  std::optional<fixtures::TempRoot> operatorRoot_;
  std::optional<platform::SpoolFolderSpooler> operatorSpooler_, hostSpooler_;
  std::unique_ptr<platform::Process> service_, agent_;
  std::unique_ptr<platform::x11::Xvfb> remote_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::optional<EngineProcess> engine_;
  std::optional<EngineAt> at_;
  std::unique_ptr<ScreenPage> page_;
  std::string sessionId_;
};

// The remote user prints a two-page XPS document on the redirect queue; the agent renders its
// pages and the engine prints them on the operator's printer of the same name.
TEST(PrintRedirectE2E, AnXpsPrintedOnTheConsoleAgentsQueueComesOutOfTheOperatorsPrinter) {
  namespace fs = std::filesystem;
  RedirectRoad road;
  road.open();
  if (::testing::Test::HasFatalFailure()) return;
  platform::SpoolFolderSpooler& hostSpooler = road.hostSpooler();
  ScreenPage& page = road.page();

  // The operator's printers became the remote user's queues, the default one his default.
  const std::string office = "Офис" + std::string(screen::kRedirectSuffix);
  EXPECT_EQ(*hostSpooler.LocalPrinters(),
            (std::vector<std::string>{"Лазерный", "Кухня" + std::string(screen::kRedirectSuffix),
                                      office}));
  EXPECT_EQ(hostSpooler.DefaultPrinter(), office);

  // The remote user prints the document on that queue; the spooler writes it into its port.
  auto xps =
      ReadFileLimited(fs::path(QEL_TEST_SOURCE_DIR) / "src/screen/print/testdata/two-pages.xps",
                      std::size_t(1) << 20);
  ASSERT_TRUE(xps) << xps.error().Message();
  ASSERT_FALSE(
      hostSpooler.PrintDocument(office, "\x1b%-12345X@PJL\r\n" + *xps, platform::CurrentUserID()));
  const fs::path port = hostSpooler.Printer(office)->port;
  // The job is taken once its port file has been still for a while.
  fs::last_write_time(port, fs::file_time_type::clock::now() - 2s);

  std::vector<platform::PrintedDocument> docs;
  ASSERT_TRUE(waitFor(
      [&] {
        docs = road.operatorSpooler().PrintedDocuments();
        return !docs.empty();
      },
      60000));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].printer, "Офис");
  EXPECT_EQ(docs[0].name, "QEL");
  // Its two pages (a red and a blue box), times the three copies of its print ticket.
  ASSERT_EQ(docs[0].pages.size(), 6u);
  for (std::size_t i = 0; i < docs[0].pages.size(); i++) {
    ASSERT_EQ(docs[0].pages[i].draws.size(), 1u) << i;
    const std::string c = docs[0].pages[i].draws[0].centre;
    const int r = std::stoi(c.substr(0, 2), nullptr, 16),
              b = std::stoi(c.substr(4, 2), nullptr, 16);
    EXPECT_EQ(r > b, i % 2 == 0) << i << " " << c;
  }
  EXPECT_EQ(page.printers().jobsCollected(), 0);
  saveScreenshot(page, "print-redirect-console-agent");

  // Off: the queues go and the remote user's printer is the default again.
  QAbstractButton* button = road.printerSwitch();
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_TRUE(waitFor([&] { return road.redirectedGone(); }, 30000));
}

// The last page of a session closes while redirection is on and the session stays open: its
// switch-off reaches the host before the page's socket ends, so the queues go at once rather than
// with the end of the stream.
TEST(PrintRedirectE2E, TheLastClosingPageTakesTheQueuesAwayWhileTheSessionStays) {
  RedirectRoad road;
  road.open();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(road.hostSpooler().LocalPrinters()->size(), 3u);
  road.closePage();
  EXPECT_TRUE(waitFor([&] { return road.redirectedGone(); }, 20000))
      << ::testing::PrintToString(*road.hostSpooler().LocalPrinters());
  // The stream still runs: the session is open and the host is still on the relay.
  auto session = road.server().GetSession(road.sessionId());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "open");
  EXPECT_TRUE(road.server().Relay(road.sessionId()).host);
}

}  // namespace
}  // namespace qel::app
