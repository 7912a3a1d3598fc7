#include "clientengine/invite.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "clientengine/agent_install.h"
#include "clientengine/routes.h"
#include "netutil/escape.h"
#include "netutil/policy.h"
#include "platform/procenv.h"
#include "platform/programfiles.h"

namespace qel::clientengine {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSignInFirst = "сначала войдите";
constexpr std::string_view kAlreadyOpen = "Приглашение уже открыто на этом компьютере.";
constexpr std::string_view kNoCode = "Сервер не выдал код приглашения.";
constexpr std::string_view kClosed = "Приглашение закрыто.";
constexpr std::string_view kNotOpen = "Приглашение не открыто.";
constexpr std::string_view kNoSession = "нет сеанса";
constexpr std::string_view kTail =
    " Приглашение без кода подключает к разовому сеансу и закончится вместе с этой вкладкой.";
constexpr std::string_view kGuestNote =
    "Пока это окно открыто, к этому компьютеру можно подключиться по коду через действие "
    "«Подключиться по коду» программы оператора. Служба на компьютер не устанавливается.";

Reply err(int status, std::string_view text) {
  return {status, DumpJson(ojson{{"error", text}})};
}

std::string trim(std::string_view s) {
  return std::string(TrimSpaceASCII(s));
}

bool bodyTexts(const httpserver::Request& r,
               std::initializer_list<std::pair<const char*, std::string*>> f) {
  return DecodeTexts(r.body, f);
}

InviteHooks hooksOf(const Engine& e) {
  InviteHooks h = e.invite_hooks;
  if (!h.executable) h.executable = [] { return platform::ExecutablePath(); };
  if (!h.agent_state) h.agent_state = [] { return agentServiceState(); };
  if (!h.hostname) h.hostname = [] { return platform::ComputerName(); };
  return h;
}

Result<std::filesystem::path> oneshotBinary(const InviteHooks& h) {
  auto exe = h.executable();
  if (!exe) return Unexpected(Error(std::string(kMissingOneshot)));
  auto p = exe->parent_path() / platform::ProgramFile(platform::kOneshotProgram);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec))
    return Unexpected(Error(std::string(kMissingOneshot)));
  return p;
}

// Closes the child's input and waits up to limit for its exit; kills it when it does not come.
void stopChild(platform::Process& proc, InviteChild& child, Duration limit) {
  if (auto in = proc.Stdin()) (void)in->Close();
  std::unique_lock lk(child.mu);
  if (!child.cv.wait_for(lk, limit, [&] { return child.done; })) {
    lk.unlock();
    (void)proc.KillGroup();
    lk.lock();
    child.cv.wait(lk, [&] { return child.done; });
  }
}

