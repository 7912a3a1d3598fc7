#include "app/printredirect.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTest>

#include "app/app_testutil.h"
#include "app/screenpage.h"
#include "app/toolbar.h"
#include "app/viewer_testutil.h"
#include "screen/protocol/layouts.h"
#include "screen/protocol/types.h"
#include "screen/protocol/wire.h"

namespace qel::app {
namespace {

using testutil::Answer;
using testutil::EngineAt;
using testutil::FakeEngine;
using testutil::s;
using testutil::waitFor;

screen::PrintRedirect decode(const QByteArray& payload) {
  auto r = screen::DecodePrintRedirect(
      ByteView(reinterpret_cast<const std::uint8_t*>(payload.constData()), payload.size()));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : screen::PrintRedirect{};
}

TEST(PrintRedirectPayload, SendsUpToSixteenPrintersWithNamesOfOneTo120Bytes) {
  QJsonArray many;
  many.append("not an object");
  many.append(QJsonObject{{"name", QString(121, 'x')}});
  many.append(QJsonObject{{"name", ""}});
  many.append(QJsonObject{{"default", true}});
  // 60 two-byte letters: 120 bytes.
  many.append(QJsonObject{{"name", QString(60, QChar(0x0416))}, {"default", true}});
  for (int i = 1; i <= 16; ++i) many.append(QJsonObject{{"name", "P" + QString::number(i)}});
  screen::PrintRedirect r = decode(printRedirectPayload(true, many));
  EXPECT_TRUE(r.On);
  ASSERT_EQ(r.Printers.size(), 16u);
  EXPECT_EQ(r.Printers[0].Name.size(), 120u);
  EXPECT_TRUE(r.Printers[0].Default);
  EXPECT_EQ(r.Printers[1].Name, "P1");
  EXPECT_FALSE(r.Printers[1].Default);
  EXPECT_EQ(r.Printers[15].Name, "P15");
  // Off carries no printers whatever the list.
  QByteArray off = printRedirectPayload(false, many);
  EXPECT_EQ(off, QByteArray("\x00\x00\x00", 3));
}

TEST(PrintIn, CollectsChunksAndPrintsPagesInOrder) {
  PrintIn job("Офис", 2);
  job.add(2, 0, 3, "xyz");
  EXPECT_FALSE(job.complete());
  job.add(1, 2, 4, "cd");
  job.add(1, 2, 4, "cd");  // the same chunk again replaces it
  EXPECT_FALSE(job.complete());
  EXPECT_EQ(job.storedBytes(), 5);
  job.add(1, 0, 4, "ab");
  ASSERT_TRUE(job.complete());
  EXPECT_EQ(job.pages(), (QList<QByteArray>{"abcd", "xyz"}));
  PrintIn none("x", 0);
  EXPECT_FALSE(none.complete());
}

// The module as a screen page runs it, against the fake engine and a timer the test fires.
class PrintRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.on("GET /v1/printers",
               {200, R"({"printers":[{"name":"Офис","default":true},{"name":"Склад"}]})"});
    engine_.on("POST /v1/print", {200, R"({"ok":true})"});
  }
  std::unique_ptr<PrintRedirect> make() {
    PrintRedirect::Page hooks{[this](std::uint8_t type, const QByteArray& p) {
                                sent_.append({type, p});
                              },
                              [this](const QString& t) { notices_.append(t); },
                              [this] { ++repaints_; }};
    return std::make_unique<PrintRedirect>(
        nullptr, hooks, [this](std::chrono::milliseconds wait, std::function<void()> fire) {
          timers_.append({wait, std::move(fire)});
          const int n = static_cast<int>(timers_.size()) - 1;
          return std::function<void()>([this, n] { timers_[n].second = {}; });
        });
  }
  // Switches on and answers as the host does.
  void switchOn(PrintRedirect& p) {
    const auto before = sent_.size();
    p.toggle();
    ASSERT_TRUE(waitFor([&] { return sent_.size() > before || !p.pending(); }));
    p.onText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  }
  static QString pageText(int job, int page, int pages, int offset, int total, QByteArray data,
                          QString printer = "Офис", int copies = -1) {
    QJsonObject o{{"type", "print_page"}, {"job", job},
                  {"page", page},         {"pages", pages},
                  {"offset", offset},     {"total", total},
                  {"printer", printer},   {"data", QString::fromLatin1(data.toBase64())}};
    if (copies >= 0) o["copies"] = copies;
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }
  QList<QJsonObject> printed() {
    QList<QJsonObject> out;
    for (const auto& r : engine_.requests("POST /v1/print")) out.append(r.json());
    return out;
  }

