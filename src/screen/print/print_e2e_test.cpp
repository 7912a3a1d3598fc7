// The whole road of a print job on one machine: the service makes the queues on request, the
// spooler writes a real XPS document into a queue's port, xpstojpeg renders its pages and the
// viewer receives them in chunks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/textwriter.h"
#include "platform/sim/spooler.h"
#include "screen/print/exchange.h"
#include "screen/print/print_testutil.h"
#include "screen/print/redirect.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

std::string sfx(std::string s) {
  return s + std::string(kRedirectSuffix);
}

// Width and height from a JPEG's frame header; {0, 0} when it has none.
std::pair<int, int> jpegSize(const std::string& j) {
  if (j.size() < 4 || static_cast<unsigned char>(j[0]) != 0xFF ||
      static_cast<unsigned char>(j[1]) != 0xD8) {
    return {0, 0};
  }
  std::size_t i = 2;
  while (i + 9 < j.size()) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    auto marker = static_cast<unsigned char>(j[i + 1]);
    std::size_t len =
        (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      int h = (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      int w = (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      return {w, h};
    }
    i += 2 + len;
  }
  return {0, 0};
}

struct viewerInbox {
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, Bytes>> msgs;
  PrintWriteFunc writer() {
    return [this](std::uint8_t t, ByteView p) {
      std::lock_guard lk(mu);
      msgs.push_back({t, Bytes(p.begin(), p.end())});
      return Error();
    };
  }
  // Waits (bounded) until pred holds over the messages.
  template <class Pred>
  bool WaitUntil(Pred pred) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lk(mu);
        if (pred(msgs)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
};

TEST(PrintRoad, RealDocumentReachesTheViewerAsPages) {
  TempDir dir;
  fs::path root = dir.path() / "print";
  platform::SpoolFolderSpooler spooler(dir.path() / "spool");
  auto logs = std::make_shared<TextWriter>();

  PrintServiceOptions so;
  so.root = root;
  so.spooler = &spooler;
  so.log = Logger(logs);
  so.sessions = [] { return std::vector<platform::SessionAccount>{{1, ::getuid()}}; };
  PrintService svc(so);
  ASSERT_FALSE(svc.StartPrintService());
  auto [sctx, stop] = WithCancel(Context());
  std::thread service([&, c = sctx] { RunPrintService(c, svc, RealClock(), 20ms); });
  struct joiner {
    CancelFunc& stop;
    std::thread& t;
    ~joiner() {
      stop();
      t.join();
    }
  } j{stop, service};

  ASSERT_EQ(spooler.AddPort("/x/office.xps"), 0u);
  ASSERT_EQ(
      spooler.AddPrinter({"Office", "/x/office.xps", std::string(platform::kCompatPrinterDriver)}),
      0u);
  spooler.SetDefaultPrinter("Office");

  PrintHostOptions o;
  o.root = root;
  o.session = 1;
  o.spooler = &spooler;
  o.log = Logger(logs);
  o.response_poll = 20ms;
  o.watch_every = 50ms;
  auto host = std::make_unique<PrintHost>(o);
  viewerInbox inbox;
  for (int i = 0; i < 100 && !fs::exists(root / "s1"); ++i) std::this_thread::sleep_for(10ms);
  auto lease = host->AcquirePrinterRedirect(Context(), {{"Floor: 2", true}}, inbox.writer());
  ASSERT_TRUE(lease) << lease.error().Message();
  const std::string queue = sfx("Floor: 2");
  EXPECT_EQ(spooler.DefaultPrinter(), queue);
  // Only the session's user may print there.
  EXPECT_TRUE(spooler.PrintDocument(queue, "x", ::getuid() + 1));

  std::string xps =
      readFile(fs::path(QEL_TEST_SOURCE_DIR) / "src/screen/print/testdata/two-pages.xps");
  ASSERT_GT(xps.size(), 1000u);
  ASSERT_FALSE(spooler.PrintDocument(queue, "\x1b%-12345X@PJL\r\n" + xps, ::getuid()));
  fs::path port = spooler.Printer(queue)->port;
  fs::last_write_time(port, fs::file_time_type::clock::now() - std::chrono::seconds(2));

  // Two whole pages, each ending with its copies.
  auto pagesDone = [](const auto& msgs) {
    int ends = 0;
    for (const auto& [t, p] : msgs) {
      if (t != MsgPrintPage) continue;
      auto c = DecodePrintPage(p);
      if (c && c->Offset + c->Chunk.size() == c->Total) ++ends;
    }
    return ends == 2;
  };
  ASSERT_TRUE(inbox.WaitUntil(pagesDone)) << logs->Text();
  std::map<int, std::string> pictures;
  std::uint32_t job = 0;
  for (const auto& [t, p] : inbox.msgs) {
    auto c = DecodePrintPage(p);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Printer, "Floor_ 2");
    EXPECT_EQ(c->Pages, 2);
    EXPECT_EQ(c->Copies, 3);
    if (job == 0) job = c->Job;
    EXPECT_EQ(c->Job, job);
    pictures[c->Page].append(AsString(c->Chunk));
  }
  ASSERT_EQ(pictures.size(), 2u);
  for (const auto& [page, jpeg] : pictures) {
    EXPECT_EQ(jpegSize(jpeg), (std::pair<int, int>{300, 150})) << page;
  }
  EXPECT_EQ(readFile(root / "s1" / "last-ok.txt"), "pages=2 copies=3");
  // Nothing of the job is left in the session's folder.
  for (const auto& e : fs::directory_iterator(root / "s1")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("xps")) << e.path();
  }

  // A document the renderer cannot read comes back as a reason.
  inbox.msgs.clear();
  ASSERT_FALSE(spooler.PrintDocument(queue, "PK\x03\x04" + std::string(200, 'g'), ::getuid()));
  fs::last_write_time(port, fs::file_time_type::clock::now() - std::chrono::seconds(2));
  ASSERT_TRUE(inbox.WaitUntil([](const auto& msgs) { return !msgs.empty(); }));
  ASSERT_EQ(inbox.msgs[0].first, MsgPrintStatus);
  std::string text(AsString(ByteView(inbox.msgs[0].second).subspan(4)));
  EXPECT_TRUE(text.starts_with("не удалось подготовить документ к печати: ")) << text;

  // The last lease: queues gone, the user's printer back.
  (*lease)->Release();
  EXPECT_EQ(*spooler.LocalPrinters(), std::vector<std::string>{"Office"});
  EXPECT_EQ(spooler.DefaultPrinter(), "Office");
}

}  // namespace
}  // namespace qel::screen
