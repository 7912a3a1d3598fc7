// The size reader that print pages are held to before they are decoded. It reads only inside the
// bytes and gives a size of 1..65535 each way; where the decoder's own header reader accepts the
// bytes too, both read the same size (a page whose sizes differ is refused); a picture of the
// input's chosen size, written by the JPEG library, reads as that size. (The reader is built from
// its own file: the rest of its library uses GCC's vector extensions, which clang lacks.)
#include <turbojpeg.h>

#include <vector>

#include "jpeg444/jpeg444.h"
#include "util/fuzzconn.h"

namespace jpeg444 = qel::jpeg444;
using qel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qel::fuzz::Input in(data, size);
  static tjhandle tjc = tjInitCompress();
  std::uint8_t mode = in.Byte();
  if ((mode & 1) != 0) {
    // A small picture of the input's size, pixels and subsampling.
    int w = 1 + static_cast<int>(in.Below(64)), h = 1 + static_cast<int>(in.Below(64));
    std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
    std::string_view rest = in.Rest();
    for (std::size_t i = 0; i < pix.size() && !rest.empty(); i++) pix[i] = rest[i % rest.size()];
    unsigned char* out = nullptr;
    unsigned long n = 0;
    int flags = (mode & 2) != 0 ? TJFLAG_PROGRESSIVE : 0;
    Check(tjCompress2(tjc, pix.data(), w, 0, h, TJPF_RGB, &out, &n, (mode >> 2) % TJ_NUMSAMP, 80,
                      flags) == 0,
          "a small picture encodes");
    auto s = jpeg444::DeclaredSize(qel::ByteView(out, n));
    tjFree(out);
    Check(s.has_value() && s->width == w && s->height == h, "a written picture's size reads back");
    return 0;
  }
  std::string_view rest = in.Rest();
  qel::ByteView b(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
  auto s = jpeg444::DeclaredSize(b);
  if (!s) return 0;
  Check(s->width >= 1 && s->width <= 65535 && s->height >= 1 && s->height <= 65535,
        "declared size within 1..65535");
  // A handle of its own each time: after a failed read, the library's handle can report
  // success for the next header without reading a size.
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  int rc = tjDecompressHeader3(tj, b.data(), static_cast<unsigned long>(b.size()), &w, &h, &subsamp,
                               &colorspace);
  tjDestroy(tj);
  if (rc == 0) {
    Check(w == s->width && h == s->height, "the decoder's header reads the same size");
  }
  return 0;
}
