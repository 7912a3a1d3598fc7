// Paints a backdrop and a few titled windows on the X display given as the only argument, and keeps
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
  // Each window has a title and a class, as a real program's has, so that the taskbar lists of a
  // screen session show them.
  auto a = paint.Window(80, 60, 480, 300, {235, 235, 235});
  paint.Fill(a, 0, 0, 480, 28, {60, 60, 70});
  paint.SetTitle(a, "Отчёт за квартал — Редактор");
  paint.SetClass(a, "editor", "Editor");
  auto b = paint.Window(640, 120, 360, 260, {255, 255, 255});
  paint.Checker(b, 360, 260, 20, {220, 60, 50}, {250, 250, 250});
  paint.SetTitle(b, "Шахматы");
  paint.SetClass(b, "chess", "Chess");
  auto c = paint.Window(300, 420, 560, 220, {250, 210, 80});
  paint.Fill(c, 20, 20, 200, 120, {40, 160, 90});
  paint.SetTitle(c, "Заметки");
  paint.SetClass(c, "notes", "Notes");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
