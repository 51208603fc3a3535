#pragma once
// Small text helpers with the exact rules that command-line values and log
// texts need: UTF-8 decoding that reports each bad byte on its own, Unicode
// white-space trimming and ASCII case folding.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr char32_t kRuneError = 0xFFFD;

struct decodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed, at least 1 for a non-empty input
};

// Decodes the first UTF-8 sequence of `s`. An invalid or truncated sequence,
// an overlong form or a surrogate yields {kRuneError, 1} so the caller can
// treat that single byte on its own. `s` must not be empty.
decodedRune decodeRune(std::string_view s);

// Unicode White_Space (ASCII blanks, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r);

// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

std::string asciiLower(std::string_view s);

// Case-insensitive (ASCII) prefix test.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace velmora
