/*
 * Decodes UTF-8 one sequence at a time and builds white-space trimming on that, next to case
 * folding that changes ASCII letters only. trimSpace copies nothing, so its result is valid only
 * as long as the text it was given.
 */
#include "core/text.hpp"

namespace velmora {

decodedRune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const decodedRune bad{kRuneError, 1};

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < need + 1) return bad;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte can reveal an overlong form, a surrogate or a value above U+10FFFF, so
    // later bytes take the full continuation range.
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return bad;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence: at most 3 continuation bytes.
    std::size_t start = s.size() - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) --start;
    const auto d = decodeRune(s.substr(start));
    // The sequence must end exactly where the text does. For the bytes 20 80 the step back finds
    // the space, but its width of 1 leaves the stray 80 over, so nothing is trimmed.
    if (start + d.width != s.size() || !isSpaceRune(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiLower(s.substr(0, prefix.size())) == asciiLower(prefix);
}

}  // namespace velmora
