#include <string>
#include <vector>

#include "agent2/entry.h"

int main(int argc, char** argv) {
  return qel::agent2::Main(std::vector<std::string>(argv, argv + argc));
}
