#include "screen/print/exchange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "base/textwriter.h"
#include "platform/sim/spooler.h"
#include "screen/print/print_testutil.h"

namespace qel::screen {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string sfx(std::string s) {
  return s + std::string(kRedirectSuffix);
}

TEST(PrintRecords, KeysAsWritten) {
  EXPECT_EQ(encodePrintCmd({7, "on", {{"A", true}}, 3}),
            R"({"id":7,"op":"on","printers":[{"Name":"A","Default":true}],"session":3})");
  EXPECT_EQ(encodePrintCmd({8, "off", {}, 3}),
            R"({"id":8,"op":"off","printers":null,"session":3})");
  EXPECT_EQ(encodePrintCmdResult({7, true, ""}), R"({"id":7,"ok":true,"error":""})");
  auto c = decodePrintCmd(R"({"id":7,"op":"on","printers":[{"Name":"A","Default":true}],"x":1})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (printCmd{7, "on", {{"A", true}}, 0}));
  EXPECT_FALSE(decodePrintCmd("{"));
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    PrintServiceOptions o;
    o.root = dir.path() / "print";
    o.spooler = &spooler;
    o.log = Logger(logs);
    o.sessions = [this] { return accounts; };
    o.service_user = ::getuid();
    svc = std::make_unique<PrintService>(o);
    ASSERT_FALSE(svc->StartPrintService());
    pipe.root = o.root;
    pipe.session = 1;
    pipe.clock = &clock;
  }
  fs::path sessionDir(int s = 1) { return pipe.root / ("s" + std::to_string(s)); }

  // Runs the requester while the service polls and the clock moves, as both sides would.
  Error Call(std::string op, std::vector<RedirectPrinter> printers, bool serve = true) {
    auto f = std::async(std::launch::async,
                        [&] { return printPipeCall(Context(), pipe, op, printers); });
    for (int i = 0; i < 400; ++i) {
      if (f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
      if (serve) svc->PollPrintRequest();
      if (clock.WaitForTimers(1, std::chrono::milliseconds(200))) clock.Advance(pipe.poll);
    }
    return f.get();
  }

  TempDir dir;
  platform::SpoolFolderSpooler spooler{dir.path() / "spool"};
  std::shared_ptr<TextWriter> logs = std::make_shared<TextWriter>();
  std::vector<platform::SessionAccount> accounts = {{1, ::getuid()}};
  std::unique_ptr<PrintService> svc;
  FakeClock clock;
  PrintPipeOptions pipe;
};

TEST_F(Exchange, RequestIsCarriedOutAndAnswered) {
  svc->PollPrintRequest();
  struct stat st {};
  ASSERT_EQ(::stat(sessionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());

  Error err = Call("on", {{"A", false}, {"B", true}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*spooler.LocalPrinters(), (std::vector<std::string>{sfx("A"), sfx("B")}));
  EXPECT_EQ(spooler.Printer(sfx("A"))->port,
            (pipe.root / "s1-ports" / "A (этот компьютер).xps").string());
  EXPECT_FALSE(fs::exists(sessionDir() / "request.json"));
  EXPECT_NE(logs->Text().find("print redirect"), std::string::npos);

  err = Call("off", {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(spooler.LocalPrinters()->empty());

  err = Call("reboot", {});
  EXPECT_EQ(err.Message(), "неизвестная команда");
}

TEST_F(Exchange, FailuresReachTheRequester) {
  svc->PollPrintRequest();
  EXPECT_EQ(Call("on", {{" ", false}}).Message(), "нет принтеров для проброса");
  // No answer within the wait.
  EXPECT_EQ(Call("on", {{"A", false}}, false).Message(), "служба печати не ответила");
  // An answer of failure without text; an answer to another id is passed over.
  fs::remove(sessionDir() / "request.json");
  auto [cctx, cancel] = WithCancel(Context());
  auto f = std::async(std::launch::async, [&, c = cctx] {
    return printPipeCall(c, pipe, "on", {{"A", false}});
  });
  struct stop {
    CancelFunc& c;
    ~stop() { c(); }
  } guard{cancel};
  for (int i = 0; i < 400 && !fs::exists(sessionDir() / "request.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto req = decodePrintCmd(readFile(sessionDir() / "request.json"));
  ASSERT_TRUE(req);
  writeFile(sessionDir() / "response.json", encodePrintCmdResult({req->id + 1, true, ""}));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(pipe.poll);
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  writeFile(sessionDir() / "response.json", encodePrintCmdResult({req->id, false, ""}));
  clock.Advance(pipe.poll);
  EXPECT_EQ(f.get().Message(), "не удалось добавить принтер на удалённом ПК");
}

TEST_F(Exchange, WithoutTheSessionFolderNobodyAnswers) {
  EXPECT_EQ(printPipeCall(Context(), pipe, "on", {{"A", false}}).Message(),
            "служба печати не ответила");
}

TEST_F(Exchange, RepeatedAndZeroIdsStayUnanswered) {
  svc->PollPrintRequest();
  ASSERT_FALSE(Call("on", {{"A", false}}));
  auto last = decodePrintCmdResult(readFile(sessionDir() / "response.json"));
  ASSERT_TRUE(last);
  // No id, then the id of the request just handled.
  for (int id : {0, last->id}) {
    auto cmd = printCmd{id, "off", {}, 1};
    fs::remove(sessionDir() / "response.json");
    writeFile(sessionDir() / "request.json", encodePrintCmd(cmd));
    svc->PollPrintRequest();
    EXPECT_TRUE(fs::exists(sessionDir() / "request.json"));
    EXPECT_FALSE(fs::exists(sessionDir() / "response.json"));
    EXPECT_EQ(spooler.LocalPrinters()->size(), 1u);
  }
}

TEST_F(Exchange, HostileRequestsAreRefused) {
  accounts.push_back({2, ::getuid()});
  svc->PollPrintRequest();
  struct Case {
    std::string what;
    std::function<void()> plant;
  } cases[] = {
      {"another user's file",
       [&] {
         writeFile(sessionDir() / "request.json", encodePrintCmd({11, "on", {{"A", false}}, 1}));
         ASSERT_EQ(::chown((sessionDir() / "request.json").c_str(), 54321, 54321), 0);
       }},
      {"a request naming another session",
       [&] {
         writeFile(sessionDir() / "request.json", encodePrintCmd({12, "on", {{"A", false}}, 2}));
       }},
      {"a link to a request elsewhere",
       [&] {
         writeFile(dir.path() / "elsewhere.json", encodePrintCmd({13, "on", {{"A", false}}, 1}));
         fs::create_symlink(dir.path() / "elsewhere.json", sessionDir() / "request.json");
       }},
      {"a second name of a request elsewhere",
       [&] {
         writeFile(dir.path() / "other.json", encodePrintCmd({14, "on", {{"A", false}}, 1}));
         fs::create_hard_link(dir.path() / "other.json", sessionDir() / "request.json");
       }},
  };
  for (const auto& c : cases) {
    fs::remove(sessionDir() / "request.json");
    c.plant();
    svc->PollPrintRequest();
    EXPECT_TRUE(spooler.LocalPrinters()->empty()) << c.what;
    EXPECT_FALSE(fs::exists(sessionDir() / "response.json")) << c.what;
  }
  EXPECT_NE(logs->Text().find("print request refused"), std::string::npos);

  // A link planted as the answer is replaced, not written through.
  fs::remove(sessionDir() / "request.json");
  writeFile(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", sessionDir() / "response.json.tmp");
  ASSERT_FALSE(Call("on", {{"A", false}}));
  EXPECT_EQ(readFile(dir.path() / "victim"), "keep");
}

TEST_F(Exchange, PrintFolderOfAnotherOwnerIsNotServed) {
  ASSERT_EQ(::chown(pipe.root.c_str(), 54321, 54321), 0);
  svc->PollPrintRequest();
  EXPECT_FALSE(fs::exists(sessionDir()));
  EXPECT_TRUE(svc->StartPrintService());
}

TEST_F(Exchange, SessionFolderIsGivenToItsUser) {
  accounts = {{1, 4321}};
  svc->PollPrintRequest();
  struct stat st {};
  ASSERT_EQ(::stat(sessionDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((pipe.root / "s1-ports").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A request of that user is carried out; queues admit only that user.
  writeFile(sessionDir() / "request.json", encodePrintCmd({21, "on", {{"A", false}}, 1}));
  ASSERT_EQ(::chown((sessionDir() / "request.json").c_str(), 4321, 4321), 0);
  svc->PollPrintRequest();
  ASSERT_EQ(spooler.LocalPrinters()->size(), 1u);
  EXPECT_EQ(spooler.Printer(sfx("A"))->print_user, std::optional<platform::UserID>(4321));
}

TEST_F(Exchange, ServiceLoopPollsUntilItsContextEnds) {
  auto [sctx, stop] = WithCancel(Context());
  std::thread loop([&, c = sctx] { RunPrintService(c, *svc, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_TRUE(fs::is_directory(sessionDir()));
  writeFile(sessionDir() / "request.json", encodePrintCmd({31, "on", {{"A", false}}, 1}));
  clock.Advance(std::chrono::milliseconds(200));
  for (int i = 0; i < 200 && !fs::exists(sessionDir() / "response.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(decodePrintCmdResult(readFile(sessionDir() / "response.json")),
            (printCmdResult{31, true, ""}));
  stop();
  loop.join();
}

TEST_F(Exchange, StartRemovesEveryRedirectQueue) {
  svc->PollPrintRequest();
  ASSERT_FALSE(Call("on", {{"A", false}}));
  ASSERT_FALSE(svc->StartPrintService());
  EXPECT_TRUE(spooler.LocalPrinters()->empty());
}

}  // namespace
}  // namespace qel::screen
