#include "hostconsent/consent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fileutil.h"
#include "base/json.h"
#include "platform/knownfolders.h"
#include "platform/sim/simrunner.h"
#include "platform/temproot_testutil.h"

namespace qel::hostconsent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.place.config_dir = root.path() / "config";
    env.place.session = 3;
    env.place.user = env.place.self = platform::CurrentUserID();
    env.clock = &clock;
    env.tray_running = [this] { return tray.load(); };
    env.runner = runner;
    env.go = [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      tasks.emplace_back(std::move(fn));
    };
    env.own_session = 1;
    env.temp_dir = root.path() / "tmp";
    fs::create_directories(env.temp_dir);
    log_out = std::make_shared<BytesWriter>();
    env.log = Logger(log_out);
    // The boxes: a test sets the answer (exit code) of powershell; each call's script is kept.
    runner->OnCall("powershell", platform::AnyArgs(),
                   [this](const Context&, const platform::Command& cmd) {
                     std::lock_guard lock(mu);
                     auto text = ReadFileLimited(cmd.args.back(), 1 << 20);
                     scripts.push_back(text ? *text : std::string());
                     calls_at.push_back(clock.Now());
                     return box_answer;
                   });
  }
  void TearDown() override {
    std::lock_guard lock(mu);
    tasks.clear();
  }
  fs::path queue(std::string_view folder) const {
    return env.place.config_dir / "ui" / "3" / folder;
  }
  // The one request file of the queue (waits for it in real time, bounded).
  std::string waitRequest() {
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(queue("requests"))) {
        // As a tray does: only a whole request, never the one still being written.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(queue("requests"), ec)) {
          if (e.path().extension() == ".json") return e.path().filename().string();
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }
  // The text of a request (waits for it in real time, bounded).
  std::string readRequest(const std::string& name) {
    for (int i = 0; i < 2000; ++i) {
      auto text = ReadFileLimited(queue("requests") / name, 4096);
      if (text && ParseJson(*text)) return *text;
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }
  void writeResponse(const std::string& name, std::string_view text) {
    fs::create_directories(queue("responses"));
    std::ofstream(queue("responses") / name, std::ios::binary) << text;
  }
  // Runs the queued fallback tasks on threads of their own.
  void runTasks() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(tasks);
    }
    for (auto& t : now) std::thread(std::move(t)).join();
  }
  // Advances the clock in steps while fut is pending; returns the clock time it finished at.
  template <class T>
  TimePoint advanceUntilDone(std::future<T>& fut, Duration step, Duration max) {
    const TimePoint end = clock.Now() + max;
    while (fut.wait_for(20ms) != std::future_status::ready && clock.Now() < end) {
      clock.WaitForTimers(1, 10s);  // a loaded machine may take a while to wait again
      clock.Advance(step);
      runTasks();
      fut.wait_for(2ms);
    }
    return clock.Now();
  }
  std::string logText() { return std::string(AsString(log_out->data())); }

  platform::testing::TempRoot root;
  FakeClock clock;
  std::atomic<bool> tray{false};
  std::shared_ptr<platform::SimulatedRunner> runner = std::make_shared<platform::SimulatedRunner>();
  platform::CommandAnswer box_answer{1};  // "No" unless a test says otherwise
  std::mutex mu;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> scripts;
  std::vector<TimePoint> calls_at;
  std::shared_ptr<BytesWriter> log_out;
  Env env;
};