// Starts the exit waiter and the line reader of a child.
std::shared_ptr<InviteChild> watchChild(std::shared_ptr<platform::Process> proc) {
  auto child = std::make_shared<InviteChild>();
  std::thread([proc, child] {
    (void)proc->Wait();
    std::lock_guard lk(child->mu);
    child->done = true;
    child->cv.notify_all();
  }).detach();
  std::thread([out = proc->Stdout(), child] {
    std::string line;
    Error failure;
    std::uint8_t c = 0;
    for (;;) {
      auto n = out->Read(MutableByteView(&c, 1));
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    std::lock_guard lk(child->mu);
    if (!line.empty()) {
      child->line = std::move(line);
    } else {
      child->read_error = failure ? failure : Error(ErrEOF);
    }
    child->cv.notify_all();
  }).detach();
  return child;
}

// The child's first line, or nullopt when it exits, fails to read or stays silent past limit.
// A child that printed its line and exited at once still has it in the pipe: after the exit the
// reader gets up to drain to finish.
std::optional<std::string> readInviteLine(InviteChild& child, Duration limit, Duration drain) {
  std::unique_lock lk(child.mu);
  auto read = [&] { return child.line || child.read_error; };
  child.cv.wait_for(lk, limit, [&] { return read() || child.done; });
  if (!read() && child.done) child.cv.wait_for(lk, drain, read);
  return child.line;
}

void chooseHost(const InviteHooks& h, const std::shared_ptr<api::Client>& client, InviteProc& inv) {
  auto [installed, running] = h.agent_state();
  if (installed && running && client) {
    std::string host = ToLowerText(trim(h.hostname()));
    if (auto devs = client->ListDevices()) {
      for (const auto& d : *devs) {
        if (d.id.empty() || d.id == inv.device_id || trim(d.org_id).empty()) continue;
        if (ToLowerText(trim(d.name)) != host || ToLowerASCII(d.status) != "online") continue;
        inv.host_id = d.id;
        inv.host_via = "agent";
        inv.note = "Приглашение без кода откроет ваш экран через установленный агент.";
        return;
      }
    }
  }
  inv.host_id = inv.device_id;
  inv.host_via = "oneshot";
  std::string head = !installed ? "Агент на этом компьютере не установлен."
                     : !running ? "Агент установлен, но не запущен."
                                : "Установленный агент сейчас не в сети.";
  inv.note = head + std::string(kTail);
}

std::string inviteReply(const InviteProc& inv) {
  return DumpJson(ojson{{"code", inv.code},
                        {"password", inv.password},
                        {"name", inv.name},
                        {"device_id", inv.device_id},
                        {"host_device_id", inv.host_id},
                        {"host_via", inv.host_via},
                        {"note", inv.note}});
}

Reply openInvite(Engine& e, const std::string& server, bool signed_in) {
  std::uint64_t gen = e.BeginInvite();
  if (gen == 0) return err(409, kAlreadyOpen);
  auto fail = [&](int status, std::string_view text) {
    e.DropPlaceholder(gen);
    return err(status, text);
  };
  InviteHooks h = hooksOf(e);
  auto bin = oneshotBinary(h);
  if (!bin) return fail(400, kMissingOneshot);
  std::string addr = trim(server);
  if (addr.empty()) return fail(400, "не задан адрес сервера");

  platform::ProcessOptions o;
  o.program = bin->string();
  o.args = {"--oneshot-headless", "--server", addr};
  if (netutil::NeedsTLSSkipVerify(addr)) o.args.push_back("--allow-insecure");
  o.dir = bin->parent_path();
  o.hidden = true;
  o.std_in = platform::Stdio::Pipe();
  o.std_out = platform::Stdio::Pipe();
  o.std_err = platform::Stdio::Null();
  auto started = platform::StartProcess(o);
  if (!started) return fail(500, "не удалось открыть приглашение");
  std::shared_ptr<platform::Process> proc = std::move(*started);
  auto child = watchChild(proc);

  auto line = readInviteLine(*child, h.line_wait, h.short_stop);
  auto stopFail = [&](int status, std::string_view text) {
    stopChild(*proc, *child, h.short_stop);
    return fail(status, text);
  };
  if (!line) return stopFail(502, kNoCode);
  auto j = ParseJson(*line);
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find(key);
    if (it == j->end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto code = text("code"), password = text("password"), name = text("name"),
       device = text("device_id"), error = text("error");
  if (!code || !password || !name || !device || !error || !error->empty() || code->empty() ||
      password->empty()) {
    std::string why = error ? trim(*error) : "";
    return stopFail(502, why.empty() ? kNoCode : std::string_view(why));
  }
  if (!e.HoldsPlaceholder(gen)) return stopFail(409, kClosed);

  auto inv = std::make_shared<InviteProc>();
  inv->gen = gen;
  inv->proc = proc;
  inv->child = child;
  inv->code = *code;
  inv->password = *password;
  inv->name = *name;
  inv->device_id = *device;
  auto client = signed_in ? e.SnapshotClient() : nullptr;
  if (signed_in) {
    chooseHost(h, client, *inv);
  } else {
    inv->host_id = inv->device_id;
    inv->host_via = "oneshot";
    inv->note = std::string(kGuestNote);
  }
  if (!e.PlaceInvite(gen, inv)) {
    stopChild(*proc, *child, h.short_stop);
    return err(409, kClosed);
  }
  if (signed_in && inv->host_via == "agent" && !inv->host_id.empty() && client) {
    (void)client->BindOneshot(inv->code, inv->host_id);
  }
  return {200, inviteReply(*inv)};
}

}  // namespace

Reply InviteStart(Engine& e) {
  if (!e.SnapshotClient()) return err(401, kSignInFirst);
  return openInvite(e, e.Login().server, true);
}

Reply GuestHost(Engine& e, const httpserver::Request& r) {
  std::string server;
  if (!bodyTexts(r, {{"server", &server}})) return err(400, "не разобрать запрос");
  server = trim(server);
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.empty()) return err(400, "нужен сервер");
  if (server.find("://") == std::string::npos) server = "https://" + server;
  return openInvite(e, server, false);
}

