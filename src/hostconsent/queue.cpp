#include "hostconsent/queue.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "agentsession/session.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/namedmutex.h"
#include "platform/sessions.h"
#include "product/product.h"

namespace qel::hostconsent {

namespace {

constexpr std::size_t kMaxRecordBytes = 256 * 1024;

constexpr KindContract kContract[] = {
    {kKindConsent, "id,title,message", "yes_no", true},
    {kKindInvite, "id,kind,invite_id,title,message", "yes_no", true},
    {kKindSupportView, "id,kind,title,message,headline,detail,mode_label", "yes_no_comment", true},
    {kKindNotice, "headline,id,kind,message,mode_label,title", "immediate", false},
    {kKindAlert, "id,kind,message,title", "on_dismiss", false},
    {kKindOpenScreen, "id,kind,message,title,url", "open_screen", false},
};

bool isRecordKind(std::string_view kind) {
  return kind == kKindConsent || kind == kKindInvite || kind == kKindSupportView;
}

bool endsWithJSON(std::string_view name) {
  std::string lower = ToLowerASCII(name);
  return lower.size() > 5 && lower.ends_with(".json");
}

// The request files of a folder that this agent or the tray wrote, decoded, in name order.
std::vector<std::pair<std::string, UIRequest>> listRequests(const platform::FolderHandle& dir,
                                                            const hostsessionui::Place& place) {
  std::vector<std::pair<std::string, UIRequest>> out;
  auto entries = dir.List();
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.dir || e.link || !e.regular || !endsWithJSON(e.name)) continue;
    platform::FolderEntry info;
    auto text = dir.ReadFile(e.name, kMaxRecordBytes, &info);
    if (!text || !hostsessionui::OwnedByTrayOrService(place, info)) continue;
    auto req = decodeRequest(stripUTF8BOM(*text));
    if (req) out.emplace_back(e.name, std::move(*req));
  }
  return out;
}

std::optional<nlohmann::json> readObject(const platform::FolderHandle& dir, std::string_view name,
                                         const hostsessionui::Place& place) {
  platform::FolderEntry info;
  auto text = dir.ReadFile(name, kMaxRecordBytes, &info);
  if (!text || !hostsessionui::OwnedByTrayOrService(place, info)) return std::nullopt;
  auto doc = ParseJson(stripUTF8BOM(*text));
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

std::span<const KindContract> QueueContract() {
  return kContract;
}

const KindContract* FindContract(std::string_view kind) {
  for (const auto& c : kContract) {
    if (c.kind == kind) return &c;
  }
  return nullptr;
}

std::string encodeRequest(const UIRequest& r) {
  if (isRecordKind(r.kind)) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    if (!r.kind.empty()) j["kind"] = r.kind;
    if (!r.invite_id.empty()) j["invite_id"] = r.invite_id;
    j["title"] = r.title;
    j["message"] = r.message;
    if (!r.headline.empty()) j["headline"] = r.headline;
    if (!r.detail.empty()) j["detail"] = r.detail;
    if (!r.mode_label.empty()) j["mode_label"] = r.mode_label;
    return DumpJson(j);
  }
  // nlohmann::json keeps its keys sorted.
  nlohmann::json j = nlohmann::json::object();
  j["id"] = r.id;
  j["kind"] = r.kind;
  j["title"] = r.title;
  j["message"] = r.message;
  if (r.kind == kKindNotice) {
    j["headline"] = r.headline;
    j["mode_label"] = r.mode_label;
  }
  if (r.kind == kKindOpenScreen) j["url"] = r.url;
  return DumpJson(j);
}

Result<UIRequest> decodeRequest(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return Unexpected(Error("request is not an object"));
  UIRequest r;
  for (auto [key, out] :
       std::initializer_list<std::pair<const char*, std::string*>>{{"id", &r.id},
                                                                   {"kind", &r.kind},
                                                                   {"invite_id", &r.invite_id},
                                                                   {"title", &r.title},
                                                                   {"message", &r.message},
                                                                   {"headline", &r.headline},
                                                                   {"detail", &r.detail},
                                                                   {"mode_label", &r.mode_label},
                                                                   {"url", &r.url}}) {
    if (Error err = ReadField(*doc, key, *out)) return Unexpected(err);
  }
  return r;
}

