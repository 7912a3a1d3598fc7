// qel-test-clipboard-holder: the holder of the tests' clipboard placements (a program holds its
// own when started with that one argument).
#include "platform/x11shell/x11shell.h"

int main(int argc, char** argv) {
  if (argc != 2 || qel::platform::x11::kHoldClipboardFlag != argv[1]) return 2;
  return qel::platform::x11::RunClipboardHolder();
}
