#include "agent2/supportview/supportview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/environment.h"
#include "product/product.h"

namespace qel::agent2 {
namespace {

using agentstatus::Report;
using namespace std::chrono_literals;

Report request(std::string sid, std::string mode) {
  Report r;
  r.Type = std::string(agentstatus::kSupportViewRequest);
  r.SessionID = std::move(sid);
  r.Mode = std::move(mode);
  r.ViewerToken = "vt";
  r.RequesterEmail = "op@example.org";
  r.HostDeviceName = "PC-2";
  return r;
}

std::string viewLog() {
  std::ifstream in(product::ConfigDir() / "support-view.log");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A host whose prompt, answer post, viewer and alert are scripted and recorded.
class SupportViewTest : public ::testing::Test {
 protected:
  SupportViewDeps deps() {
    SupportViewDeps d;
    d.prompt = [this](const Context&, const Report& req) {
      std::lock_guard lk(mu_);
      prompted_.push_back(req.SessionID);
      return answer_;
    };
    d.post_response = [this](const Context&, const std::string& base, const std::string& token,
                             const std::string& sid, bool accepted, const std::string& comment,
                             bool) -> Error {
      std::lock_guard lk(mu_);
      posts_.push_back(fmt::format("{} {} {} {} {}", base, token, sid, accepted, comment));
      return post_err_;
    };
    d.attach = [this](const Context& ctx,
                      session::AttachViewerOptions o) -> Result<session::ActiveSessionPtr> {
      std::lock_guard lk(mu_);
      attached_.push_back(o);
      if (attach_err_) return Unexpected(attach_err_);
      auto [sctx, cancel] = WithCancel(ctx);
      cancels_.push_back(cancel);
      return std::make_shared<session::ActiveSession>(
          session::ActiveSession::parts{sctx, cancel, nullptr});
    };
    d.alert = [this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu_);
      alerts_.push_back(title + "|" + text);
    };
    return d;
  }
  void run(const Report& req) {
    runSupportView(
        deps(), Context(), consent_mu_,
        [this](const std::string& t) {
          std::lock_guard lk(mu_);
          ws_.push_back(nlohmann::json::parse(t));
        },
        "http://srv", "agent-tok", false, log_, req);
  }

  fixtures::TempRoot root_;
  Logger log_;
  std::mutex consent_mu_, mu_;
  hostconsent::SupportViewAnswer answer_;
  Error post_err_, attach_err_;
  std::vector<std::string> prompted_, posts_, alerts_;
  std::vector<session::AttachViewerOptions> attached_;
  std::vector<CancelFunc> cancels_;
  std::vector<nlohmann::json> ws_;
};

TEST_F(SupportViewTest, ModesAsTheViewIsOpened) {
  struct Case {
    std::string mode, want_mode;
    bool want_launch;
  } cases[] = {{"", "screen", false}, {"auto", "screen", false}, {"screen", "screen", false},
               {"rdp", "rdp", true},  {"RDP", "RDP", false},     {"Auto", "Auto", false}};
  answer_.accepted = true;
  for (const auto& c : cases) {
    attached_.clear();
    std::thread t([&] { run(request("s-" + c.mode, c.mode)); });
    for (int i = 0; i < 500 &&
                    [&] {
                      std::lock_guard lk(mu_);
                      return cancels_.size() < 1;
                    }();
         ++i) {
      std::this_thread::sleep_for(5ms);
    }
    {
      std::lock_guard lk(mu_);
      ASSERT_EQ(attached_.size(), 1u) << c.mode;
      EXPECT_EQ(attached_[0].Mode, c.want_mode);
      EXPECT_EQ(attached_[0].LaunchRDP, c.want_launch) << c.mode;
      EXPECT_TRUE(attached_[0].OpenViaTray);
      EXPECT_EQ(attached_[0].Server, "http://srv");
      EXPECT_EQ(attached_[0].ViewerToken, "vt");
      cancels_.back()();  // the view ends
      cancels_.clear();
    }
    t.join();
  }
  EXPECT_TRUE(alerts_.empty());
  std::string log = viewLog();
  EXPECT_NE(log.find(" prompt answered session=s-rdp accepted=true timed_out=false\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" opening viewer mode=screen\n"), std::string::npos);
  EXPECT_NE(log.find(" viewer open ok session=s-auto\n"), std::string::npos);
  EXPECT_NE(log.find(" viewer closed session=s-auto\n"), std::string::npos);
  // "2026-12-14 09:05:03 text"
  ASSERT_GT(log.size(), 20u);
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log[19], ' ');
}

TEST_F(SupportViewTest, AnswersAndAlerts) {
  struct Case {
    std::string name;
    hostconsent::SupportViewAnswer answer;
    Error post_err, attach_err;
    std::vector<std::string> want_alerts;
    std::string want_log;
  } cases[] = {
      {"refused", {false, false, "busy"}, {}, {}, {}, " accepted=false timed_out=false\n"},
      {"timed out",
       {false, true, ""},
       {},
       {},
       {"QEL — поддержка|Запрос поддержки истёк: окно согласия не подтвердили вовремя.\n"
        "Повторите «Пригласить» на удалённом ПК."},
       " timed_out=true\n"},
      {"post fails",
       {false, false, ""},
       Error("503 down"),
       {},
       {},
       " http response err: 503 down\n"},
      {"viewer fails",
       {true, false, ""},
       {},
       Error("нет картинки с удалённого ПК (таймаут туннеля)"),
       {"QEL — поддержка|Не удалось открыть сеанс:\nнет картинки с удалённого ПК (таймаут "
        "туннеля)"},
       " viewer failed: нет картинки с удалённого ПК (таймаут туннеля)\n"},
  };
  for (const auto& c : cases) {
    answer_ = c.answer;
    post_err_ = c.post_err;
    attach_err_ = c.attach_err;
    alerts_.clear();
    ws_.clear();
    posts_.clear();
    run(request("sv", "screen"));
    EXPECT_EQ(alerts_, c.want_alerts) << c.name;
    ASSERT_EQ(ws_.size(), 1u) << c.name;
    EXPECT_EQ(ws_[0]["type"], "support_view_response");
    EXPECT_EQ(ws_[0]["session_id"], "sv");
    EXPECT_EQ(ws_[0]["accepted"], c.answer.accepted) << c.name;
    EXPECT_EQ(ws_[0].contains("comment"), !c.answer.comment.empty()) << c.name;
    ASSERT_EQ(posts_.size(), 1u);
    EXPECT_EQ(posts_[0],
              fmt::format("http://srv agent-tok sv {} {}", c.answer.accepted, c.answer.comment));
    EXPECT_NE(viewLog().find(c.want_log), std::string::npos) << c.name << "\n" << viewLog();
  }
}

TEST_F(SupportViewTest, SecondPromptWaitsForTheFirstAnswerNotTheFirstView) {
  answer_.accepted = true;
  std::promise<void> release;
  auto gate = release.get_future().share();
  SupportViewDeps d = deps();
  auto inner = d.prompt;
  d.prompt = [&, inner](const Context& ctx, const Report& req) {
    if (req.SessionID == "one") gate.wait();
    return inner(ctx, req);
  };
  auto ws = [](const std::string&) {};
  std::thread first([&] {
    runSupportView(d, Context(), consent_mu_, ws, "http://srv", "t", false, log_,
                   request("one", ""));
  });
  std::this_thread::sleep_for(50ms);  // the first prompt holds the lock
  std::thread second([&] {
    runSupportView(d, Context(), consent_mu_, ws, "http://srv", "t", false, log_,
                   request("two", ""));
  });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(prompted_.empty()) << "the second prompt waits while the first is on screen";
  }
  release.set_value();
  // Both views open while the first is still running.
  bool both = false;
  for (int i = 0; i < 500 && !both; ++i) {
    {
      std::lock_guard lk(mu_);
      both = cancels_.size() == 2;
    }
    if (!both) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(both);
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(prompted_, (std::vector<std::string>{"one", "two"}));
    for (auto& c : cancels_) c();
  }
  first.join();
  second.join();
}

}  // namespace
}  // namespace qel::agent2
