#pragma once

// Finding the end of a plain run of string bytes: the first '"', '\\' or control byte (below
// 0x20), which both the reader (where a string ends or an escape starts) and the writer (what
// must be escaped) stop at. SSE2, which every x86-64 processor has, looks at 16 bytes a step;
// elsewhere 8 bytes a step in a 64-bit word. Pure functions, any thread.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jorv::wire {

// The first stop byte in [p, end), or end. `non_ascii` becomes true when a byte before the stop
// has its high bit set (it may also become true for bytes at or after the stop: callers use it
// only to decide whether UTF-8 must be checked).
inline const char* find_string_stop(const char* p, const char* end, bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  __m128i seen = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    seen = _mm_or_si128(seen, x);
    // An unsigned x <= 0x1f is the one where max(x, 0x1f) is 0x1f.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(x, control_max), control_max));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      non_ascii |= _mm_movemask_epi8(seen) != 0;
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    p += 16;
  }
  non_ascii |= _mm_movemask_epi8(seen) != 0;
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t seen = 0;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    const uint64_t stop = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x);
    if (stop & kHigh) break;
    seen |= x;
    p += 8;
  }
  non_ascii |= (seen & kHigh) != 0;
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    non_ascii |= c >= 0x80;
  }
  return end;
}

// The same without the UTF-8 hint, for the writer.
inline const char* find_string_stop(const char* p, const char* end) {
  bool ignored = false;
  return find_string_stop(p, end, ignored);
}

}  // namespace jorv::wire
