#include "screen/print/exchange.h"

#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"

namespace qel::screen {

namespace {

constexpr std::size_t kMaxRecordBytes = 64 << 10;
constexpr std::string_view kAddFailed = "не удалось добавить принтер на удалённом ПК";
constexpr std::string_view kNoAnswer = "служба печати не ответила";

nlohmann::ordered_json printersJson(const std::vector<RedirectPrinter>& list) {
  if (list.empty()) return nullptr;
  auto a = nlohmann::ordered_json::array();
  for (const auto& p : list) a.push_back({{"Name", p.Name}, {"Default", p.Default}});
  return a;
}

}  // namespace

std::string encodePrintCmd(const printCmd& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["op"] = c.op;
  j["printers"] = printersJson(c.printers);
  j["session"] = c.session;
  return j.dump();
}

Result<printCmd> decodePrintCmd(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("print request: not an object"));
  printCmd c;
  try {
    c.id = j->value("id", 0);
    c.op = j->value("op", "");
    c.session = j->value("session", 0u);
    if (auto it = j->find("printers"); it != j->end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) continue;
        c.printers.push_back({p.value("Name", ""), p.value("Default", false)});
      }
    }
  } catch (const std::exception& e) {
    return Unexpected(Errorf("print request: {}", e.what()));
  }
  return c;
}

std::string encodePrintCmdResult(const printCmdResult& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["ok"] = r.ok;
  j["error"] = r.error;
  return j.dump();
}

Result<printCmdResult> decodePrintCmdResult(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Error("print response: not an object"));
  printCmdResult r;
  try {
    r.id = j->value("id", 0);
    r.ok = j->value("ok", false);
    r.error = j->value("error", "");
  } catch (const std::exception& e) {
    return Unexpected(Errorf("print response: {}", e.what()));
  }
  return r;
}

Error printPipeCall(const Context& ctx, const PrintPipeOptions& o, std::string_view op,
                    const std::vector<RedirectPrinter>& printers) {
  Clock& clock = o.clock ? *o.clock : RealClock();
  // The service makes the folder; without it nobody would answer.
  auto dir = platform::FolderHandle::Open(o.root / sessionPrintFolder(o.session));
  if (!dir) return Error(std::string(kNoAnswer));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch())
                .count();
  int id = static_cast<int>(ns & 0x7FFFFFFF);
  if (id == 0) id = 1;
  printCmd cmd{id, std::string(op), printers, o.session};
  (void)dir->Remove("response.json");
  if (Error err = dir->WriteReplace("request.json", encodePrintCmd(cmd), 0644)) return err;
  const TimePoint start = clock.Now();
  while (true) {
    if (auto text = dir->ReadFile("response.json", kMaxRecordBytes)) {
      auto r = decodePrintCmdResult(*text);
      if (r && r->id == id) {
        if (r->ok) return {};
        return Error(r->error.empty() ? std::string(kAddFailed) : r->error);
      }
    }
    if (clock.Now() - start >= o.wait) break;
    if (!clock.SleepUntilSignal(o.poll, ctx.DoneSignal())) return ctx.Err();
  }
  return Error(std::string(kNoAnswer));
}

PrintService::PrintService(PrintServiceOptions o)
    : o_(std::move(o)),
      spooler_(o_.spooler ? o_.spooler : &platform::SystemSpooler()),
      log_(o_.log ? *o_.log : DefaultLogger()),
      self_(o_.service_user ? *o_.service_user : platform::CurrentUserID()) {
  if (o_.root.empty()) o_.root = printJobRoot();
  if (!o_.sessions) o_.sessions = [] { return platform::SessionAccounts(); };
}

Error PrintService::StartPrintService() {
  Error err = MakeDirs(o_.root, 0755);
  if (!err) {
    // Only the service may add or rename entries here: a folder someone else made first is not
    // taken over.
    auto root = platform::FolderHandle::Open(o_.root);
    if (!root) {
      err = root.error();
    } else if (auto self = root->Self(); !self || self->owner != self_) {
      err = Errorf("print folder {} is not the service's own", o_.root.string());
    } else {
      err = root->Protect(self_, 0755);
    }
  }
  PrintQueues(*spooler_, log_).RemoveSessionPrinters(std::nullopt);
  return err;
}

std::optional<platform::FolderHandle> PrintService::sessionFolder(
    const platform::FolderHandle& root, const platform::SessionAccount& a) {
  // The ports folder: the spooler writes there, only the service may change it.
  auto ports = root.MakeSub(sessionPortsFolder(a.session), 0755);
  if (!ports) return std::nullopt;
  if (auto st = ports->Self(); !st || st->owner != self_) {
    return std::nullopt;
  }
  (void)ports->Protect(self_, 0755);
  // The exchange folder: the session user's, reachable by the service.
  auto dir = root.MakeSub(sessionPrintFolder(a.session), 0700);
  if (!dir) return std::nullopt;
  if (Error err = dir->Protect(a.user, 0700)) return std::nullopt;
  return *dir;
}

void PrintService::PollPrintRequest() {
  auto root = platform::FolderHandle::Open(o_.root);
  if (!root) return;
  // A print folder that is not the service's own could be changed under it by others.
  if (auto me = root->Self(); !me || me->owner != self_) return;
  for (const auto& a : o_.sessions()) {
    auto dir = sessionFolder(*root, a);
    if (dir) pollSession(*dir, a);
  }
}

void PrintService::pollSession(const platform::FolderHandle& dir,
                               const platform::SessionAccount& a) {
  platform::FolderEntry info;
  auto text = dir.ReadFile("request.json", kMaxRecordBytes, &info);
  if (!text) return;
  auto cmd = decodePrintCmd(*text);
  if (!cmd) return;
  int& last = done_[a.session];
  if (cmd->id == 0 || cmd->id == last) return;
  if (info.owner != a.user && info.owner != self_) {
    last = cmd->id;
    log_.Warn(
        "print request refused",
        {{"session", a.session}, {"reason", "owner"}, {"owner", info.owner}, {"user", a.user}});
    return;
  }
  if (cmd->session != a.session) {
    last = cmd->id;
    log_.Warn("print request refused",
              {{"session", a.session}, {"reason", "session"}, {"named", cmd->session}});
    return;
  }
  QueueScope scope{o_.root / sessionPortsFolder(a.session), a.user};
  PrintQueues queues(*spooler_, log_);
  Error err;
  if (cmd->op == "on") {
    auto q = queues.installRedirectPrinters(cmd->printers, scope);
    if (!q) err = q.error();
  } else if (cmd->op == "off") {
    queues.RemoveSessionPrinters(scope);
  } else {
    err = Error("неизвестная команда");
  }
  if (err) {
    log_.Error("print redirect", {{"session", a.session}, {"op", cmd->op}, {"err", err.Message()}});
  } else {
    log_.Info("print redirect", {{"session", a.session}, {"op", cmd->op}, {"ok", true}});
  }
  printCmdResult r{cmd->id, !err, err ? err.Message() : ""};
  (void)dir.WriteReplace("response.json", encodePrintCmdResult(r), 0644);
  last = cmd->id;
  (void)dir.Remove("request.json");
}

void RunPrintService(const Context& ctx, PrintService& svc, Clock& clock, Duration every) {
  while (!ctx.Done()) {
    svc.PollPrintRequest();
    if (!clock.SleepUntilSignal(every, ctx.DoneSignal())) return;
  }
}

}  // namespace qel::screen
