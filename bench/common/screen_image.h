// A synthetic office screen for benchmarks: wallpaper gradient, a taskbar, windows with title
// bars, lines of small glyphs like text, icons and one photo-like area. RGBA, tight stride.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace qel::bench {

struct ScreenImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::uint8_t* at(int x, int y) {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  void fill(int x0, int y0, int x1, int y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    x0 = std::clamp(x0, 0, width), x1 = std::clamp(x1, 0, width);
    y0 = std::clamp(y0, 0, height), y1 = std::clamp(y1, 0, height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        std::uint8_t* p = at(x, y);
        p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
      }
    }
  }
};

// Draws a window whose text content depends on seed (so two frames can differ in one window).
inline void drawWindow(ScreenImage& s, int x0, int y0, int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  s.fill(x0 - 1, y0 - 1, x0 + w + 1, y0 + h + 1, 120, 120, 120);   // border
  s.fill(x0, y0, x0 + w, y0 + 30, 32, 96, 180);                    // title bar
  s.fill(x0, y0 + 30, x0 + w, y0 + h, 250, 250, 250);              // client area
  s.fill(x0 + w - 30, y0 + 6, x0 + w - 10, y0 + 24, 220, 60, 50);  // close button
  // Text: rows of 7x11 glyph cells with anti-aliased strokes.
  for (int ty = y0 + 44; ty + 12 < y0 + h - 8; ty += 18) {
    int line_len = static_cast<int>(rng() % static_cast<unsigned>(std::max(1, w - 40)));
    for (int tx = x0 + 12; tx + 8 < x0 + 12 + line_len; tx += 8) {
      unsigned glyph = rng();
      if ((glyph & 15) == 0) continue;  // a blank between words
      for (int gy = 0; gy < 11; ++gy) {
        for (int gx = 0; gx < 6; ++gx) {
          if (((glyph >> ((gy * 3 + gx) % 29)) & 1) == 0) continue;
          std::uint8_t* p = s.at(tx + gx, ty + gy);
          std::uint8_t v = static_cast<std::uint8_t>(gx == 0 || gx == 5 ? 140 : 30);
          p[0] = p[1] = p[2] = v;
        }
      }
    }
  }
}

inline ScreenImage MakeScreenImage(int width = 1920, int height = 1080, unsigned text_seed = 1) {
  ScreenImage s;
  s.width = width;
  s.height = height;
  s.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = s.at(x, y);
      p[0] = static_cast<std::uint8_t>(20 + x * 60 / width);
      p[1] = static_cast<std::uint8_t>(60 + y * 90 / height);
      p[2] = static_cast<std::uint8_t>(140 + (x + y) * 80 / (width + height));
    }
  }
  // Desktop icons.
  for (int i = 0; i < 8; ++i) {
    s.fill(24, 24 + i * 96, 72, 72 + i * 96, static_cast<std::uint8_t>(200 - i * 15), 180,
           static_cast<std::uint8_t>(60 + i * 20));
  }
  // Photo-like area: smooth colour field with fine noise.
  std::mt19937 rng(7);
  for (int y = 560; y < 960 && y < height; ++y) {
    for (int x = 1200; x < 1800 && x < width; ++x) {
      std::uint8_t* p = s.at(x, y);
      int n = static_cast<int>(rng() % 24);
      p[0] = static_cast<std::uint8_t>(std::clamp(90 + (x - 1200) / 5 + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(120 + (y - 560) / 4 + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(60 + ((x + y) % 97) + n, 0, 255));
    }
  }
  drawWindow(s, 160, 80, 900, 620, text_seed);
  drawWindow(s, 700, 300, 760, 500, 1000 + text_seed);
  s.fill(0, height - 40, width, height, 30, 34, 42);  // taskbar
  for (int i = 0; i < 10; ++i)
    s.fill(60 + i * 52, height - 34, 96 + i * 52, height - 6, 90, 110, 150);
  return s;
}

}  // namespace qel::bench