TEST(Records, KeyOrderAndOmittedKeysPerKind) {
  UIRequest consent{"id1", "", "", "T", "M\nx", "", "", "", ""};
  EXPECT_EQ(encodeRequest(consent), R"({"id":"id1","title":"T","message":"M\nx"})");
  UIRequest invite{"id2", "host_invite", "inv", "T", "M", "", "", "", ""};
  EXPECT_EQ(encodeRequest(invite),
            R"({"id":"id2","kind":"host_invite","invite_id":"inv","title":"T","message":"M"})");
  UIRequest sv{"id3", "support_view", "", "T", "M", "H", "D", "L", ""};
  EXPECT_EQ(
      encodeRequest(sv),
      R"({"id":"id3","kind":"support_view","title":"T","message":"M","headline":"H","detail":"D","mode_label":"L"})");
  UIRequest notice{"id4", "notice", "", "T", "M", "H", "", "L", ""};
  EXPECT_EQ(
      encodeRequest(notice),
      R"({"headline":"H","id":"id4","kind":"notice","message":"M","mode_label":"L","title":"T"})");
  UIRequest open{"id5", "open_screen", "", "T", "M", "", "", "", "http://127.0.0.1:1/"};
  EXPECT_EQ(
      encodeRequest(open),
      R"({"id":"id5","kind":"open_screen","message":"M","title":"T","url":"http://127.0.0.1:1/"})");
  // The contract names the same keys, and every dialog that grants something defaults to "Нет".
  for (const auto& r : {consent, invite, sv, notice, open}) {
    const KindContract* c = FindContract(r.kind);
    ASSERT_NE(c, nullptr) << r.kind;
    std::string keys;
    auto doc = nlohmann::ordered_json::parse(encodeRequest(r));
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      keys += (keys.empty() ? "" : ",") + it.key();
    }
    EXPECT_EQ(keys, c->keys) << r.kind;
    EXPECT_EQ(c->default_no, r.kind == "" || r.kind == "host_invite" || r.kind == "support_view");
  }
  auto back = decodeRequest(encodeRequest(sv));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->detail, "D");
}

TEST_F(ConsentTest, ResponseFilesAreReadByTheRules) {
  auto dir = hostsessionui::OpenQueueFolder(env.place, "responses");
  ASSERT_TRUE(dir);
  struct Case {
    std::string text;
    bool answer, accepted;
    std::string comment;
  } cases[] = {
      {"\xEF\xBB\xBF{\"accepted\":true,\"extra\":1}", true, true, ""},
      {"{}", true, false, ""},
      {R"({"accepted":false,"comment":"  busy now \n"})", true, false, "busy now"},
      {"{", false, false, ""},
      {"[true]", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    writeResponse("r.json", c.text);
    auto a = readResponseFile(*dir, "r.json", env.place);
    ASSERT_EQ(a.has_value(), c.answer) << c.text;
    if (a) {
      EXPECT_EQ(a->accepted, c.accepted) << c.text;
      EXPECT_EQ(a->comment, c.comment) << c.text;
    }
  }
  EXPECT_FALSE(readResponseFile(*dir, "missing.json", env.place));
  writeResponse("o.json", R"({"accepted":true})");
  auto o = readOpenScreenResponse(*dir, "o.json", env.place);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->ok);
  writeResponse("o.json", R"({"error":"x"})");
  EXPECT_FALSE(readOpenScreenResponse(*dir, "o.json", env.place));
  writeResponse("o.json", R"({"ok":false,"accepted":true,"error":"no viewer"})");
  o = readOpenScreenResponse(*dir, "o.json", env.place);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->ok);
  EXPECT_EQ(o->error, "no viewer");
}

TEST_F(ConsentTest, ResponseOfAnotherAccountOrThroughALinkIsNoAnswer) {
  auto dir = hostsessionui::OpenQueueFolder(env.place, "responses");
  ASSERT_TRUE(dir);
  writeResponse("r.json", R"({"accepted":true})");
  hostsessionui::Place other = env.place;
  other.user = env.place.self + 1000;
  other.self = env.place.self + 1001;
  EXPECT_FALSE(readResponseFile(*dir, "r.json", other));
  EXPECT_TRUE(readResponseFile(*dir, "r.json", env.place));
  std::ofstream(root.path() / "yes.json") << R"({"accepted":true})";
  fs::create_symlink(root.path() / "yes.json", queue("responses") / "l.json");
  EXPECT_FALSE(readResponseFile(*dir, "l.json", env.place));
}

