// A child program for the end-to-end tests of this package: it takes a role from its arguments,
// reports on standard output and then waits for the end of standard input.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/namedmutex.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/shm.h"

namespace {

void WaitForEndOfInput() {
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::platform;
  std::string role = argc > 1 ? argv[1] : "";
  if (role == "hold-mutex" && argc > 2) {
    auto m = NamedMutex::Create(argv[2]);
    if (!m) {
      std::printf("error %s\n", m.error().Message().c_str());
      return 1;
    }
    std::printf("existed=%d\n", m->AlreadyExisted() ? 1 : 0);
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  if (role == "service" && argc > 3) {
    // service NAME MODE: runs as the service NAME. MODE "run" runs until stopped; "crash" ends
    // with exit code 3 after reporting running; "fail-stop" reports stopped with exit code 1064.
    std::string name = argv[2], mode = argv[3];
    qel::Error err =
        RunService(name,
                   [&](const std::vector<std::string>&, ServiceRequestQueue& requests,
                       const ServiceStatusReporter& report) -> std::uint32_t {
                     report({kServiceStartPending});
                     report({kServiceRunning, kAcceptStop | kAcceptShutdown});
                     if (mode == "crash") std::_Exit(3);
                     if (mode == "fail-stop") return kErrorExceptionInService;
                     while (auto r = requests.Next()) {
                       if (r->control == kControlStop || r->control == kControlShutdown) {
                         report({kServiceStopPending});
                         return 0;
                       }
                     }
                     return 0;
                   });
    if (err) {
      std::printf("error %s\n", err.Message().c_str());
      return 1;
    }
    return 0;
  }
  if (role == "spawn-sleeper") {
    ProcessOptions opts;
    opts.program = "sleep";
    opts.args = {"30"};
    opts.end_with_owner = true;
    opts.std_in = Stdio::Null();
    opts.std_out = Stdio::Null();
    auto p = StartProcess(opts);
    if (!p) {
      std::printf("error %s\n", p.error().Message().c_str());
      return 1;
    }
    std::printf("%u\n", (*p)->Pid());
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  if (role == "event-wait" && argc > 2) {
    // Opens the event, prints "ready", then waits once per timeout argument (milliseconds) and
    // prints "1" or "0" with the milliseconds the wait took.
    auto e = NamedEvent::Open(argv[2]);
    if (!e) {
      std::printf("error %s\n", e.error().Message().c_str());
      return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 3; i < argc; i++) {
      auto start = std::chrono::steady_clock::now();
      bool set = (*e)->Wait(std::chrono::milliseconds(std::atoi(argv[i])));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      std::printf("%d %lld\n", set ? 1 : 0, static_cast<long long>(ms));
      std::fflush(stdout);
    }
    return 0;
  }
  if (role == "event-set" && argc > 2) {
    auto e = NamedEvent::Open(argv[2]);
    if (!e) {
      std::printf("error %s\n", e.error().Message().c_str());
      return 1;
    }
    (*e)->Set();
    std::printf("set\n");
    return 0;
  }
  if (role == "shm-create" && argc > 2) {
    // Creates the sections named by the arguments, prints "ready" and, at the end of its input,
    // returns without closing them (the objects are never destroyed): what the process created
    // goes with it all the same.
    // Kept where the leak checker sees them: never destroyed on purpose, not lost.
    static auto* kept = new std::vector<SharedMemory*>();
    for (int i = 2; i < argc; i++) {
      auto m = SharedMemory::Create(argv[i], 4096);
      if (!m) {
        std::printf("error %s\n", m.error().Message().c_str());
        return 1;
      }
      kept->push_back(m->release());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  std::fprintf(stderr,
               "usage: platform_e2e_child hold-mutex NAME | spawn-sleeper | event-wait NAME MS... "
               "| event-set NAME | shm-create NAME...\n");
  return 2;
}
