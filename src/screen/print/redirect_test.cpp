#include "screen/print/redirect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "base/textwriter.h"
#include "platform/sim/spooler.h"
#include "screen/print/print_testutil.h"
#include "screen/protocol/types.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string sfx(std::string s) {
  return s + std::string(kRedirectSuffix);
}

class Leases : public ::testing::Test {
 protected:
  void SetUp() override {
    PrintServiceOptions so;
    so.root = dir.path() / "print";
    so.spooler = &spooler;
    so.log = Logger(logs);
    so.sessions = [] { return std::vector<platform::SessionAccount>{{1, ::getuid()}}; };
    svc = std::make_unique<PrintService>(so);
    ASSERT_FALSE(svc->StartPrintService());
    svc->PollPrintRequest();

    PrintHostOptions o;
    o.root = so.root;
    o.session = 1;
    o.spooler = &spooler;
    o.clock = &clock;
    o.log = Logger(logs);
    o.start_watcher = false;
    o.as_user = [this](const std::function<Error()>& fn) {
      ++asUserCalls;
      return fn();
    };
    host = std::make_unique<PrintHost>(o);

    ASSERT_EQ(spooler.AddPort("/x/office.xps"), 0u);
    ASSERT_EQ(spooler.AddPrinter(
                  {"Office", "/x/office.xps", std::string(platform::kCompatPrinterDriver)}),
              0u);
    spooler.SetDefaultPrinter("Office");
  }

  // Runs fn while the service answers and the test clock moves.
  template <class Fn>
  auto Served(Fn fn) {
    auto f = std::async(std::launch::async, fn);
    for (int i = 0; i < 400; ++i) {
      if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      svc->PollPrintRequest();
      if (clock.WaitForTimers(1, std::chrono::milliseconds(100))) clock.Advance(150ms);
    }
    return f.get();
  }
  Result<std::unique_ptr<PrintLease>> Acquire(std::vector<RedirectPrinter> printers, int viewer) {
    return Served([&] {
      return host->AcquirePrinterRedirect(Context(), printers,
                                          [this, viewer](std::uint8_t t, ByteView) {
                                            std::lock_guard lk(mu);
                                            writes.push_back({viewer, t});
                                            return Error();
                                          });
    });
  }

  TempDir dir;
  platform::SpoolFolderSpooler spooler{dir.path() / "spool"};
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  std::unique_ptr<PrintService> svc;
  FakeClock clock;
  std::unique_ptr<PrintHost> host;
  int asUserCalls = 0;
  std::mutex mu;
  std::vector<std::pair<int, std::uint8_t>> writes;
};

TEST_F(Leases, QueuesAndDefaultPrinterLastWhileAnyLeaseLasts) {
  auto a = Acquire({{"A", false}, {"B", true}}, 1);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*spooler.LocalPrinters(), (std::vector<std::string>{"Office", sfx("A"), sfx("B")}));
  EXPECT_EQ(spooler.DefaultPrinter(), sfx("B"));
  EXPECT_EQ(asUserCalls, 1);

  // A second lease takes no list of its own, but receives the jobs as well.
  auto b = host->AcquirePrinterRedirect(Context(), {{"C", true}}, [this](std::uint8_t t, ByteView) {
    std::lock_guard lk(mu);
    writes.push_back({2, t});
    return Error();
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(spooler.LocalPrinters()->size(), 3u);
  EXPECT_EQ(host->leases(), 2u);
  host->fanoutPrint([](const PrintWriteFunc& w) { (void)w(MsgPrintStatus, {}); });
  EXPECT_EQ(writes.size(), 2u);

  (*a)->Release();
  (*a)->Release();
  EXPECT_EQ(spooler.LocalPrinters()->size(), 3u);
  writes.clear();
  host->fanoutPrint([](const PrintWriteFunc& w) { (void)w(MsgPrintStatus, {}); });
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].first, 2);

  // The last one: the service removes the queues, the previous default comes back.
  Served([&] {
    (*b)->Release();
    return 0;
  });
  EXPECT_EQ(*spooler.LocalPrinters(), std::vector<std::string>{"Office"});
  EXPECT_EQ(spooler.DefaultPrinter(), "Office");
  EXPECT_EQ(host->leases(), 0u);
  writes.clear();
  host->fanoutPrint([](const PrintWriteFunc& w) { (void)w(MsgPrintStatus, {}); });
  EXPECT_TRUE(writes.empty());
}

TEST_F(Leases, RedirectQueueAsPreviousDefaultIsNotRestored) {
  spooler.SetDefaultPrinter("Office");
  {
    auto a = Acquire({{"A", false}}, 1);
    ASSERT_TRUE(a);
    Served([&] {
      a->reset();
      return 0;
    });
  }
  // Made default by hand while no redirection runs, then redirection again.
  ASSERT_EQ(spooler.AddPort("/x/stale.xps"), 0u);
  ASSERT_EQ(
      spooler.AddPrinter({sfx("Z"), "/x/stale.xps", std::string(platform::kCompatPrinterDriver)}),
      0u);
  spooler.SetDefaultPrinter(sfx("Z"));
  int before = asUserCalls;
  auto a = Acquire({{"A", false}}, 1);
  ASSERT_TRUE(a);
  Served([&] {
    a->reset();
    return 0;
  });
  // Swapped once, nothing restored.
  EXPECT_EQ(asUserCalls, before + 1);
  EXPECT_EQ(spooler.DefaultPrinter(), "");
}

TEST_F(Leases, FailedRequestGivesNoLease) {
  auto a = Acquire({{"  ", false}}, 1);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "нет принтеров для проброса");
  EXPECT_EQ(host->leases(), 0u);
  EXPECT_EQ(spooler.DefaultPrinter(), "Office");
}

}  // namespace
}  // namespace qel::screen
