// The writer's constant tables (T.81 Annex K), the Huffman lookup tables built from them, and
// quantisation scaling.
#include <array>

#include "jpeg444/internal.h"

namespace qel::jpeg444::detail {

const std::uint8_t unzig[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// Tables K.1 and K.2 in natural order, as the standard prints them.
constexpr std::uint8_t kLumaNatural[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr std::uint8_t kChromaNatural[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

constexpr std::uint8_t kDCValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::uint8_t kACLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr std::uint8_t kACChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr int countSum(const std::uint8_t (&c)[16]) {
  int s = 0;
  for (int v : c) s += v;
  return s;
}
constexpr std::uint8_t kDCLumaCount[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kACLumaCount[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::uint8_t kDCChromaCount[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::uint8_t kACChromaCount[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
static_assert(countSum(kDCLumaCount) == 12 && countSum(kDCChromaCount) == 12);
static_assert(countSum(kACLumaCount) == 162 && countSum(kACChromaCount) == 162);

constexpr std::array<std::uint8_t, 64> zigzagOf(const std::uint8_t (&natural)[64]) {
  constexpr std::uint8_t zz[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
  };
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = natural[zz[i]];
  return out;
}
constexpr auto kLumaZigzag = zigzagOf(kLumaNatural);
constexpr auto kChromaZigzag = zigzagOf(kChromaNatural);

// Canonical code assignment (T.81 Annex C). Every symbol value indexes the table, so symbols
// outside a table read as 0 instead of past its end.
using lut = std::array<std::uint32_t, 256>;
constexpr lut buildLUT(const std::uint8_t (&count)[16], const std::uint8_t* values) {
  lut t{};
  std::uint32_t code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < count[len - 1]; ++i) {
      t[values[k++]] = (static_cast<std::uint32_t>(len) << 24) | code;
      ++code;
    }
    code <<= 1;
  }
  return t;
}
constexpr lut kLUTs[4] = {
    buildLUT(kDCLumaCount, kDCValues),
    buildLUT(kACLumaCount, kACLumaValues),
    buildLUT(kDCChromaCount, kDCValues),
    buildLUT(kACChromaCount, kACChromaValues),
};

}  // namespace

constexpr std::uint8_t unscaledQuant[2][64] = {
    {16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
     26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
     56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
     95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99},
    {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
};

namespace {
constexpr bool sameTable(const std::uint8_t (&a)[64], const std::array<std::uint8_t, 64>& b) {
  for (int i = 0; i < 64; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
static_assert(sameTable(unscaledQuant[0], kLumaZigzag) &&
                  sameTable(unscaledQuant[1], kChromaZigzag),
              "the zigzag tables must be Annex K's tables in zigzag order");
}  // namespace

const huffmanSpec theHuffmanSpec[4] = {
    {kDCLumaCount, kDCValues, 12},
    {kACLumaCount, kACLumaValues, 162},
    {kDCChromaCount, kDCValues, 12},
    {kACChromaCount, kACChromaValues, 162},
};

const std::uint32_t* huffmanLUT(int spec) {
  return kLUTs[spec].data();
}

void scaleQuant(int quality, std::uint8_t out[2][64]) {
  int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 64; ++j) {
      int q = (unscaledQuant[i][j] * scale + 50) / 100;
      out[i][j] = static_cast<std::uint8_t>(q < 1 ? 1 : (q > 255 ? 255 : q));
    }
  }
}

void prepareBlockQuant(const std::uint8_t quant_zigzag[64], blockQuant& out) {
  std::uint8_t zig_of_natural[64];
  for (int z = 0; z < 64; ++z) zig_of_natural[unzig[z]] = static_cast<std::uint8_t>(z);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      int i = u * 8 + v;
      std::uint8_t zig = zig_of_natural[v * 8 + u];
      int entry = quant_zigzag[zig];
      out.half[i] = 4 * entry;
      out.recip[i] = 1.0f / static_cast<float>(16 * entry);
    }
  }
}

}  // namespace qel::jpeg444::detail