Reply InviteInfo(Engine& e) {
  auto inv = e.CurrentInvite();
  if (!inv || inv->code.empty()) return err(404, kNotOpen);
  return {200, inviteReply(*inv)};
}

Reply InviteStop(Engine& e) {
  auto inv = e.TakeInvite();
  if (inv && inv->proc) stopChild(*inv->proc, *inv->child, hooksOf(e).stop_wait);
  return {200, DumpJson(ojson{{"ok", true}})};
}

Reply InviteCall(Engine& e, const httpserver::Request& r) {
  auto client = e.SnapshotClient();
  if (!client) return err(401, kSignInFirst);
  std::string device;
  if (!bodyTexts(r, {{"device_id", &device}})) return err(400, "укажите компьютер");
  device = trim(device);
  auto inv = e.CurrentInvite();
  if (!inv || inv->code.empty() || inv->host_id.empty())
    return err(409, "Сначала откройте приглашение.");
  if (device.empty() || device == inv->host_id || device == inv->device_id)
    return err(400, "Выберите другой компьютер.");
  if (inv->host_via == "oneshot") {
    if (auto c = client->ClaimOneshot(inv->code, inv->password); !c)
      return err(502, c.error().Message());
  }
  Duration pause = hooksOf(e).call_pause;
  Error last;
  for (int attempt = 1; attempt <= 8; attempt++) {
    auto res = client->CreateSupportInvite(device, inv->host_id, "screen");
    if (res) {
      if (!res->session_id.empty())
        return {200, DumpJson(ojson{{"status", "waiting"}, {"session_id", res->session_id}})};
      break;
    }
    last = res.error();
    if (ToLowerText(last.Message()).find("offline") == std::string::npos || attempt == 8) break;
    std::this_thread::sleep_for(pause);
  }
  std::string why = last ? trim(last.Message()) : "";
  return err(502, why.empty() ? "Не удалось отправить приглашение." : why);
}

Reply InviteCallStatus(Engine& e, std::string_view raw_id) {
  auto client = e.SnapshotClient();
  if (!client) return err(401, kSignInFirst);
  std::string id = trim(raw_id);
  if (id.empty()) return err(400, kNoSession);
  auto seg = netutil::IDSegment(id);
  if (!seg) return err(400, kBadID);
  api::RawReply raw;
  Error ge = client->AuthedGet("/api/sessions/" + *seg + "/invite-result", raw);
  if (!ge && raw.status == 200) return {200, raw.body};
  auto s = client->GetSession(id);
  std::string status = "declined";
  if (s) {
    status = (s->status == "active" || s->status == "accepted") ? "accepted"
             : (s->status == "closed" || s->status == "failed") ? "declined"
                                                                : "waiting";
  }
  return {200, DumpJson(ojson{{"status", status}, {"comment", ""}})};
}

Reply InviteCallCancel(Engine& e, const httpserver::Request& r) {
  auto client = e.SnapshotClient();
  if (!client) return err(401, kSignInFirst);
  std::string id;
  if (!bodyTexts(r, {{"session_id", &id}}) || trim(id).empty()) return err(400, kNoSession);
  if (Error de = client->DeleteSession(trim(id))) return err(502, de.Message());
  return {200, DumpJson(ojson{{"status", "cancelled"}})};
}

}  // namespace qel::clientengine
