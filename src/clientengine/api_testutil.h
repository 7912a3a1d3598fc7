// The engine API test fixture: a local control server with two accounts and two devices, an
// engine and its loopback HTTP API on a free port, and raw HTTP calls to it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json.h"
#include "base/net.h"
#include "clientengine/routes.h"
#include "controlserver/server.h"
#include "fixtures/environment.h"

namespace qel::clientengine {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  nlohmann::json j;  // the body as JSON, null when it is none
  std::string Error() const {
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
};

struct PersistCall {
  std::string server, email, token, org_name, org_code, password;
  bool remember;
};

class EngineAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = controlserver::ControlServer::Start();
    ASSERT_TRUE(s) << s.error().Message();
    cs_ = std::move(*s);
    cs_->Engine().AddAccount({"op@example.org", "secret1", "", "Ромашка", "org-1"});
    cs_->Engine().AddAccount({"boss@example.org", "secret2", "BOSS", "Ромашка", "org-1"});
    ASSERT_TRUE(cs_->CreateDevice({"dev-1", "", "PC-1"}));
    ASSERT_TRUE(cs_->CreateDevice({"dev-2", "", "PC-2"}));
    nlohmann::json hs = nlohmann::json::array({{{"id", 1}, {"user", "anna"}, {"is_console", true}},
                                               {{"id", 3}, {"state", "disconnected"}}});
    cs_->Engine().SetDeviceInfo("dev-1", {"", "2026.10.08-2", true, "org-1", "online", hs, ""});
    cs_->Engine().SetDeviceInfo("dev-2", {"", "2026.10.07-q9", false, "org-1", "", {}, ""});
    engine_ = std::make_unique<Engine>([this](std::string_view server, std::string_view email,
                                              std::string_view token, std::string_view org_name,
                                              std::string_view org_code, std::string_view password,
                                              bool remember) {
      std::lock_guard lk(mu_);
      persisted_.push_back({std::string(server), std::string(email), std::string(token),
                            std::string(org_name), std::string(org_code), std::string(password),
                            remember});
      return persist_error_;
    });
    srv_ = std::make_unique<httpserver::Server>(NewHandler(*engine_), ServerOptions());
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln);
    ln_ = std::move(*ln);
    addr_ = ln_->Address().address;
    serve_ = std::thread([this] { (void)srv_->Serve(*ln_); });
  }
  void TearDown() override {
    srv_->Close();
    serve_.join();
  }

  Answer Call(std::string method, std::string target, std::string body = "",
              std::string headers = "") {
    auto c = DialTCP(Context(), addr_, 5s);
    EXPECT_TRUE(c);
    if (!c) return {};
    (void)(*c)->SetDeadline(RealClock().Now() + 30s);
    if (headers.find("Host:") == std::string::npos) headers += "Host: 127.0.0.1:47321\r\n";
    std::string req = method + " " + target + " HTTP/1.1\r\n" + headers +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    EXPECT_FALSE(WriteString(**c, req));
    auto all = ReadAll(**c, 1 << 20);
    Answer a;
    if (!all) return a;
    std::string text(AsString(*all));
    a.status = std::atoi(text.substr(9, 3).c_str());
    auto head_end = text.find("\r\n\r\n");
    std::string head = text.substr(0, head_end);
    if (auto p = head.find("Content-Type: "); p != std::string::npos) {
      a.content_type = head.substr(p + 14, head.find("\r\n", p) - p - 14);
    }
    a.body = text.substr(head_end + 4);
    if (auto j = ParseJson(a.body)) a.j = *j;
    return a;
  }

  Answer Login(std::string extra = "", std::string email = "op@example.org",
               std::string password = "secret1") {
    nlohmann::json b{
        {"server", cs_->HTTPURL() + "/ "}, {"email", " " + email}, {"password", password}};
    if (!extra.empty()) b.update(nlohmann::json::parse(extra));
    return Call("POST", "/v1/login", b.dump());
  }

  std::size_t LoginsSeen() {
    std::size_t n = 0;
    for (const auto& r : cs_->Requests()) n += r.path == "/api/auth/login" ? 1 : 0;
    return n;
  }

  fixtures::TempRoot root_;
  std::unique_ptr<controlserver::ControlServer> cs_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<httpserver::Server> srv_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<PersistCall> persisted_;
  Error persist_error_;  // what the client file's write answers
};

}  // namespace qel::clientengine
