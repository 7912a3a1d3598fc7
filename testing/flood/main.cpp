// qel-test-flood MODE TARGET COUNT
//
// Opens COUNT connections to TARGET ("tcp:HOST:PORT", "unix:PATH" or "pipe:NAME") and sends each
// the start of MODE: "silent" (nothing), "half" (a request line and a Host field, never the blank
// line that ends the head), "get" (a whole GET / request), "ping" (one control pipe ping message)
// or "body:ORIGIN" (a whole head of POST /v1/print from that Origin declaring a 32 MiB body, then
// one byte of it). COUNT "@N" dials N once a first line arrives on standard input. Prints
// "connected N failed M" once every dial was tried, then answers each line read on standard input
// with "open K": the connections the server has not closed yet. Ends, closing them all, when
// standard input ends.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "platform/pipes.h"

namespace {

using namespace qel;

Result<ConnPtr> dial(const std::string& target) {
  if (target.rfind("tcp:", 0) == 0)
    return DialTCP(Context(), target.substr(4), std::chrono::seconds(2));
  if (target.rfind("unix:", 0) == 0) return DialUnix(target.substr(5));
  if (target.rfind("pipe:", 0) == 0)
    return platform::DialPipe(target.substr(5), std::chrono::seconds(1));
  return Unexpected(Error("unknown target"));
}

std::string startOf(const std::string& mode) {
  if (mode == "silent") return "";
  if (mode == "half") return "GET /v1/saved HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (mode == "get") return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (mode == "ping") return "{\"type\":\"ping\"}\n";
  if (mode.rfind("body:", 0) == 0) {
    return "POST /v1/print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + mode.substr(5) +
           "\r\nContent-Type: application/json\r\nContent-Length: 33554432\r\n\r\n{";
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  std::exit(2);
}

// Whether the server closed c: it reads end of stream or an error (answers are drained).
bool closedByServer(Conn& c) {
  std::uint8_t buf[4096];
  for (;;) {
    (void)c.SetReadDeadline(RealClock().Now());
    auto n = c.Read(MutableByteView(buf, sizeof buf));
    if (n && *n > 0) continue;
    return !n && !IsTimeout(n.error());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qel-test-flood MODE TARGET COUNT\n");
    return 2;
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const std::string start = startOf(argv[1]);
  // "@N": dial once the first line arrives on standard input.
  std::string line;
  const bool deferred = argv[3][0] == '@';
  if (deferred && !std::getline(std::cin, line)) return 0;
  const int count = std::atoi(argv[3] + (deferred ? 1 : 0));
  std::vector<ConnPtr> open;
  int failed = 0;
  for (int i = 0; i < count; i++) {
    auto c = dial(argv[2]);
    if (!c) {
      failed++;
      continue;
    }
    if (!start.empty()) (void)WriteString(**c, start);
    open.push_back(*c);
  }
  std::cout << "connected " << open.size() << " failed " << failed << std::endl;
  while (std::getline(std::cin, line)) {
    std::vector<ConnPtr> still;
    for (auto& c : open) {
      if (closedByServer(*c)) {
        (void)c->Close();
      } else {
        still.push_back(c);
      }
    }
    open.swap(still);
    std::cout << "open " << open.size() << std::endl;
  }
  for (auto& c : open) (void)c->Close();
  return 0;
}
