// Paints a backdrop and a few windows on the X display given as the only argument, and keeps
// them until it is ended (or its standard input closes).
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/x11/xvfb_testutil.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qel-demo-windows DISPLAY\n");
    return 2;
  }
  auto p = qel::platform::x11::Painter::Connect(argv[1]);
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return 1;
  }
  auto& paint = **p;
  paint.FillRoot({36, 84, 140});
  auto a = paint.Window(80, 60, 480, 300, {235, 235, 235});
  paint.Fill(a, 0, 0, 480, 28, {60, 60, 70});
  paint.Checker(paint.Window(640, 120, 360, 260, {255, 255, 255}), 360, 260, 20, {220, 60, 50},
                {250, 250, 250});
  auto c = paint.Window(300, 420, 560, 220, {250, 210, 80});
  paint.Fill(c, 20, 20, 200, 120, {40, 160, 90});
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
