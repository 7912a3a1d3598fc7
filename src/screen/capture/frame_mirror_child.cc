// A stand-in for the agent's frame-mirror mode in end-to-end tests: with "-frame-mirror" or
// "--frame-mirror" it runs the mirror until SIGTERM or SIGINT. QEL_TEST_FRAMEBUS names the
// bus's objects by a prefix of its own.
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "screen/capture/mirror.h"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) {
  stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  bool mirror = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-frame-mirror" || a == "--frame-mirror") mirror = true;
  }
  if (!mirror) return 2;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  qel::screen::MirrorDeps deps;
  if (const char* p = std::getenv("QEL_TEST_FRAMEBUS")) {
    std::string base = p;
    deps.names = {base + ".Info", base + ".Pixels", base + ".Ready"};
  }
  auto [ctx, cancel] = qel::WithCancel(qel::Context::Background());
  std::thread watch([&, c = cancel] {
    while (!stop && !ctx.Done()) ctx.WaitFor(std::chrono::milliseconds(20));
    c();
  });
  qel::Error e = qel::screen::RunMirror(ctx, deps);
  cancel();
  watch.join();
  return e ? 1 : 0;
}
