#include "screen/capture/png.h"

#include <png.h>

#include <vector>

namespace qel::screen {

namespace {

void OnWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void OnFlush(png_structp) {}

}  // namespace

Result<Bytes> EncodePNG(const RGBAImage& image) {
  int w = image.Bounds().Width(), h = image.Bounds().Height();
  if (w <= 0 || h <= 0) return Unexpected(Error("png: empty picture"));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Unexpected(Error("png: cannot create writer"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Unexpected(Error("png: cannot create writer"));
  }
  Bytes out;
  std::vector<png_bytep> rows(static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(image.Row(image.Bounds().y0 + y));
  // libpng reports errors by longjmp; nothing here owns resources that need unwinding.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Unexpected(Error("png: encoding failed"));
  }
  png_set_write_fn(png, &out, OnWrite, OnFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace qel::screen
