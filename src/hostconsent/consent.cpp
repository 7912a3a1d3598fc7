#include "hostconsent/consent.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/knownfolders.h"
#include "platform/sessions.h"

namespace qel::hostconsent {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr Duration kScriptLifetime = std::chrono::seconds(120);
constexpr Duration kNoticeWait = std::chrono::seconds(4);
constexpr Duration kAlertClaim = std::chrono::seconds(4);
constexpr Duration kAlertWait = std::chrono::seconds(120);
constexpr Duration kOpenScreenDefault = std::chrono::seconds(30);

std::string trimmed(std::string_view s) {
  return std::string(TrimSpaceASCII(s));
}
std::string orDefault(std::string_view s, std::string_view fallback) {
  auto t = TrimSpaceASCII(s);
  return std::string(t.empty() ? fallback : t);
}

std::string newID() {
  auto id = NewUUID();
  return id ? *id : std::string();
}

void goTask(const Env& env, std::function<void()> fn) {
  if (env.go) {
    env.go(std::move(fn));
  } else {
    std::thread(std::move(fn)).detach();
  }
}

bool trayRunning(const Env& env) {
  return env.tray_running ? env.tray_running() : trayAppRunning();
}

platform::CommandResult runCommand(const Env& env, const platform::Command& cmd) {
  if (env.runner) return env.runner->Run(Context(), cmd);
  return platform::RunCommand(Context(), cmd);
}

// The three queue folders of the session; any of them may be missing after an error.
struct Queue {
  std::optional<platform::FolderHandle> requests, responses, busy;
};
Queue openQueue(const Env& env, bool with_busy) {
  Queue q;
  auto dir = hostsessionui::OpenSessionFolder(env.place);
  if (!dir) return q;
  auto open = [&](std::string_view name) -> std::optional<platform::FolderHandle> {
    auto sub = hostsessionui::MakeQueueSub(env.place, *dir, name);
    if (!sub) return std::nullopt;
    return std::move(*sub);
  };
  q.requests = open(kRequestsFolder);
  q.responses = open(kResponsesFolder);
  if (with_busy) q.busy = open(kBusyFolder);
  return q;
}

Error writeRequest(const Queue& q, const UIRequest& r) {
  if (!q.requests) return Error("tray queue folder is not available");
  if (r.id.empty()) return Error("no request id");
  // Moved into place whole: a tray that polls the folder never reads a request before its text
  // is complete (it drops one that does not parse).
  return q.requests->WriteReplace(r.id + ".json", encodeRequest(r), 0644);
}

void removeIn(const std::optional<platform::FolderHandle>& dir, const std::string& name) {
  if (dir) (void)dir->Remove(name);
}

// A script file of the temporary folder, written with a random name; its path.
Result<std::filesystem::path> writeTempScript(const Env& env, std::string_view prefix,
                                              std::string_view data) {
  std::filesystem::path folder = env.temp_dir;
  if (folder.empty()) {
    // The account's %TEMP% of the platform, never the machine's shared temporary folder.
    auto temp = platform::EnsureKnownFolder(platform::KnownFolder::kTemp);
    if (!temp) return Unexpected(temp.error());
    folder = *temp;
  }
  auto dir = platform::FolderHandle::Open(folder);
  if (!dir) return Unexpected(dir.error());
  auto rnd = RandomBytes(6);
  if (!rnd) return Unexpected(rnd.error());
  std::string name = fmt::format("{}{}.ps1", prefix, HexEncode(*rnd));
  if (Error err = dir->WriteNew(name, data, 0600)) {
    (void)dir->Remove(name);
    return Unexpected(err);
  }
  return folder / name;
}

// Removes a script file after its lifetime, on the env's clock.
void removeLater(const Env& env, std::filesystem::path path) {
  env.clock->AfterFunc(kScriptLifetime, [path = std::move(path)] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
}

// Writes "<prefix><uuid>.ps1" into the service's script folder beside the session folders
// (readable by everyone, changed only by the service) and starts it in the agent's session.
bool startInUserSession(const Env& env, std::string_view prefix, std::string_view data) {
  if (!env.is_system || env.own_session == platform::kServicesSession ||
      env.own_session == platform::kNoSession || !env.start_in_session) {
    return false;
  }
  auto cfg = platform::FolderHandle::Open(env.place.config_dir);
  if (!cfg) return false;
  auto ui = cfg->MakeSub("ui", 0755);
  if (!ui) return false;
  auto scripts = ui->MakeSub("scripts", 0755);
  if (!scripts) return false;
  (void)scripts->Protect(env.place.self, 0755);
  std::string name = fmt::format("{}{}.ps1", prefix, newID());
  if (scripts->WriteNew(name, data, 0644)) {
    (void)scripts->Remove(name);
    return false;
  }
  auto path = scripts->path() / name;
  removeLater(env, path);
  return !env.start_in_session(env.own_session, powershellExe(), scriptArgs("Hidden", path));
}

}  // namespace

std::string modeLabel(std::string_view mode) {
  std::string m = ToLowerASCII(TrimSpaceASCII(mode));
  if (m == "rdp") return "RDP";
  if (m == "screen") return "удалённый экран";
  if (m.empty()) return "удалённый доступ";
  return std::string(mode);
}

std::string connectedMode(std::string_view mode) {
  std::string m = ToLowerASCII(TrimSpaceASCII(mode));
  if (m == "rdp") return "удалённый рабочий стол";
  if (m == "screen") return "удалённый экран";
  if (m.empty()) return "удалённый доступ";
  return std::string(mode);
}

UIAnswer promptUI(const Context& ctx, const Env& env, UIRequest req, Duration limit,
                  bool default_answer) {
  Queue q = openQueue(env, true);
  if (!req.invite_id.empty() && q.requests && q.busy && q.responses) {
    if (auto pending = findPendingInviteRequest(*q.requests, *q.busy, req.invite_id, env.place)) {
      return {waitResponse(ctx, env, *q.responses, *q.requests, *pending + ".json", limit,
                           default_answer),
              ""};
    }
    purgeInviteDuplicates(*q.requests, req.invite_id, env.place);
  }
  req.id = newID();
  const std::string name = req.id + ".json";
  if (Error err = writeRequest(q, req); err || !q.responses) {
    removeIn(q.requests, name);
    if (!trayRunning(env)) return {showYesNoFallback(env, req.title, req.message), ""};
    return {default_answer, ""};
  }
  auto cleanup = [&] {
    removeIn(q.requests, name);
    removeIn(q.responses, name);
    removeIn(q.busy, name);
  };
  Clock& clock = *env.clock;
  const TimePoint start = clock.Now();
  const TimePoint deadline = start + limit;
  const TimePoint soft =
      start + (trayRunning(env) ? std::chrono::seconds(12) : std::chrono::seconds(3));
  const TimePoint hard = start + std::chrono::seconds(20);
  bool fallback = false;
  while (clock.Now() < deadline) {
    if (auto a = readResponseFile(*q.responses, name, env.place)) {
      cleanup();
      return *a;
    }
    const bool tray = trayRunning(env);
    const TimePoint now = clock.Now();
    if (!fallback && ((!tray && now >= soft) || now >= hard)) {
      fallback = true;
      goTask(env, [env, title = req.title, message = req.message, responses = *q.responses, name] {
        showYesNoFallbackToFile(env, title, message, responses, name);
      });
    }
    if (!clock.SleepUntilSignal(kQueuePoll, ctx.DoneSignal())) break;
  }
  cleanup();
  return {default_answer, ""};
}

bool promptYesNo(const Context& ctx, const Env& env, std::string title, std::string message,
                 Duration limit, bool default_answer) {
  UIRequest r;
  r.title = std::move(title);
  r.message = std::move(message);
  return promptUI(ctx, env, std::move(r), limit, default_answer).accepted;
}

bool promptYesNoInvite(const Context& ctx, const Env& env, std::string invite_id, std::string title,
                       std::string message, Duration limit, bool default_answer) {
  UIRequest r;
  r.kind = std::string(kKindInvite);
  r.invite_id = std::move(invite_id);
  r.title = std::move(title);
  r.message = std::move(message);
  return promptUI(ctx, env, std::move(r), limit, default_answer).accepted;
}

bool Prompt(const Context& ctx, const Env& env, std::string_view requester_email,
            std::string_view mode, bool is_guest, bool is_support) {
  const std::string who = orDefault(requester_email, "Неизвестный пользователь");
  const std::string label = modeLabel(mode);
  std::string title, message;
  if (is_support) {
    title = "QEL — запрос поддержки";
    message =
        fmt::format("{} просит доступ поддержки к этому ПК.\n\nРежим: {}\n\nРазрешить подключение?",
                    who, label);
  } else {
    title = "QEL — сейчас подключаются";
    message = fmt::format(
        "{} ({}) сейчас подключается к этому компьютеру.\n\nРежим: {}\n\nРазрешить доступ к "
        "экрану и управление?",
        who, is_guest ? "гость" : "пользователь организации", label);
  }
  return promptYesNo(ctx, env, title, message, consentPromptTimeout, false);
}

bool PromptInvite(const Context& ctx, const Env& env, std::string_view invite_id,
                  std::string_view requester_email, std::string_view invite_code,
                  std::string_view device_name) {
  const std::string who = orDefault(requester_email, "Неизвестный пользователь");
  const std::string device = orDefault(device_name, "этот компьютер");
  const std::string code = orDefault(invite_code, "—");
  std::string message = fmt::format(
      "{} создал код приглашения для «{}».\n\nКод для гостя: {}\n\nЭто ещё не подключение — "
      "только ожидание гостя.\nРазрешить ожидание?\n\nНет — код будет отозван.",
      who, device, code);
  return promptYesNoInvite(ctx, env, std::string(invite_id), "QEL — приглашение поддержки", message,
                           invitePromptTimeout, false);
}

SupportViewAnswer PromptSupportView(const Context& ctx, const Env& env,
                                    std::string_view requester_email,
                                    std::string_view host_device_name, std::string_view mode) {
  const TimePoint start = env.clock->Now();
  const std::string who = orDefault(requester_email, "Неизвестный пользователь");
  const std::string host = orDefault(host_device_name, "удалённый ПК");
  const std::string label = modeLabel(mode);
  UIRequest r;
  r.kind = std::string(kKindSupportView);
  r.title = "QEL — приглашение";
  r.message = fmt::format(
      "{} приглашает вас подключиться к компьютеру «{}».\nРежим: {}\n\nРазрешить подключение?", who,
      host, label);
  r.headline = fmt::format("{} приглашает подключиться", who);
  r.detail = fmt::format("Компьютер: {}", host);
  r.mode_label = label;
  UIAnswer a = promptUI(ctx, env, std::move(r), supportViewPromptTimeout, false);
  SupportViewAnswer out;
  out.accepted = a.accepted;
  out.comment = a.comment;
  out.timed_out = !a.accepted && env.clock->Now() - start >= std::chrono::seconds(297);
  return out;
}

void ShowNotice(const Env& env, std::string_view who, std::string_view mode) {
  Queue q = openQueue(env, false);
  UIRequest r;
  r.id = newID();
  r.kind = std::string(kKindNotice);
  r.title = "Подключение";
  r.headline = orDefault(who, "удалённый пользователь");
  r.mode_label = orDefault(mode, "удалённый доступ");
  r.message = r.headline;
  const std::string name = r.id + ".json";
  if (writeRequest(q, r) || !q.responses || !trayRunning(env)) {
    removeIn(q.requests, name);
    env.log.Info("connection notice without tray");
  } else {
    Clock& clock = *env.clock;
    const TimePoint deadline = clock.Now() + kNoticeWait;
    bool answered = false;
    while (clock.Now() < deadline) {
      if (readResponseFile(*q.responses, name, env.place)) {
        answered = true;
        break;
      }
      clock.SleepUntilSignal(kQueuePoll, Signal());
    }
    removeIn(q.requests, name);
    removeIn(q.responses, name);
    if (answered) return;
    env.log.Info("connection notice tray did not claim request");
  }
  showNoticeWhereUserCanSee(env, r.headline, r.mode_label);
}

void ShowAlert(const Env& env, std::string_view title, std::string_view message) {
  Queue q = openQueue(env, false);
  UIRequest r;
  r.id = newID();
  r.kind = std::string(kKindAlert);
  r.title = TrimSpaceASCII(title).empty() ? std::string("QEL Gateway") : std::string(title);
  r.message = std::string(message);
  const std::string name = r.id + ".json";
  if (writeRequest(q, r) || !q.responses || !trayRunning(env)) {
    removeIn(q.requests, name);
    env.log.Info("connection notice without tray");
    showOKWhereUserCanSee(env, r.title, r.message);
    return;
  }
  Clock& clock = *env.clock;
  const TimePoint start = clock.Now();
  bool claimed = false;
  while (clock.Now() < start + kAlertWait) {
    if (readResponseFile(*q.responses, name, env.place)) break;
    if (!q.requests->Stat(name)) {
      claimed = true;
    } else if (!claimed && clock.Now() >= start + kAlertClaim) {
      removeIn(q.requests, name);
      env.log.Info("connection notice tray did not claim request");
      showOKWhereUserCanSee(env, r.title, r.message);
      return;
    }
    clock.SleepUntilSignal(kQueuePoll, Signal());
  }
  removeIn(q.requests, name);
  removeIn(q.responses, name);
}

Error OpenURLViaTray(const Context& ctx, const Env& env, std::string_view url, Duration limit) {
  std::string u = trimmed(url);
  if (u.empty()) return Error("empty url");
  Queue q = openQueue(env, false);
  UIRequest r;
  r.id = newID();
  r.kind = std::string(kKindOpenScreen);
  r.title = "QEL Screen";
  r.message = "Открытие экрана…";
  r.url = u;
  const std::string name = r.id + ".json";
  if (Error err = writeRequest(q, r)) return err;
  if (!q.responses) return Error("tray queue folder is not available");
  if (limit <= Duration::zero()) limit = kOpenScreenDefault;
  Clock& clock = *env.clock;
  const TimePoint deadline = clock.Now() + limit;
  while (clock.Now() < deadline) {
    if (auto a = readOpenScreenResponse(*q.responses, name, env.place)) {
      removeIn(q.requests, name);
      removeIn(q.responses, name);
      if (a->ok) return {};
      return Error(a->error.empty() ? std::string("tray failed to open screen") : a->error);
    }
    if (!clock.SleepUntilSignal(kQueuePoll, ctx.DoneSignal())) break;
  }
  removeIn(q.requests, name);
  removeIn(q.responses, name);
  return Error("tray did not open screen (is agent tray running?)");
}

void AnnounceConnected(const Env& env, std::string_view requester, std::string_view mode) {
  if (hostsessionui::Quiet(env.place.config_dir)) {
    env.log.Info("connection notice skipped", {{"reason", "quiet"}});
    return;
  }
  const std::string label = connectedMode(mode);
  env.log.Info("connection notice", {{"mode", label}});
  ShowNotice(env, orDefault(requester, "удалённый пользователь"), label);
}

// Runs a script in this process's session with a normal window and waits for it.
static platform::CommandResult runScriptHere(const Env& env, std::string_view script) {
  platform::CommandResult res;
  if (env.own_session == platform::kServicesSession) {
    // The services session has no desktop anybody sees: a box there would wait forever.
    res.err = Error("no user can see a window in the services session");
    return res;
  }
  auto path = writeTempScript(env, "qel-prompt-", script);
  if (!path) {
    res.err = path.error();
    return res;
  }
  platform::Command cmd;
  cmd.program = "powershell.exe";
  cmd.args = scriptArgs("Normal", path->string());
  cmd.dir = path->parent_path();
  cmd.hidden = false;
  res = runCommand(env, cmd);
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  return res;
}

Error runVisibleScript(const Env& env, std::string_view script) {
  return runScriptHere(env, script).err;
}

bool showYesNoFallback(const Env& env, std::string_view title, std::string_view message) {
  return !runVisibleScript(env, yesNoScript(title, message));
}

void showYesNoFallbackToFile(const Env& env, std::string_view title, std::string_view message,
                             const platform::FolderHandle& responses, std::string_view name) {
  if (responses.Stat(name)) return;
  platform::CommandResult res = runScriptHere(env, yesNoScript(title, message));
  // The agent writes the box's answer itself, through the folder handle: the folder is the
  // user's, and a link placed there must not be followed. An answer already there wins.
  if (res.exit_code != 0 && res.exit_code != 1) return;
  if (responses.Stat(name)) return;
  std::string doc =
      std::string(kBOM) + (res.exit_code == 0 ? R"({"accepted":true})" : R"({"accepted":false})");
  (void)responses.WriteNew(name, doc, 0644);
}

void showOKWhereUserCanSee(const Env& env, std::string_view title, std::string_view message) {
  std::string script = okScript(title, message);
  if (startInUserSession(env, "alert-", script)) return;
  (void)runVisibleScript(env, script);
}

void showNoticeWhereUserCanSee(const Env& env, std::string_view who, std::string_view mode) {
  std::string script = noticeScript(who, mode);
  if (startInUserSession(env, "notice-", script)) return;
  auto path = writeTempScript(env, "qel-notice-", script);
  if (!path) return;
  removeLater(env, *path);
  platform::Command cmd;
  cmd.program = powershellExe();
  cmd.args = scriptArgs("Hidden", path->string());
  cmd.hidden = true;
  // Shown once its run ends: the script goes then, or at the latest when its timer fires.
  goTask(env, [env, cmd, path = *path] {
    (void)runCommand(env, cmd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  });
}

}  // namespace qel::hostconsent