TEST_F(ConsentTest, TrayAnswerEndsThePromptAndEveryFileGoes) {
  tray = true;
  auto fut = std::async(std::launch::async, [&] {
    return promptUI(Context(), env, {"", "support_view", "", "T", "M", "H", "D", "L", ""},
                    supportViewPromptTimeout, false);
  });
  std::string name = waitRequest();
  ASSERT_FALSE(name.empty());
  // The tray claims the request, then answers.
  fs::create_directories(queue("busy"));
  fs::rename(queue("requests") / name, queue("busy") / name);
  writeResponse(name, R"({"accepted":false,"comment":" занят "})");
  advanceUntilDone(fut, 200ms, 10s);
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  UIAnswer a = fut.get();
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.comment, "занят");
  EXPECT_FALSE(fs::exists(queue("busy") / name));
  EXPECT_FALSE(fs::exists(queue("responses") / name));
  EXPECT_TRUE(scripts.empty());
}

// The tray drops a request that does not parse, so none may be seen before its text is whole.
// A prompt whose context has ended writes its request and takes it back at once; a reader that
// lists and reads the folder without pause, as a tray would, meets hundreds of them.
TEST_F(ConsentTest, ATrayNeverReadsAPartlyWrittenRequest) {
  tray = true;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  fs::create_directories(queue("requests"));
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::vector<std::string> broken;
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(queue("requests"), ec)) {
        if (e.path().extension() != ".json") continue;
        auto text = ReadFileLimited(e.path(), 1 << 16);
        if (!text) continue;  // taken back meanwhile
        if (ParseJson(*text)) {
          ++whole;
        } else {
          broken.push_back(*text);
        }
      }
    }
  });
  const std::string message(2000, 'x');
  for (int i = 0; i < 3000 && whole < 200; ++i) {
    promptYesNo(ctx, env, "T", message, 120s, false);
  }
  done = true;
  reader.join();
  EXPECT_GE(whole.load(), 1);
  EXPECT_TRUE(broken.empty()) << broken.size() << " partial reads, the first: \""
                              << broken.front().substr(0, 40) << "\"";
  EXPECT_TRUE(fs::is_empty(queue("requests")));
}

TEST_F(ConsentTest, UnparsableAnswerIsReadAgainAtTheNextPoll) {
  tray = true;
  auto fut = std::async(std::launch::async,
                        [&] { return promptYesNo(Context(), env, "T", "M", 120s, false); });
  std::string name = waitRequest();
  writeResponse(name, R"({"accepted":tr)");
  clock.WaitForTimers(1, 2s);
  clock.Advance(200ms);
  EXPECT_NE(fut.wait_for(50ms), std::future_status::ready);
  writeResponse(name, R"({"accepted":true})");
  advanceUntilDone(fut, 200ms, 5s);
  EXPECT_TRUE(fut.get());
}

TEST_F(ConsentTest, EachKindTimesOutAsNoAtItsLimit) {
  tray = true;
  box_answer.start_error = Error("cannot start");  // the fallback box cannot show
  box_answer.exit_code = -1;
  struct Case {
    const char* kind;
    Duration limit;
    std::function<bool()> run;
  } cases[] = {
      {"consent", 120s, [&] { return Prompt(Context(), env, "a@b", "rdp", false, false); }},
      {"invite", 180s, [&] { return PromptInvite(Context(), env, "inv-1", "a@b", "123", "pc"); }},
      {"support_view", 300s,
       [&] {
         auto a = PromptSupportView(Context(), env, "a@b", "pc", "screen");
         EXPECT_TRUE(a.timed_out);
         return a.accepted;
       }},
  };
  for (auto& c : cases) {
    const TimePoint start = clock.Now();
    auto fut = std::async(std::launch::async, c.run);
    std::string name = waitRequest();
    ASSERT_FALSE(name.empty()) << c.kind;
    TimePoint done = advanceUntilDone(fut, 1s, c.limit + 10s);
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready) << c.kind;
    EXPECT_FALSE(fut.get()) << c.kind;
    EXPECT_GE(done - start, c.limit) << c.kind;
    EXPECT_LE(done - start, c.limit + 1s) << c.kind;
    EXPECT_TRUE(fs::is_empty(queue("requests"))) << c.kind;
  }
  // A refusal long before the limit is no time-out.
  box_answer = {1};
  tray = false;
  auto fut =
      std::async(std::launch::async, [&] { return PromptSupportView(Context(), env, "", "", ""); });
  waitRequest();
  advanceUntilDone(fut, 1s, 30s);
  auto a = fut.get();
  EXPECT_FALSE(a.accepted);
  EXPECT_FALSE(a.timed_out);
}

