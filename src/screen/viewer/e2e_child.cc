// Helper program of the viewer's end-to-end tests.
//   ring NAME OFFSET LEN   maps the section read-only and prints the sum of LEN bytes at OFFSET
//   ws URL                 dials the websocket and prints "ok" or the refusal's HTTP status
#include <cstdio>
#include <cstdlib>
#include <string>

#include "netutil/websocket.h"
#include "platform/shm.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "ring") {
    auto m = qel::platform::SharedMemory::Open(argv[2], true);
    if (!m) {
      std::printf("error %s\n", m.error().Message().c_str());
      return 1;
    }
    std::size_t off = std::strtoull(argv[3], nullptr, 10),
                len = std::strtoull(argv[4], nullptr, 10);
    if (off + len > (*m)->Size()) {
      std::printf("error out of range\n");
      return 1;
    }
    unsigned long sum = 0;
    for (std::size_t i = 0; i < len; i++) sum += (*m)->Data()[off + i];
    std::printf("%lu\n", sum);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "ws") {
    qel::netutil::Dialer d;
    d.handshake_timeout = std::chrono::seconds(5);
    auto r = d.Dial(qel::Context(), argv[2]);
    if (r) {
      std::printf("ok\n");
      return 0;
    }
    if (auto* h = qel::As<qel::netutil::HandshakeError>(r.error())) {
      std::printf("%d\n", h->Status());
      return 0;
    }
    std::printf("error %s\n", r.error().Message().c_str());
    return 1;
  }
  return 2;
}
