// A child program for the end-to-end tests of this package: it takes a role from its arguments,
// reports on standard output and then waits for the end of standard input.
#include <cstdio>
#include <string>

#include "platform/namedmutex.h"
#include "platform/process.h"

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
  std::fprintf(stderr, "usage: platform_e2e_child hold-mutex NAME | spawn-sleeper\n");
  return 2;
}
