// qel-scm-host NAME [GENERATION]: runs one started service of the simulated service manager,
// records its state and applies its failure actions (platform/services.h).
#include <cstdio>

#include "platform/services.h"
#include "platform/sim/scmhost.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qel-scm-host NAME\n");
    return 2;
  }
  return qel::platform::RunServiceSupervisor(argv[1]);
}