TEST_F(ConsentTest, FallbackBoxStartsAfterTheFallbackRule) {
  struct Case {
    bool tray_at_start, tray_later;
    Duration box_after;
  } cases[] = {
      {false, false, 3s},
      {true, true, 20s},
      {true, false, 12s},
  };
  for (const auto& c : cases) {
    // The last case's box left the removal of its script on the clock: fired here, so that the
    // steps below wait for the prompt's own poll and not for that timer.
    clock.Advance(130s);
    ASSERT_EQ(clock.PendingTimers(), 0u);
    scripts.clear();
    calls_at.clear();
    tray = c.tray_at_start;
    box_answer = {0};  // Yes
    const TimePoint start = clock.Now();
    auto fut = std::async(std::launch::async,
                          [&] { return promptYesNo(Context(), env, "T", "M", 120s, false); });
    waitRequest();
    // The prompt has looked at the tray once it sleeps until its first poll.
    ASSERT_TRUE(clock.WaitForTimers(1, 10s));
    tray = c.tray_later;
    advanceUntilDone(fut, 200ms, 60s);
    ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(fut.get()) << "the box's Yes reaches the prompt through the response file";
    ASSERT_EQ(calls_at.size(), 1u);
    EXPECT_GE(calls_at[0] - start, c.box_after);
    EXPECT_LT(calls_at[0] - start, c.box_after + 400ms);
    EXPECT_TRUE(fs::is_empty(queue("responses")));
  }
}

TEST_F(ConsentTest, BoxInTheServicesSessionFailsAtOnce) {
  env.own_session = 0;
  box_answer = {0};
  EXPECT_FALSE(showYesNoFallback(env, "T", "M"));
  EXPECT_TRUE(runVisibleScript(env, "x"));
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(ConsentTest, SecondInvitePromptWaitsForTheFirstRequest) {
  // The first prompt's request, claimed by the tray.
  fs::create_directories(queue("busy"));
  std::ofstream(queue("busy") / "first.json")
      << R"({"id":"first","kind":"host_invite","invite_id":"inv-7","title":"T","message":"M"})";
  tray = true;
  auto fut = std::async(std::launch::async,
                        [&] { return PromptInvite(Context(), env, "inv-7", "a@b", "", "pc"); });
  clock.WaitForTimers(1, 2s);
  EXPECT_TRUE(!fs::exists(queue("requests")) || fs::is_empty(queue("requests")));
  writeResponse("first.json", R"({"accepted":true})");
  advanceUntilDone(fut, 200ms, 5s);
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(fs::exists(queue("responses") / "first.json"));
}

TEST_F(ConsentTest, ScriptTextsOfEachPromptKind) {
  tray = false;
  box_answer = {1};
  auto script = [&](std::function<void()> run) {
    scripts.clear();
    auto fut = std::async(std::launch::async, run);
    advanceUntilDone(fut, 1s, 30s);
    fut.get();
    return scripts.empty() ? std::string() : scripts.back();
  };
  std::string s = script([&] { Prompt(Context(), env, "g@x", " Screen ", true, false); });
  EXPECT_THAT(s, HasSubstr("$title = 'QEL — сейчас подключаются'"));
  EXPECT_THAT(s, HasSubstr("'g@x (гость) сейчас подключается к этому компьютеру.\n\nРежим: "
                           "удалённый экран\n\nРазрешить доступ к экрану и управление?'"));
  EXPECT_THAT(s, HasSubstr("[System.Windows.Forms.MessageBoxDefaultButton]::Button2"));
  EXPECT_THAT(s, HasSubstr("MessageBoxButtons]::YesNo"));
  s = script([&] { Prompt(Context(), env, "", "rdp", true, true); });
  EXPECT_THAT(s, HasSubstr("'QEL — запрос поддержки'"));
  EXPECT_THAT(s, HasSubstr("'Неизвестный пользователь просит доступ поддержки к этому ПК.\n\n"
                           "Режим: RDP\n\nРазрешить подключение?'"));
  s = script([&] { PromptInvite(Context(), env, "inv-9", "o@x", " ", "PC-1"); });
  EXPECT_THAT(s, HasSubstr("'o@x создал код приглашения для «PC-1».\n\nКод для гостя: —\n\n"
                           "Это ещё не подключение — только ожидание гостя.\nРазрешить "
                           "ожидание?\n\nНет — код будет отозван.'"));
  EXPECT_THAT(s, HasSubstr("Button2"));
  s = script([&] { PromptSupportView(Context(), env, "o@x", "", "x"); });
  EXPECT_THAT(s, HasSubstr("'o@x приглашает вас подключиться к компьютеру «удалённый ПК».\n"
                           "Режим: x\n\nРазрешить подключение?'"));
  s = script([&] { ShowAlert(env, "", "It's ‘quoted’"); });
  EXPECT_THAT(s, HasSubstr("$title = 'QEL Gateway'"));
  EXPECT_THAT(s, HasSubstr("$message = 'It''s ‘‘quoted’’'"));
  EXPECT_THAT(s, HasSubstr("MessageBoxButtons]::OK"));
  EXPECT_EQ(psEscape("a'b\u201Ac\u201Bd"), "a''b\u201A\u201Ac\u201B\u201Bd");
}

TEST_F(ConsentTest, NoticeWithoutTrayShowsTheCornerNoticeHidden) {
  tray = false;
  ShowNotice(env, " \t", "");
  runTasks();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].starts_with("\xEF\xBB\xBF"));
  EXPECT_THAT(scripts[0], HasSubstr("New-Object QelCornerNotice('Подключение', 'удалённый "
                                    "пользователь', 'удалённый доступ')"));
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, powershellExe());
  EXPECT_EQ(calls[0].args[3], "Hidden");
  EXPECT_THAT(logText(), HasSubstr("connection notice without tray"));
  EXPECT_TRUE(fs::is_empty(queue("requests")));
  // The script file goes once its run has ended.
  fs::path file = calls[0].args.back();
  EXPECT_FALSE(fs::exists(file));
}

