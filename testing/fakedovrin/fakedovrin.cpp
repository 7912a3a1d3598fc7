#include "fakedovrin/fakedovrin.h"

#include <fstream>

#include "base/fileutil.h"

namespace qel::fakedovrin {

namespace fs = std::filesystem;

namespace {

fixtures::ServerResponse answer(int status, const ordered_json& body) {
  fixtures::ServerResponse r;
  r.status = status;
  r.header.Set("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

fixtures::ServerResponse refuse(int status, const std::string& msg) {
  return answer(status, ordered_json{{"error", msg}});
}

// The keys of an object in order, for the strict body checks.
std::vector<std::string> keys(const ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

bool textList(const ordered_json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

FakeDovrin::FakeDovrin(Options options) : options_(std::move(options)) {
  status_ = ordered_json{{"organization", ""},
                         {"state", "disabled"},
                         {"reason", kUnboundReason},
                         {"effective_processes", ordered_json::array()},
                         {"assigned_processes", nullptr},
                         {"allow_user_additions", options_.allow_user_additions},
                         {"local_processes", ordered_json::array()},
                         {"resources", ordered_json::array()},
                         {"active_proxied_processes", ordered_json::array()},
                         {"runtime_running", false},
                         {"runtime_error", ""},
                         {"tunnel_mode", ""},
                         {"updated_at", "2026-01-01T00:00:00Z"}};
}

Result<std::unique_ptr<FakeDovrin>> FakeDovrin::Start(Options options) {
  std::unique_ptr<FakeDovrin> f(new FakeDovrin(std::move(options)));
  auto http = fixtures::HTTPServer::Start();
  if (!http) return Unexpected(http.error());
  f->http_ = std::move(*http);
  FakeDovrin* self = f.get();
  f->http_->Handle("/", [self](const fixtures::ServerRequest& req) { return self->serve(req); });
  return f;
}

FakeDovrin::~FakeDovrin() {
  {
    std::lock_guard lk(mu_);
    ending_ = true;
  }
  released_.notify_all();
  if (http_) http_->Stop();
}

std::string FakeDovrin::URL() const {
  return http_->URL();
}

Error FakeDovrin::WriteEndpointFile(const fs::path& app_data, const ordered_json& body) {
  fs::path dir = app_data / "QEL.Dovrin";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("fakedovrin: {}: {}", dir.string(), ec.message());
  return WriteFileAtomic(dir / "engine_ipc.json", body.dump(2), 0600);
}

Error FakeDovrin::WriteEndpoint(const fs::path& app_data) const {
  return WriteEndpointFile(app_data, ordered_json{{"addr", URL()}, {"token", options_.token}});
}

ordered_json FakeDovrin::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void FakeDovrin::Patch(const ordered_json& patch) {
  std::lock_guard lk(mu_);
  for (const auto& [k, v] : patch.items()) status_[k] = v;
}

void FakeDovrin::Script(const std::string& route, Scripted a) {
  std::lock_guard lk(mu_);
  scripts_[route] = std::move(a);
}

void FakeDovrin::ClearScripts() {
  std::lock_guard lk(mu_);
  scripts_.clear();
}

void FakeDovrin::ReleaseHolds() {
  {
    std::lock_guard lk(mu_);
    hold_generation_++;
  }
  released_.notify_all();
}

ordered_json FakeDovrin::Binding() const {
  std::lock_guard lk(mu_);
  return binding_;
}

std::vector<Seen> FakeDovrin::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<Seen> FakeDovrin::Requests(const std::string& route) const {
  std::vector<Seen> out;
  for (Seen& s : Requests()) {
    if (s.route() == route) out.push_back(std::move(s));
  }
  return out;
}

fixtures::ServerResponse FakeDovrin::serve(const fixtures::ServerRequest& req) {
  Seen s{req.method, req.path, req.header.Get("X-Dovrin-IPC-Token"), req.header.Get("Content-Type"),
         req.body};
  const std::string route = s.route();
  std::unique_lock lk(mu_);
  seen_.push_back(s);
  if (auto it = scripts_.find(route); it != scripts_.end()) {
    Scripted a = it->second;
    if (a.times > 0 && --it->second.times == 0) scripts_.erase(it);
    if (a.hold) {
      int generation = hold_generation_;
      released_.wait(lk, [&] { return ending_ || hold_generation_ != generation; });
      if (!a.answer_on_release || ending_) {
        fixtures::ServerResponse r;
        r.status = 503;
        r.close = true;
        return r;
      }
    }
    fixtures::ServerResponse r;
    r.status = a.status;
    r.header.Set("Content-Type", a.content_type);
    r.body = a.body;
    return r;
  }
  if (s.token != options_.token) return refuse(401, "invalid ipc token");
  ordered_json body;
  if (req.method == "POST" && !req.body.empty()) {
    if (s.content_type != "application/json") return refuse(415, "expected application/json");
    body = ordered_json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return refuse(400, "body is not a JSON object");
  }
  return model(route, body);
}

void FakeDovrin::becomeBound() {
  bound_ = true;
  status_["organization"] = options_.organization;
  status_["state"] = "enabled";
  status_["reason"] = kRunningReason;
  status_["effective_processes"] = options_.assigned;
  status_["assigned_processes"] = options_.assigned;
  status_["runtime_running"] = true;
  status_["runtime_error"] = "";
  status_["tunnel_mode"] = "vless";
  status_["active_proxied_processes"] = options_.assigned.empty()
                                            ? ordered_json::array()
                                            : ordered_json::array({options_.assigned[0]});
}

fixtures::ServerResponse FakeDovrin::model(const std::string& route, const ordered_json& body) {
  // mu_ is held.
  if (route == "GET /status") return answer(200, status_);
  if (route == "POST /processes") {
    if (keys(body) != std::vector<std::string>{"processes"} || !textList(body["processes"])) {
      return refuse(400, "expected {processes: [text]}");
    }
    status_["local_processes"] = body["processes"];
    return answer(200, ordered_json{{"ok", true}});
  }
  if (route == "POST /resources") {
    if (keys(body) != std::vector<std::string>{"resources"} || !body["resources"].is_array()) {
      return refuse(400, "expected {resources: [...]}");
    }
    for (const auto& r : body["resources"]) {
      if (!r.is_object() || keys(r) != std::vector<std::string>{"name", "mole"} ||
          !r["name"].is_string() || !r["mole"].is_boolean()) {
        return refuse(400, "expected {name, mole}");
      }
    }
    status_["resources"] = body["resources"];
    return answer(200, ordered_json{{"ok", true}});
  }
  if (route == "POST /mole") {
    if (keys(body) != std::vector<std::string>{"name", "enabled"} || !body["name"].is_string() ||
        !body["enabled"].is_boolean()) {
      return refuse(400, "expected {name, enabled}");
    }
    for (auto& r : status_["resources"]) {
      if (r["name"] == body["name"]) {
        r["mole"] = body["enabled"];
        return answer(200, ordered_json{{"ok", true}});
      }
    }
    return refuse(404, "no such site");
  }
  if (route == "POST /stop") {
    status_["runtime_running"] = false;
    status_["reason"] = kStoppedReason;
    status_["active_proxied_processes"] = ordered_json::array();
    return answer(200, ordered_json{{"ok", true}});
  }
  if (route == "POST /binding") {
    if (keys(body) != std::vector<std::string>{"gateway", "token", "hostname"}) {
      return refuse(400, "expected {gateway, token, hostname}");
    }
    binding_ = body;
    return answer(200, ordered_json{{"ok", true}});
  }
  if (route == "POST /restart") {
    if (!bound_ && binding_.is_null()) {
      for (const fs::path& f : options_.config_files) {
        auto text = ReadFileLimited(f, 1 << 20);
        if (!text) continue;
        ordered_json cfg = ordered_json::parse(*text, nullptr, false);
        if (cfg.is_object() && cfg.value("gateway", "") != "" &&
            cfg.value("agent_token", "") != "") {
          binding_ = ordered_json{{"gateway", cfg["gateway"]},
                                  {"token", cfg["agent_token"]},
                                  {"hostname", cfg.value("hostname", "")}};
          break;
        }
      }
    }
    if (!binding_.is_null()) {
      becomeBound();
    } else {
      status_["runtime_running"] = true;
    }
    return answer(200, ordered_json{{"ok", true}});
  }
  return refuse(404, "no such route");
}

}  // namespace qel::fakedovrin
