#include "clientengine/screens.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "clientengine/rdpaccounts.h"
#include "clientengine/routes.h"
#include "netutil/url.h"
#include "setup/setup.h"

namespace qel::clientengine {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::pair<int, std::string> failure(int status, std::string_view text) {
  return {status, DumpJson(ojson{{"error", text}})};
}

struct screenRequest {
  std::string device_id, name, account_id;
  unsigned host_session_id = 0;
  bool console = false;
};

bool decodeRequest(std::string_view body, screenRequest& q) {
  auto j = FirstJSONValue(body);
  if (!j || !(j->is_object() || j->is_null())) return false;
  if (j->is_null()) return true;
  return !ReadField(*j, "device_id", q.device_id) && !ReadField(*j, "name", q.name) &&
         !ReadField(*j, "account_id", q.account_id) &&
         !ReadField(*j, "host_session_id", q.host_session_id) &&
         !ReadField(*j, "console", q.console);
}

// Cancels an open when it outlives its limit or the UI drops the request, unless the session
// has been handed to the table first.
class requestWatcher {
 public:
  requestWatcher(const Context& request, CancelFunc cancel, Duration limit)
      : cancel_(std::move(cancel)) {
    auto [wctx, wcancel] = WithTimeout(request, limit);
    stop_ = wcancel;
    task_ = std::thread([this, wctx = wctx] {
      wctx.Wait();
      std::lock_guard lk(mu_);
      if (!handed_ && !returned_) cancel_();
    });
  }
  ~requestWatcher() {
    {
      std::lock_guard lk(mu_);
      returned_ = true;
    }
    stop_();
    task_.join();
  }
  // The session table takes the cancel over (under the watcher's lock, so a late timer or a
  // dropped request never cancels a session of the table).
  template <class F>
  void handOver(F&& put) {
    std::lock_guard lk(mu_);
    handed_ = true;
    put();
  }

 private:
  CancelFunc cancel_, stop_;
  std::mutex mu_;
  bool handed_ = false, returned_ = false;
  std::thread task_;
};

}  // namespace

Result<std::string> ViewerWebSocket(std::string_view address) {
  auto u = netutil::ParseURL(TrimSpaceASCII(address));
  if (!u) return Unexpected(u.error());
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return Unexpected(Error("адрес окна экрана не локальный http"));
  }
  return scheme + "://" + u->host + "/ws?pixels=1";
}

namespace {

// Opens a screen or RDP session for the request and hands it to the session table.
std::pair<int, std::string> openTunnel(Engine& e, const httpserver::Request& r,
                                       const std::string& mode, Duration limit) {
  screenRequest q;
  if (!decodeRequest(r.body, q)) return failure(400, "не разобрать запрос");
  q.device_id = std::string(TrimSpaceASCII(q.device_id));
  if (q.device_id.empty()) return failure(400, "нужен компьютер");
  auto client = e.SnapshotClient();
  std::string server = e.Login().server;
  if (!client || server.empty()) return failure(401, "сначала войдите");

  // The session outlives the request: its lifetime does not hang on the request's context.
  auto [life, stop] = WithCancel(Context());
  requestWatcher watcher(r.context, stop, limit);

  bool rdp = mode == "rdp";
  RDPLogin login;
  if (std::string account(TrimSpaceASCII(q.account_id)); rdp && !account.empty()) {
    auto found = RDPSecret(e, q.device_id, account);
    if (!found) {
      stop();
      return failure(409, found.error().Message());
    }
    login = std::move(*found);
  }

  session::ConnectOptions o;
  o.Server = server;
  o.Token = client->Token();
  o.DeviceID = q.device_id;
  o.DeviceName = std::string(TrimSpaceASCII(q.name));
  o.Mode = mode;
  o.HostSessionID = q.host_session_id;
  o.LaunchRDP = rdp;
  o.RDPUser = std::move(login.user);
  o.RDPPassword = std::move(login.password);
  o.RDPConsole = rdp && q.console;
  o.Support = false;
  o.RefreshAuth = [&e]() { return e.Refresh(); };
  o.Headless = true;
  o.ViewerDeviceID = setup::LocalDeviceID();

  auto open = e.Opener();
  auto sess = open(life, o);
  if (!sess && api::IsAuthError(sess.error())) {
    if (auto fresh = e.Relogin()) {
      o.Token = (*fresh)->Token();
      sess = open(life, o);
    }
  }
  std::fill(o.RDPPassword.begin(), o.RDPPassword.end(), '\0');
  if (!sess) {
    stop();
    return failure(502, OperatorFailureText(sess.error()));
  }
  std::string ws;
  if (!rdp) {
    auto url = ViewerWebSocket((*sess)->ViewerURL);
    if (!url) {
      (*sess)->Close();
      stop();
      return failure(502, url.error().Message());
    }
    ws = *url;
  }
  std::string id = (*sess)->SessionID();
  auto live = std::make_shared<LiveScreen>(LiveScreen{*sess, stop});
  watcher.handOver([&] { e.PutScreen(id, live); });
  // A screen session stays in the table until DELETE names it, also after it ended by itself
  // (DELETE then deletes its server session); an RDP session leaves it when it ends.
  if (rdp) {
    std::weak_ptr<session::ActiveSession> weak = *sess;
    AfterFunc((*sess)->context(), [&e, id, weak] {
      if (auto s = weak.lock()) e.ForgetScreen(id, s.get());
    });
    return {200, DumpJson(ojson{{"mode", "rdp"}, {"session_id", id}})};
  }
  return {200, DumpJson(ojson{{"session_id", id}, {"viewer_ws", ws}})};
}

}  // namespace

std::pair<int, std::string> OpenScreen(Engine& e, const httpserver::Request& r, Duration limit) {
  return openTunnel(e, r, "screen", limit);
}

std::pair<int, std::string> OpenRDP(Engine& e, const httpserver::Request& r, Duration limit) {
  return openTunnel(e, r, "rdp", limit);
}

std::pair<int, std::string> RDPOpen(Engine& e) {
  ojson ids = ojson::array();
  for (const auto& id : e.LiveRDPSessions()) ids.push_back(id);
  return {200, DumpJson(ojson{{"sessions", ids}})};
}

namespace {

void closeLive(const LiveScreen& live) {
  if (live.sess) live.sess->Close();
  if (live.stop) live.stop();
}

}  // namespace

std::pair<int, std::string> CloseScreen(Engine& e, const std::string& raw) {
  std::string id(TrimSpaceASCII(raw));
  if (auto live = e.TakeScreen(id)) closeLive(*live);
  return {200, DumpJson(ojson{{"status", "closed"}})};
}

void CloseAllScreens(Engine& e) {
  std::vector<std::jthread> closing;
  for (auto& live : e.TakeAllScreens()) {
    if (live) closing.emplace_back([live] { closeLive(*live); });
  }
}

}  // namespace qel::clientengine
