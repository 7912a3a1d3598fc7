// Writes the tray's three icons: each holds seven 32-bit PNG images (16 to 256 pixels).
// Usage: qel-trayicons <out-folder>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Colour {
  std::uint8_t r, g, b;
};

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// A round badge of the given colour with a white monitor outline: the shape stays readable at
// 16 pixels, and the colour tells the agent's state.
std::vector<std::uint8_t> drawIcon(int size, Colour c) {
  std::vector<std::uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  double cx = size / 2.0, r = size / 2.0 - 0.5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double dx = x + 0.5 - cx, dy = y + 0.5 - cx;
      double d = std::sqrt(dx * dx + dy * dy);
      double cover = std::clamp(r - d + 0.5, 0.0, 1.0);
      if (cover <= 0) continue;
      double u = (x + 0.5) / size, v = (y + 0.5) / size;
      bool screen = u > 0.24 && u < 0.76 && v > 0.26 && v < 0.62;
      bool inner = u > 0.32 && u < 0.68 && v > 0.33 && v < 0.55;
      bool stand = (u > 0.44 && u < 0.56 && v >= 0.62 && v < 0.70) ||
                   (u > 0.34 && u < 0.66 && v >= 0.70 && v < 0.76);
      bool white = (screen && !inner) || stand;
      std::uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = white ? 255 : c.r;
      p[1] = white ? 255 : c.g;
      p[2] = white ? 255 : c.b;
      p[3] = static_cast<std::uint8_t>(std::lround(cover * 255));
    }
  }
  return rgba;
}

bool encodePNG(int size, const std::vector<std::uint8_t>& rgba, std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<size_t>(y) * size * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

bool writeIcon(const std::string& path, Colour c) {
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) {
    images.emplace_back();
    if (!encodePNG(s, drawIcon(s, c), images.back())) return false;
  }
  std::vector<std::uint8_t> out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);  // 0 stands for 256
    out.push_back(sizes[i] >= 256 ? 0 : sizes[i]);
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qel-trayicons <out-folder>\n");
    return 2;
  }
  std::string dir = argv[1];
  struct {
    const char* name;
    Colour c;
  } icons[] = {{"icon.ico", {0x1f, 0x5f, 0xbf}},
               {"tray-running.ico", {0x1e, 0x8e, 0x3e}},
               {"tray-stopped.ico", {0x8a, 0x8f, 0x98}}};
  for (const auto& i : icons) {
    if (!writeIcon(dir + "/" + i.name, i.c)) {
      std::fprintf(stderr, "qel-trayicons: cannot write %s\n", i.name);
      return 1;
    }
  }
  return 0;
}
