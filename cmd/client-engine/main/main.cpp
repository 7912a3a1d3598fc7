#include <string>
#include <vector>

#include "client-engine/entry.h"

int main(int argc, char** argv) {
  return qel::enginemain::Main(std::vector<std::string>(argv, argv + argc));
}