// Without a folder of its own the notice script lives in the account's temporary folder of the
// platform, and a notice still showing loses its script 120 s after it was written.
TEST_F(ConsentTest, NoticeScriptLivesInTheAccountTempAndGoesWhenShown) {
  env.temp_dir.clear();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  runner->OnCall("powershell", platform::AnyArgs(), [&](const Context&, const platform::Command&) {
    ++started;
    released.wait();  // the notice stays on the screen until the test lets it go
    return platform::CommandAnswer{};
  });
  ShowNotice(env, "op@x", "rdp");
  auto calls = [&] { return runner->Calls(); };
  std::vector<std::function<void()>> now;
  {
    std::lock_guard lock(mu);
    now.swap(tasks);
  }
  ASSERT_EQ(now.size(), 1u);
  std::thread shown(std::move(now[0]));
  for (int i = 0; i < 2000 && started == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started, 1);
  fs::path file = calls()[0].args.back();
  auto temp = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
  ASSERT_TRUE(temp);
  EXPECT_EQ(file.parent_path(), *temp);
  EXPECT_EQ(fs::relative(file, root.path()).string().rfind("..", 0), std::string::npos) << file;
  EXPECT_TRUE(file.filename().string().starts_with("qel-notice-")) << file;
  EXPECT_TRUE(fs::exists(file));
  clock.Advance(120s);
  EXPECT_FALSE(fs::exists(file)) << "still there 120 s after it was written";
  release.set_value();
  shown.join();

  // A notice that ends at once takes its script with it.
  ShowNotice(env, "op@x", "rdp");
  runTasks();
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_FALSE(fs::exists(calls()[1].args.back()));
  EXPECT_TRUE(fs::is_empty(*temp));
}