  FakeEngine engine_;
  EngineAt at_{engine_.base()};
  QList<std::pair<std::uint8_t, QByteArray>> sent_;
  QStringList notices_;
  int repaints_ = 0;
  QList<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

TEST_F(PrintRedirectTest, SwitchingOnSendsThePrintersAndTheAnswerMakesTheOwner) {
  auto p = make();
  p->toggle();
  EXPECT_TRUE(p->pending());
  EXPECT_TRUE(p->on());
  EXPECT_EQ(repaints_, 1);
  p->toggle();  // ignored while the answer is awaited
  ASSERT_TRUE(waitFor([&] { return sent_.size() == 1; }));
  EXPECT_EQ(sent_[0].first, screen::MsgPrintRedirect);
  screen::PrintRedirect r = decode(sent_[0].second);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Printers, (std::vector<screen::RedirectPrinter>{{"Офис", true}, {"Склад", false}}));
  ASSERT_EQ(timers_.size(), 1);
  EXPECT_EQ(timers_[0].first, std::chrono::seconds(40));
  EXPECT_TRUE(p->ownerWanted());
  EXPECT_FALSE(p->isOwner());

  p->onText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  EXPECT_FALSE(p->pending());
  EXPECT_TRUE(p->on());
  EXPECT_TRUE(p->isOwner());
  EXPECT_FALSE(timers_[0].second) << "the answer cancels the timer";
  EXPECT_EQ(notices_, QStringList{"Проброс принтера включён"});

  p->toggle();
  EXPECT_FALSE(p->on());
  EXPECT_FALSE(p->isOwner());
  ASSERT_EQ(sent_.size(), 2);
  EXPECT_FALSE(decode(sent_[1].second).On);
  EXPECT_EQ(notices_.last(), "Проброс принтера выключен");
  EXPECT_EQ(engine_.requests("GET /v1/printers").size(), 1);
}

