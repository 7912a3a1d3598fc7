// The stand-in Remote Desktop client: "<rdp file> [/admin]" or "/v:host:port [/admin]". It writes
// run-<pid>.json beside its program: the arguments, the RDP file's lines (password line opened),
// the file's permission bits, and the outcome of sending QEL_RDPCLIENT_BYTES (default 10 MiB)
// through the target and reading them back. Exit code 0 when the echo came back whole.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/net.h"
#include "desktop/secret/secret.h"
#include "fixtures/echo.h"
#include "platform/process.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace qel {
namespace {

std::vector<std::string> rdpLines(const std::string& raw, json& rec) {
  std::vector<std::string> out;
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0xFF ||
      static_cast<unsigned char>(raw[1]) != 0xFE) {
    rec["file_error"] = "no UTF-16LE byte order mark";
    return out;
  }
  Bytes units(raw.begin() + 2, raw.end());
  units.push_back(0);
  units.push_back(0);
  std::string text = platform::UTF8FromUTF16(units, 0, units.size() / 2, nullptr);
  std::size_t start = 0;
  for (std::size_t p; (p = text.find("\r\n", start)) != std::string::npos; start = p + 2) {
    out.push_back(text.substr(start, p - start));
  }
  return out;
}

int run(int argc, char** argv) {
  fs::path self = fs::absolute(argv[0]);
  json rec;
  rec["args"] = json::array();
  for (int i = 1; i < argc; i++) rec["args"].push_back(argv[i]);
  std::string host, port;
  if (argc > 1 && std::string_view(argv[1]).starts_with("/v:")) {
    auto hp = SplitHostPort(std::string_view(argv[1]).substr(3));
    if (hp) std::tie(host, port) = *hp;
  } else if (argc > 1) {
    fs::path file = argv[1];
    std::error_code ec;
    rec["file_mode"] = static_cast<int>(fs::status(file, ec).permissions() & fs::perms::all);
    std::ifstream in(file, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    rec["lines"] = json::array();
    for (const auto& l : rdpLines(raw, rec)) {
      if (l.starts_with("password 51:b:")) {
        auto blob = HexDecode(l.substr(14));
        auto plain = blob ? secret::cryptUnprotect(*blob) : Result<Bytes>(Unexpected(blob.error()));
        if (plain) {
          plain->push_back(0);
          plain->push_back(0);
          rec["password"] = platform::UTF8FromUTF16(*plain, 0, plain->size() / 2, nullptr);
        }
        rec["lines"].push_back("password 51:b:<protected>");
        continue;
      }
      rec["lines"].push_back(l);
      if (l.starts_with("full address:s:")) host = l.substr(15);
      if (l.starts_with("server port:i:")) port = l.substr(14);
    }
  }
  std::size_t n = 10 << 20;
  if (const char* b = std::getenv("QEL_RDPCLIENT_BYTES")) n = std::strtoull(b, nullptr, 10);
  int code = 1;
  auto c = DialTCP(Context(), host + ":" + port, 10s);
  if (!c) {
    rec["echo"] = c.error().Message();
  } else {
    (void)(*c)->SetDeadline(RealClock().Now() + 60s);
    Error e = fixtures::EchoRoundTrip(*c, n);
    rec["echo"] = e ? e.Message() : "ok";
    rec["echo_bytes"] = n;
    code = e ? 1 : 0;
    (void)(*c)->Close();
  }
  fs::path out =
      self.parent_path() / ("run-" + std::to_string(platform::CurrentProcessId()) + ".json");
  if (Error e = WriteFileAtomic(out, std::string_view(DumpJson(rec)), 0644)) {
    std::cerr << e.Message() << "\n";
    return 2;
  }
  return code;
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  return qel::run(argc, argv);
}
