// Test helper: a program that listens as the engine does (-listen 127.0.0.1:PORT) and answers
// every request by FAKE_ENGINE_MODE: "401" (an engine before sign-in, the default), "404" (an
// engine without the route) or "silent" (reads, never answers). The bytes of each request are
// appended to the file FAKE_ENGINE_LOG when it is set.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/net.h"

int main(int argc, char** argv) {
  std::string addr;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "-listen") addr = argv[i + 1];
  }
  const char* m = std::getenv("FAKE_ENGINE_MODE");
  std::string mode = m ? m : "401";
  const char* logPath = std::getenv("FAKE_ENGINE_LOG");
  auto ln = qel::ListenTCP(addr);
  if (!ln) return 1;
  for (;;) {
    auto c = (*ln)->Accept();
    if (!c) return 1;
    std::thread([conn = std::move(*c), mode, logPath] {
      std::uint8_t buf[512];
      auto n = conn->Read(qel::MutableByteView(buf, sizeof buf));
      if (n && logPath) {
        std::ofstream(logPath, std::ios::app | std::ios::binary)
            .write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(*n));
      }
      if (mode == "silent") {
        std::this_thread::sleep_for(std::chrono::seconds(30));
      } else {
        std::string status = mode == "404" ? "404 Not Found" : "401 Unauthorized";
        (void)qel::WriteString(
            *conn, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      (void)conn->Close();
    }).detach();
  }
}
