#include <string>
#include <vector>

#include "client-engine/entry.h"
#include "product/build.h"
#include "qel_build_commit.h"

int main(int argc, char** argv) {
  qel::product::SetBuildCommit(QEL_BUILD_COMMIT);
  return qel::enginemain::Main(std::vector<std::string>(argv, argv + argc));
}
