#include "faketray/faketray.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "hostconsent/queue.h"

namespace qel::faketray {

namespace fs = std::filesystem;

Tray::Tray(hostsessionui::Place place, Options o, std::function<void(const std::string&)> report)
    : place_(std::move(place)), o_(std::move(o)), report_(std::move(report)) {}

void Tray::Poll() {
  fs::path dir = place_.config_dir / "ui" / std::to_string(place_.session);
  std::error_code ec;
  fs::path requests = dir / hostconsent::kRequestsFolder;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(requests, ec)) {
    std::string n = e.path().filename().string();
    if (n.ends_with(".json")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) serve(dir, n);

  for (const auto& e : fs::directory_iterator(dir / "incoming", ec)) {
    std::string n = e.path().filename().string();
    if (!n.ends_with(".json")) continue;
    auto text = ReadFileLimited(e.path(), 1 << 16);
    if (!text) continue;
    auto doc = ParseJson(*text);
    if (!doc || !doc->is_object()) continue;
    std::string id = doc->value("session_id", "");
    if (incoming_.insert(id).second) {
      report_(DumpJson(nlohmann::json{{"event", "incoming"}, {"record", *doc}}));
    }
    if (!ended_ && !o_.end_session.empty() && id == o_.end_session) {
      ended_ = true;
      fs::path marker =
          o_.end_via_incoming ? dir / "incoming" / (id + ".end") : dir / "end-session" / id;
      fs::create_directories(marker.parent_path(), ec);
      std::ofstream(marker) << "end";
      report_(DumpJson(nlohmann::json{{"event", "ended"}, {"session_id", id}}));
    }
  }
}

void Tray::serve(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::path busy = dir / hostconsent::kBusyFolder;
  fs::create_directories(busy, ec);
  // Claimed before anything is shown: a request that stays in "requests" is unclaimed.
  fs::rename(dir / hostconsent::kRequestsFolder / name, busy / name, ec);
  if (ec) return;
  auto text = ReadFileLimited(busy / name, 1 << 20);
  auto req = text ? hostconsent::decodeRequest(hostconsent::stripUTF8BOM(*text))
                  : Result<hostconsent::UIRequest>(Unexpected(text.error()));
  if (!req) {
    fs::remove(busy / name, ec);
    return;
  }
  const hostconsent::KindContract* c = hostconsent::FindContract(req->kind);
  report_(DumpJson(nlohmann::json{{"event", "request"},
                                  {"kind", req->kind},
                                  {"id", req->id},
                                  {"title", req->title},
                                  {"message", req->message},
                                  {"url", req->url},
                                  {"keys", c ? std::string(c->keys) : ""}}));
  if (o_.claim_only || !c) return;
  nlohmann::json answer;
  std::string_view how = c->answer;
  if (how == "yes_no") {
    answer = {{"accepted", o_.accept}};
  } else if (how == "yes_no_comment") {
    answer = {{"accepted", o_.accept}};
    if (!o_.comment.empty()) answer["comment"] = o_.comment;
  } else if (how == "open_screen") {
    const bool ok = o_.open_screen_error.empty();
    answer = {{"ok", ok}, {"accepted", ok}, {"error", o_.open_screen_error}};
  } else {
    answer = {{"accepted", true}};
  }
  fs::path responses = dir / hostconsent::kResponsesFolder;
  fs::create_directories(responses, ec);
  // Written whole: the agent sees the final name only once the content is complete.
  fs::path tmp = responses / (name + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary);
    out << "\xEF\xBB\xBF" << DumpJson(answer);
  }
  fs::rename(tmp, responses / name, ec);
  fs::remove(busy / name, ec);
}

}  // namespace qel::faketray
