// A fake companion engine on loopback for tests: the routes /status, /processes, /mole,
// /resources, /stop, /binding and /restart behind the X-Dovrin-IPC-Token header, answered from a
// small model of the companion (unbound until a binding and a restart, then enabled and
// proxying), with scripted answers and held replies for the error and time-out paths, and the
// endpoint file engine_ipc.json that announces its address and token.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "fixtures/http_server.h"

namespace qel::fakedovrin {

using ordered_json = nlohmann::ordered_json;

// A reply put in place of the model's for one route ("GET /status", "POST /mole", ...).
struct Scripted {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  bool hold = false;               // no reply until ReleaseHolds or the end of the server
  int times = -1;                  // how many requests it answers; -1: every one
  bool answer_on_release = false;  // a held request gets this answer at ReleaseHolds, not a 503
};

// One request as the fake received it.
struct Seen {
  std::string method, path, token, content_type, body;
  std::string route() const { return method + " " + path; }
};

// The reason texts of the model.
inline constexpr char kUnboundReason[] = "Ожидание конфигурации: нет привязки к gateway";
inline constexpr char kRunningReason[] = "Подключение работает";
inline constexpr char kStoppedReason[] = "Остановлено пользователем";

class FakeDovrin {
 public:
  struct Options {
    std::string token = "ipc-token-for-tests";
    std::string organization = "Тестовая организация";
    // The processes the organisation assigns once bound.
    std::vector<std::string> assigned = {"telegram.exe", "discord.exe"};
    bool allow_user_additions = true;
    // Files read at a restart while unbound, as the companion engine reads dovrin.json.
    std::vector<std::filesystem::path> config_files;
  };

  static Result<std::unique_ptr<FakeDovrin>> Start(Options options);
  static Result<std::unique_ptr<FakeDovrin>> Start() { return Start(Options{}); }
  ~FakeDovrin();

  // "http://127.0.0.1:port".
  std::string URL() const;
  const std::string& Token() const { return options_.token; }

  // Writes APPDATA/QEL.Dovrin/engine_ipc.json naming this engine (or the given object).
  Error WriteEndpoint(const std::filesystem::path& app_data) const;
  static Error WriteEndpointFile(const std::filesystem::path& app_data, const ordered_json& body);

  // The status object the model answers now, and a replacement of some of its keys.
  ordered_json Status() const;
  void Patch(const ordered_json& keys);

  void Script(const std::string& route, Scripted answer);
  void ClearScripts();
  void ReleaseHolds();

  // The binding last received (gateway, token, hostname), empty until one came.
  ordered_json Binding() const;
  std::vector<Seen> Requests() const;
  std::vector<Seen> Requests(const std::string& route) const;

 private:
  explicit FakeDovrin(Options options);
  fixtures::ServerResponse serve(const fixtures::ServerRequest& req);
  fixtures::ServerResponse model(const std::string& route, const ordered_json& body);
  void becomeBound();

  Options options_;
  std::unique_ptr<fixtures::HTTPServer> http_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  int hold_generation_ = 0;
  bool ending_ = false;
  ordered_json status_;
  ordered_json binding_;
  bool bound_ = false;
  std::map<std::string, Scripted> scripts_;
  std::vector<Seen> seen_;
};

}  // namespace qel::fakedovrin