std::string_view stripUTF8BOM(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

std::optional<UIAnswer> readResponseFile(const platform::FolderHandle& dir, std::string_view name,
                                         const hostsessionui::Place& place) {
  auto doc = readObject(dir, name, place);
  if (!doc) return std::nullopt;
  UIAnswer a;
  if (auto* v = FindField(*doc, "accepted"); v && v->is_boolean()) a.accepted = v->get<bool>();
  if (auto* v = FindField(*doc, "comment"); v && v->is_string()) {
    a.comment = std::string(TrimSpaceASCII(v->get<std::string>()));
  }
  return a;
}

std::optional<OpenScreenAnswer> readOpenScreenResponse(const platform::FolderHandle& dir,
                                                       std::string_view name,
                                                       const hostsessionui::Place& place) {
  auto doc = readObject(dir, name, place);
  if (!doc) return std::nullopt;
  const auto* ok = FindField(*doc, "ok");
  const auto* accepted = FindField(*doc, "accepted");
  if (ok && !ok->is_boolean()) ok = nullptr;
  if (accepted && !accepted->is_boolean()) accepted = nullptr;
  if (!ok && !accepted) return std::nullopt;
  OpenScreenAnswer a;
  a.ok = ok ? ok->get<bool>() : accepted->get<bool>();
  if (auto* e = FindField(*doc, "error"); e && e->is_string()) a.error = e->get<std::string>();
  return a;
}

Env DefaultEnv() {
  Env e;
  e.place = hostsessionui::DefaultPlace();
  // The tray is looked for where the place is: the service asks for the console's tray.
  e.tray_running = [session = e.place.session] { return trayAppRunningIn(session); };
  e.is_system = agentsession::ProcessIsSystem();
  e.own_session = platform::CurrentSessionId();
  e.log = DefaultLogger();
  e.start_in_session = [](std::uint32_t session, const std::filesystem::path& exe,
                          const std::vector<std::string>& args) {
    return agentsession::StartInSessionSource(session, exe, args).error;
  };
  return e;
}

bool trayAppRunning() {
  for (const auto& name : product::TrayMutexNames()) {
    if (platform::NamedMutexExists(name)) return true;
  }
  return false;
}

bool trayAppRunningIn(std::uint32_t session) {
  for (const auto& name : product::TrayMutexNames()) {
    if (platform::NamedMutex::Open(name, session)) return true;
  }
  return false;
}

bool waitResponse(const Context& ctx, const Env& env, const platform::FolderHandle& responses,
                  const platform::FolderHandle& requests, std::string_view name, Duration limit,
                  bool default_answer) {
  Clock& clock = *env.clock;
  const TimePoint deadline = clock.Now() + limit;
  while (clock.Now() < deadline) {
    if (auto a = readResponseFile(responses, name, env.place)) {
      (void)requests.Remove(name);
      (void)responses.Remove(name);
      return a->accepted;
    }
    if (!clock.SleepUntilSignal(kQueuePoll, ctx.DoneSignal())) break;
  }
  return default_answer;
}

std::optional<std::string> findPendingInviteRequest(const platform::FolderHandle& requests,
                                                    const platform::FolderHandle& busy,
                                                    std::string_view invite_id,
                                                    const hostsessionui::Place& place) {
  for (const auto* dir : {&requests, &busy}) {
    for (const auto& [name, r] : listRequests(*dir, place)) {
      if (r.kind == kKindInvite && r.invite_id == invite_id && !r.id.empty() &&
          platform::IsPlainName(r.id + ".json")) {
        return r.id;
      }
    }
  }
  return std::nullopt;
}

void purgeInviteDuplicates(const platform::FolderHandle& requests, std::string_view invite_id,
                           const hostsessionui::Place& place) {
  for (const auto& [name, r] : listRequests(requests, place)) {
    if (r.kind == kKindInvite && r.invite_id == invite_id) (void)requests.Remove(name);
  }
}

}  // namespace qel::hostconsent