TEST_F(ConsentTest, NoticeAnsweredByTrayShowsNoScriptAndQuietShowsNothing) {
  tray = true;
  std::thread tray_side([&] {
    std::string name = waitRequest();
    EXPECT_THAT(readRequest(name), HasSubstr(R"("headline":"op@x")"));
    writeResponse(name, R"({"accepted":true})");
  });
  auto fut = std::async(std::launch::async, [&] { ShowNotice(env, "op@x", "удалённый экран"); });
  tray_side.join();
  advanceUntilDone(fut, 200ms, 5s);
  fut.get();
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(fs::is_empty(queue("responses")));

  ASSERT_FALSE(hostsessionui::WriteSettings(env.place.config_dir, true));
  AnnounceConnected(env, "op@x", "rdp");
  runTasks();
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(fs::is_empty(queue("requests")));
  EXPECT_THAT(logText(), HasSubstr("connection notice skipped"));
}

TEST_F(ConsentTest, AlertClaimedInTimeEndsWithoutBoxUnclaimedShowsIt) {
  tray = true;
  auto fut = std::async(std::launch::async, [&] { ShowAlert(env, "T", "M"); });
  std::string name = waitRequest();
  fs::create_directories(queue("busy"));
  fs::rename(queue("requests") / name, queue("busy") / name);
  TimePoint start = clock.Now();
  TimePoint done = advanceUntilDone(fut, 1s, 130s);
  fut.get();
  EXPECT_GE(done - start, 119s);
  EXPECT_TRUE(runner->Calls().empty());

  fut = std::async(std::launch::async, [&] { ShowAlert(env, "T", "M"); });
  waitRequest();
  start = clock.Now();
  done = advanceUntilDone(fut, 200ms, 10s);
  fut.get();
  EXPECT_LE(done - start, 4400ms);
  EXPECT_EQ(runner->Calls().size(), 1u);
  EXPECT_THAT(logText(), HasSubstr("connection notice tray did not claim request"));
}

TEST_F(ConsentTest, AlertAsSystemStartsInTheUserSession) {
  tray = false;
  env.is_system = true;
  env.own_session = 2;
  std::vector<std::vector<std::string>> started;
  env.start_in_session = [&](std::uint32_t session, const fs::path& exe,
                             const std::vector<std::string>& args) {
    EXPECT_EQ(session, 2u);
    EXPECT_EQ(exe, powershellExe());
    started.push_back(args);
    return Error();
  };
  ShowAlert(env, "T", "M");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0][3], "Hidden");
  fs::path file = started[0].back();
  EXPECT_EQ(file.parent_path(), env.place.config_dir / "ui" / "scripts");
  EXPECT_TRUE(file.filename().string().starts_with("alert-"));
  EXPECT_TRUE(runner->Calls().empty());
  clock.Advance(120s);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConsentTest, OpenScreenAnswersAndItsDefaultLimit) {
  EXPECT_EQ(OpenURLViaTray(Context(), env, "  ", 5s).Message(), "empty url");
  std::thread tray_side([&] { writeResponse(waitRequest(), R"({"accepted":true})"); });
  auto fut = std::async(std::launch::async,
                        [&] { return OpenURLViaTray(Context(), env, "http://127.0.0.1:9/", 45s); });
  tray_side.join();
  advanceUntilDone(fut, 200ms, 5s);
  EXPECT_FALSE(fut.get());
  const TimePoint start = clock.Now();
  fut = std::async(std::launch::async,
                   [&] { return OpenURLViaTray(Context(), env, "http://127.0.0.1:9/", 0s); });
  waitRequest();
  TimePoint done = advanceUntilDone(fut, 1s, 40s);
  EXPECT_EQ(fut.get().Message(), "tray did not open screen (is agent tray running?)");
  EXPECT_GE(done - start, 30s);
  EXPECT_LE(done - start, 31s);
}

TEST(ModeLabels, PromptAndNoticeWords) {
  EXPECT_EQ(modeLabel(" RDP "), "RDP");
  EXPECT_EQ(modeLabel("screen"), "удалённый экран");
  EXPECT_EQ(modeLabel(""), "удалённый доступ");
  EXPECT_EQ(modeLabel("files"), "files");
  EXPECT_EQ(connectedMode("rdp"), "удалённый рабочий стол");
  EXPECT_EQ(connectedMode(" \t"), "удалённый доступ");
}

}  // namespace
}  // namespace qel::hostconsent
