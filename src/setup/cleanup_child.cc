// A child program for the clean-up test: it starts the detached clean-up of the folder named by
// its argument, prints the clean-up's process id and ends at once, as the engine child of an
// uninstall does.
#include <cstdio>

#include "setup/install.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto pid = qel::setup::scheduleTreeCleanup(argv[1]);
  if (!pid) {
    std::printf("error %s\n", pid.error().Message().c_str());
    return 1;
  }
  std::printf("%u\n", *pid);
  return 0;
}
