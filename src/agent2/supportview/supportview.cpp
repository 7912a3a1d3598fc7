#include "agent2/supportview/supportview.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "agentapi/agentapi.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "desktop/openurl/openurl.h"
#include "platform/sessions.h"
#include "product/product.h"

namespace qel::agent2 {

namespace {

constexpr std::string_view kTitle = "QEL — поддержка";

// Texts from the server go into the log quoted where they could break its line or fields.
std::string field(const std::string& t) {
  return t.empty() ? t : QuoteLogText(t);
}
// An error's text stays as it reads unless it holds a control character (a line break).
std::string text(const Error& err) {
  std::string m = err.Message();
  bool plain = std::none_of(
      m.begin(), m.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return plain ? m : QuoteLogText(m);
}

}  // namespace

void runSupportView(const SupportViewDeps& deps, const Context& ctx, std::mutex& consent_mu,
                    const std::function<void(const std::string&)>& write_ws,
                    const std::string& http_base, const std::string& token, bool insecure,
                    const Logger& log, const agentstatus::Report& req) {
  hostconsent::SupportViewAnswer ans;
  {
    std::lock_guard lock(consent_mu);
    ans = deps.prompt(ctx, req);
  }
  supportViewLog(fmt::format("prompt answered session={} accepted={} timed_out={}",
                             field(req.SessionID), ans.accepted, ans.timed_out));
  agentstatus::Report r;
  r.Type = std::string(agentstatus::kSupportViewResponse);
  r.SessionID = req.SessionID;
  r.Accepted = ans.accepted;
  r.Comment = ans.comment;
  write_ws(agentstatus::Encode(r));
  if (Error err = deps.post_response(ctx, http_base, token, req.SessionID, ans.accepted,
                                     ans.comment, insecure)) {
    log.Warn("support view response http failed",
             {{"session_id", req.SessionID}, {"accepted", ans.accepted}, {"err", err}});
    supportViewLog(fmt::format("http response err: {}", text(err)));
  }
  if (!ans.accepted) {
    if (ans.timed_out) {
      deps.alert(std::string(kTitle),
                 "Запрос поддержки истёк: окно согласия не подтвердили вовремя.\n"
                 "Повторите «Пригласить» на удалённом ПК.");
    }
    return;
  }
  std::string mode = req.Mode;
  if (mode.empty() || mode == "auto") mode = "screen";
  log.Info("support view accepted — opening viewer",
           {{"session_id", req.SessionID}, {"mode", mode}});
  supportViewLog(fmt::format("opening viewer mode={}", field(mode)));
  session::AttachViewerOptions o;
  o.Server = http_base;
  o.ViewerToken = req.ViewerToken;
  o.SessionID = req.SessionID;
  o.Mode = mode;
  o.LaunchRDP = mode == "rdp";
  o.AllowInsecure = insecure;
  o.OpenViaTray = true;
  auto s = deps.attach(ctx, o);
  if (!s) {
    log.Warn("support viewer failed", {{"session_id", req.SessionID}, {"err", s.error()}});
    supportViewLog(fmt::format("viewer failed: {}", text(s.error())));
    deps.alert(std::string(kTitle), "Не удалось открыть сеанс:\n" + s.error().Message());
    return;
  }
  supportViewLog(fmt::format("viewer open ok session={}", field(req.SessionID)));
  (*s)->Done().Wait();
  supportViewLog(fmt::format("viewer closed session={}", field(req.SessionID)));
}

SupportViewDeps traySupportViewDeps(std::function<hostconsent::Env()> env) {
  SupportViewDeps d;
  d.prompt = [env](const Context& ctx, const agentstatus::Report& req) {
    return hostconsent::PromptSupportView(ctx, env(), req.RequesterEmail, req.HostDeviceName,
                                          req.Mode);
  };
  d.post_response = agentapi::PostSupportViewResponse;
  d.alert = [env](const std::string& title, const std::string& text) {
    hostconsent::ShowAlert(env(), title, text);
  };
  d.attach = [env](const Context& ctx, session::AttachViewerOptions o) {
    session::AttachHooks h;
    h.openViaTray = [ctx, env](const std::string& url, Duration limit) {
      return hostconsent::OpenURLViaTray(ctx, env(), url, limit);
    };
    h.openWindow = [env](const std::string& url) -> Error {
      if (env().own_session == platform::kServicesSession) {
        return Error("окно просмотра не показать в сеансе служб: его никто не увидит");
      }
      return desktop::OpenURLAppMaximized(url);
    };
    return session::AttachViewer(ctx, std::move(o), h);
  };
  return d;
}

void supportViewLog(const std::string& text) {
  auto dir = product::ConfigDir();
  if (MakeDirs(dir)) return;
  auto now = std::chrono::system_clock::now();
  // "2006-01-02T15:04:05+03:00" becomes "2006-01-02 15:04:05".
  std::string stamp = FormatRFC3339(now, LocalUtcOffset(now)).substr(0, 19);
  stamp[10] = ' ';
  std::ofstream out(dir / "support-view.log", std::ios::app | std::ios::binary);
  out << stamp << ' ' << text << '\n';
}

}  // namespace qel::agent2
