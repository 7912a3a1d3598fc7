// Test helper: the local viewer's ring writer in a process of its own. Prints its section
// prefix, then reads commands from standard input, one per line:
//   write W H FILL   writes a W × H frame of bytes FILL, prints "seq slot offset slotbytes"
//   close            closes the ring (its section goes away), prints "closed"
#include <cstdio>
#include <iostream>
#include <string>

#include "screen/viewer/pixels.h"

int main() {
  qel::screen::shmRing ring;
  std::printf("%s\n", qel::screen::shmPrefix().c_str());
  std::fflush(stdout);
  std::string cmd;
  while (std::cin >> cmd) {
    if (cmd == "write") {
      int w = 0, h = 0, fill = 0;
      std::cin >> w >> h >> fill;
      qel::Bytes px(static_cast<std::size_t>(w) * h * 4, static_cast<std::uint8_t>(fill));
      auto s = ring.Write(px, w, h);
      if (s) {
        std::printf("%u %u %u %u\n", s->seq, s->slot, s->offset, s->slotBytes);
      } else {
        std::printf("refused\n");
      }
    } else if (cmd == "close") {
      ring.Close();
      std::printf("closed\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
