#pragma once
// Finding the next byte that needs attention in the JSON hot loops: sixteen
// bytes at a time with SSE2 where the target has it, eight at a time with
// plain integer tricks elsewhere, so long runs of plain text cost a few
// instructions per block instead of a branch per byte. Internal to the
// tunnel library.
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tunnel::detail {

// Which bytes stop a scan.
struct ByteSet {
  bool quote = false;      // '"'
  bool backslash = false;  // '\\'
  bool control = false;    // below 0x20
  bool high = false;       // 0x80 and above
};

template <ByteSet S>
constexpr bool inSet(unsigned char c) {
  return (S.quote && c == '"') || (S.backslash && c == '\\') || (S.control && c < 0x20) || (S.high && c >= 0x80);
}

// The first byte of [p, end) in S, or end.
template <ByteSet S>
inline const unsigned char* findFirst(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i max31 = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    if constexpr (S.quote) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, quote));
    if constexpr (S.backslash) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, backslash));
    if constexpr (S.control) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(x, max31), max31));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (S.high) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask) return p + std::countr_zero(mask);
    p += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Each term is non-zero when some byte matches; borrows may mark extra
  // bytes, so it only answers "somewhere in this word".
  auto equal = [](std::uint64_t v, unsigned char b) {
    const std::uint64_t x = v ^ (ones * b);
    return (x - ones) & ~x & highs;
  };
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    std::uint64_t any = 0;
    if constexpr (S.quote) any |= equal(v, '"');
    if constexpr (S.backslash) any |= equal(v, '\\');
    if constexpr (S.control) any |= (v - ones * 0x20) & ~v & highs;
    if constexpr (S.high) any |= v & highs;
    if (any) break;
    p += 8;
  }
#endif
  while (p < end && !inSet<S>(*p)) ++p;
  return p;
}

}  // namespace tunnel::detail
