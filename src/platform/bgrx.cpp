#include "platform/bgrx.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEL_BGRX_X86 1
#endif

namespace qel::platform {

namespace {

void scalarRow(const std::uint8_t* s, std::uint8_t* d, int n) {
  for (int x = 0; x < n; ++x) {
    std::uint32_t v;
    std::memcpy(&v, s + 4 * x, 4);
    std::uint32_t o = ((v >> 16) & 0xff) | (v & 0xff00) | ((v & 0xff) << 16) | 0xff000000u;
    std::memcpy(d + 4 * x, &o, 4);
  }
}

#if defined(QEL_BGRX_X86)
// Per pixel: bytes 2, 1, 0 to 0, 1, 2; byte 3 cleared by the shuffle and set by the OR.
__attribute__((target("sse4.1"))) void sse41Row(const std::uint8_t* s, std::uint8_t* d, int n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                     _mm_or_si128(_mm_shuffle_epi8(a, order), alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x + 16),
                     _mm_or_si128(_mm_shuffle_epi8(b, order), alpha));
  }
  scalarRow(s + 4 * x, d + 4 * x, n - x);
}

// The shuffle works within each 128-bit half, which holds whole pixels.
__attribute__((target("avx2"))) void avx2Row(const std::uint8_t* s, std::uint8_t* d, int n) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1, 2,
                                         1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x),
                        _mm256_or_si256(_mm256_shuffle_epi8(a, order), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x + 32),
                        _mm256_or_si256(_mm256_shuffle_epi8(b, order), alpha));
  }
  scalarRow(s + 4 * x, d + 4 * x, n - x);
}
#endif

detail::bgrxRow chosen() {
  if (auto f = detail::bgrxAVX2()) return f;
  if (auto f = detail::bgrxSSE41()) return f;
  return detail::bgrxScalar();
}

}  // namespace

namespace detail {

bgrxRow bgrxScalar() {
  return scalarRow;
}

bgrxRow bgrxSSE41() {
#if defined(QEL_BGRX_X86)
  if (__builtin_cpu_supports("sse4.1")) return sse41Row;
#endif
  return nullptr;
}

bgrxRow bgrxAVX2() {
#if defined(QEL_BGRX_X86)
  if (__builtin_cpu_supports("avx2")) return avx2Row;
#endif
  return nullptr;
}

}  // namespace detail

void BGRXToRGBA(const std::uint8_t* src, std::uint8_t* dst, int n) {
  static const detail::bgrxRow row = chosen();
  row(src, dst, n);
}

}  // namespace qel::platform