TEST_F(PrintRedirectTest, FailuresTurnTheSwitchOffWithTheirNotice) {
  struct Case {
    const char* name;
    std::function<void(PrintRedirect&)> act;
    QString notice;
  };
  const Case cases[] = {
      {"no printers",
       [this](PrintRedirect&) {
         engine_.on("GET /v1/printers", {200, R"({"printers":[]})"});
       },
       "На этом компьютере нет принтеров"},
      {"engine error",
       [this](PrintRedirect&) {
         engine_.on("GET /v1/printers", {500, R"({"error":"Exception: сломалось"})"});
       },
       "сломалось"},
      {"no answer in 40 s",
       [this](PrintRedirect& p) {
         ASSERT_TRUE(waitFor([&] { return !timers_.isEmpty(); }));
         timers_.last().second();
         (void)p;
       },
       "На этом компьютере ещё прежний агент. Проброс принтера недоступен."},
      {"host error",
       [](PrintRedirect& p) {
         p.onText(R"({"type":"print_status","ok":false,"on":false,"error":"нет драйвера"})");
       },
       "нет драйвера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    notices_.clear();
    timers_.clear();
    auto p = make();
    const bool before =
        std::string(c.name) == "no printers" || std::string(c.name) == "engine error";
    if (before) c.act(*p);
    p->toggle();
    if (!before) {
      ASSERT_TRUE(waitFor([&] { return !timers_.isEmpty(); }));
      c.act(*p);
    }
    ASSERT_TRUE(waitFor([&] { return !notices_.isEmpty(); }));
    EXPECT_EQ(s(notices_.last()), s(c.notice));
    EXPECT_FALSE(p->on());
    EXPECT_FALSE(p->pending());
    EXPECT_FALSE(p->ownerWanted());
    EXPECT_FALSE(p->isOwner());
  }
}

TEST_F(PrintRedirectTest, AStaleTimerAndAnOffAnswerChangeNothingLoudly) {
  auto p = make();
  switchOn(*p);
  ASSERT_EQ(timers_.size(), 1);
  // The host turned redirection off itself: off, without a notice.
  notices_.clear();
  p->onText(R"({"type":"print_status","ok":true,"on":false,"error":""})");
  EXPECT_FALSE(p->on());
  EXPECT_FALSE(p->isOwner());
  EXPECT_TRUE(notices_.isEmpty());
  // A timer of an older switch fires late: nothing happens to the new one.
  std::function<void()> old = [] {};
  p->toggle();
  ASSERT_TRUE(waitFor([&] { return timers_.size() == 2; }));
  p->toggle();  // pending: ignored
  EXPECT_TRUE(p->pending());
  p->onText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  p->toggle();  // off
  p->toggle();  // on again, awaiting
  ASSERT_TRUE(waitFor([&] { return timers_.size() == 3; }));
  notices_.clear();
  // The second switch's timer was cancelled by its answer; had it not been, it is stale now.
  EXPECT_FALSE(timers_[1].second);
  EXPECT_TRUE(p->pending());
  timers_[2].second();
  EXPECT_FALSE(p->pending());
  EXPECT_EQ(notices_.size(), 1);
}

TEST_F(PrintRedirectTest, ALiveStatusSendsTheListAgainQuietly) {
  auto p = make();
  switchOn(*p);
  notices_.clear();
  p->onText(R"({"type":"status","state":"reconnecting"})");
  p->onText("not json");
  p->onText(R"({"type":"status","state":"live"})");
  ASSERT_TRUE(waitFor([&] { return sent_.size() == 2; }));
  EXPECT_TRUE(decode(sent_[1].second).On);
  EXPECT_EQ(engine_.requests("GET /v1/printers").size(), 2);
  EXPECT_TRUE(p->quiet());
  EXPECT_EQ(timers_.size(), 1) << "a restore starts no answer timer";
  p->onText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  EXPECT_TRUE(notices_.isEmpty());
  // The hub reconnecting does the same; a switch made meanwhile wins over the restore.
  p->restore();
  p->toggle();
  QTest::qWait(100);
  EXPECT_EQ(sent_.size(), 3);
  EXPECT_FALSE(decode(sent_[2].second).On);
  // Off: neither restores.
  p->onText(R"({"type":"status","state":"live"})");
  p->restore();
  QTest::qWait(50);
  EXPECT_EQ(engine_.requests("GET /v1/printers").size(), 3);
}

TEST_F(PrintRedirectTest, TheOwnerPrintsCompleteJobsOnceInPageOrder) {
  auto other = make();
  auto p = make();
  switchOn(*p);
  ASSERT_TRUE(p->isOwner());
  // Ignored: no printer name, page 0, data that is not base64, and on a page that is not the owner.
  p->onText(pageText(1, 1, 1, 0, 3, "abc", ""));
  p->onText(pageText(1, 0, 1, 0, 3, "abc"));
  p->onText(R"({"type":"print_page","job":1,"page":1,"pages":1,"offset":0,"total":3,)"
            R"("printer":"Офис","data":"@@@"})");
  other->onText(pageText(1, 1, 1, 0, 3, "abc"));
  EXPECT_EQ(p->jobsCollected(), 0);
  EXPECT_EQ(other->jobsCollected(), 0);

  // Two pages, the second first, in chunks; one chunk twice.
  p->onText(pageText(7, 2, 2, 0, 4, "WXYZ"));
  p->onText(pageText(7, 1, 2, 0, 6, "abc"));
  p->onText(pageText(7, 1, 2, 0, 6, "abc"));
  EXPECT_EQ(p->jobsCollected(), 1);
  p->onText(pageText(7, 1, 2, 3, 6, "def", "Офис", 0));
  EXPECT_EQ(p->jobsCollected(), 0) << "a printed job leaves the collection";
  ASSERT_TRUE(waitFor([&] { return printed().size() == 1; }));
  const QJsonObject job = printed()[0];
  EXPECT_EQ(s(job["printer"].toString()), "Офис");
  EXPECT_EQ(job["copies"].toInt(), 1);
  const QJsonArray pages = job["pages"].toArray();
  ASSERT_EQ(pages.size(), 2);
  EXPECT_EQ(QByteArray::fromBase64(pages[0].toString().toLatin1()), "abcdef");
  EXPECT_EQ(QByteArray::fromBase64(pages[1].toString().toLatin1()), "WXYZ");

  // The largest copy count seen is printed; a refusal shows the engine's text.
  engine_.on("POST /v1/print", {400, R"({"error":"принтер недоступен"})"});
  p->onText(pageText(8, 1, 1, 0, 2, "a", "Склад", 3));
  p->onText(pageText(8, 1, 1, 1, 2, "b", "Склад", 2));
  ASSERT_TRUE(waitFor([&] { return printed().size() == 2; }));
  EXPECT_EQ(printed()[1]["copies"].toInt(), 3);
  ASSERT_TRUE(waitFor([&] { return notices_.last() == "принтер недоступен"; }));
}

TEST_F(PrintRedirectTest, JobsAreBoundedInSizeCountAndPages) {
  auto p = make();
  switchOn(*p);
  notices_.clear();
  // A job whose pictures would not fit the engine's request is dropped with a notice.
  p->onText(pageText(1, 1, 2, 0, int(PrintRedirect::kMaxJobBytes / 2 + 10), "x"));
  EXPECT_EQ(p->jobsCollected(), 1);
  p->onText(pageText(1, 2, 2, 0, int(PrintRedirect::kMaxJobBytes / 2), "y"));
  EXPECT_EQ(p->jobsCollected(), 0);
  EXPECT_EQ(notices_.size(), 1);
  // More pages than the engine prints: refused.
  p->onText(pageText(2, 1, PrintRedirect::kMaxPages + 1, 0, 1, "x"));
  EXPECT_EQ(p->jobsCollected(), 0);
  EXPECT_EQ(notices_.size(), 2);
  // Pages beyond the job's count and bytes past a page's end are not kept.
  p->onText(pageText(3, 5, 2, 0, 1, "x"));
  EXPECT_EQ(p->jobsCollected(), 1);
  p->onText(pageText(3, 1, 2, 0, 2, QByteArray(5000, 'z')));
  // Unfinished jobs: the oldest gives way once the collection is full.
  for (int j = 10; j < 10 + PrintRedirect::kMaxJobs; ++j) p->onText(pageText(j, 1, 2, 0, 1, "x"));
  EXPECT_EQ(p->jobsCollected(), PrintRedirect::kMaxJobs);
  p->onText(pageText(3, 2, 2, 0, 1, "x"));  // job 3 was dropped: this starts it anew
  EXPECT_EQ(p->jobsCollected(), PrintRedirect::kMaxJobs);
  QTest::qWait(50);
  EXPECT_TRUE(printed().isEmpty());
}

TEST_F(PrintRedirectTest, ClosingSwitchesOffAndTheLastSwitchOnOwns) {
  auto a = make();
  auto b = make();
  switchOn(*a);
  EXPECT_TRUE(a->isOwner());
  switchOn(*b);
  EXPECT_TRUE(b->isOwner());
  EXPECT_FALSE(a->isOwner());
  a->onText(pageText(1, 1, 1, 0, 1, "x"));
  EXPECT_EQ(a->jobsCollected(), 0);
  b->onText(pageText(1, 1, 2, 0, 1, "x"));
  EXPECT_EQ(b->jobsCollected(), 1);
  const int before = static_cast<int>(sent_.size());
  b->close();
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_FALSE(decode(sent_.last().second).On);
  EXPECT_EQ(PrintRedirect::owner(), nullptr);
  EXPECT_EQ(b->jobsCollected(), 0);
  b->toggle();
  b->onText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  EXPECT_EQ(sent_.size(), before + 1);
  // Destroying an owner leaves no owner behind (a is still on: off, then on again).
  a->toggle();
  switchOn(*a);
  EXPECT_TRUE(a->isOwner());
  a.reset();
  EXPECT_EQ(PrintRedirect::owner(), nullptr);
}

// The printer switch of a screen page, against a fake local viewer and the fake engine.
TEST_F(PrintRedirectTest, TheScreenPagesSwitchReachesTheHostAndItsJobsThePrinter) {
  testutil::FakeViewer viewer;
  auto redirects = [&] {
    std::vector<QByteArray> out;
    for (const QByteArray& m : viewer.binaries()) {
      if (m.size() >= 5 && std::uint8_t(m[0]) == screen::MsgPrintRedirect) out.push_back(m.mid(5));
    }
    return out;
  };
  ScreenPageParams params;
  params.title = "Экран";
  params.viewerUrl = viewer.url();
  auto page = std::make_unique<ScreenPage>(std::move(params));
  page->resize(640, 400);
  page->show();
  ASSERT_TRUE(waitFor([&] { return viewer.open() == 1; }));
  EXPECT_FALSE(page->toolbarState().printersOn);
  ASSERT_TRUE(page->printerSwitch);
  page->printerSwitch(*page);
  EXPECT_TRUE(page->toolbarState().printersPending);
  ASSERT_TRUE(waitFor([&] { return redirects().size() == 1; }));
  EXPECT_EQ(decode(redirects()[0]).Printers.size(), 2u);
  viewer.broadcastText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  ASSERT_TRUE(waitFor([&] { return !page->toolbarState().printersPending; }));
  EXPECT_TRUE(page->toolbarState().printersOn);
  EXPECT_EQ(s(page->barText()), "Проброс принтера включён");
  EXPECT_EQ(PrintRedirect::owner(), &page->printers());

  // A job while the page is hidden is printed all the same.
  page->setActive(false);
  viewer.broadcastText(pageText(3, 1, 1, 0, 4, "JPEG"));
  ASSERT_TRUE(waitFor([&] { return printed().size() == 1; }));
  EXPECT_EQ(s(printed()[0]["printer"].toString()), "Офис");
  page->setActive(true);

  // The socket drops and comes back: the list goes again, without a notice.
  page->showBar("—");
  viewer.closeAll();
  ASSERT_TRUE(waitFor([&] { return redirects().size() == 2; }, 10000));
  EXPECT_TRUE(decode(redirects()[1]).On);
  viewer.broadcastText(R"({"type":"print_status","ok":true,"on":true,"error":""})");
  QTest::qWait(50);
  EXPECT_EQ(s(page->barText()), "—");

  // The tab closes while another tab keeps the session: redirection is switched off at the host.
  // (When the last tab goes, the stream ends and the host drops its printers itself.)
  ViewerHub::hold(viewer.url());
  page->shutdown(false);
  page.reset();
  EXPECT_EQ(PrintRedirect::owner(), nullptr);
  ASSERT_TRUE(waitFor([&] { return redirects().size() == 3; }));
  EXPECT_FALSE(decode(redirects()[2]).On);
  ViewerHub::release(viewer.url());
}

}  // namespace
}  // namespace qel::app
