/*
 * Converts text to JSON string literals and back. Both directions copy stretches of ordinary bytes
 * in one append and stop only at bytes that need work, which findFirst locates. ValidUTF8Prefix
 * judges each non-ASCII sequence, and bytes that are not valid UTF-8 turn into U+FFFD, written as
 * an escape when encoding and as UTF-8 when decoding. Both functions append to `out` and leave
 * what it already holds.
 */
#include "tunnel/json_text.hpp"

#include "byte_scan.hpp"
#include "tunnel/detail/hex_digit.hpp"

#include <array>

namespace tunnel {

namespace {

using detail::findFirst;

using Byte = unsigned char;

// Bytes the encoder cannot copy through untouched.
constexpr detail::ByteSet kEncodeStop{.quote = true, .backslash = true, .control = true, .high = true};
// Bytes the decoder cannot copy through untouched (control bytes were
// already refused by the syntax check).
constexpr detail::ByteSet kDecodeStop{.backslash = true, .high = true};

constexpr char kHex[] = "0123456789abcdef";

// Writes one code point as UTF-8, for example U+FFFD as EF BF BD. It does not check for
// surrogates, so the caller replaces a lone one beforehand.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The four hex digits after "\u" at `p`, or -1 when `p` does not start such
// an escape (only possible when peeking past a lone surrogate).
long readU4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long r = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = detail::hexDigitValue(p[i]);
    if (h < 0) return -1;
    r = r << 4 | h;
  }
  return r;
}

}  // namespace

// Returns the length, 1 to 4, of the valid sequence at the front of `s`, or 0 if `s` is empty,
// malformed or cut short. C3 A9 gives 2, while E2 82 alone gives 0.
std::size_t ValidUTF8Prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const Byte*>(s.data());
  const std::size_t n = s.size();
  if (n == 0) return 0;
  const Byte c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, Byte lo = 0x80, Byte hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  // C0 and C1 are left out, since they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below 0xA0 would be an overlong form of something under U+0800; the
    // 0x90 bound after F0 plays the same part for four bytes.
    const Byte lo = c == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const Byte lo = c == 0xF0 ? 0x90 : 0x80;
    const Byte hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendJSONString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const Byte*>(s.data());
  const Byte* const end = p + s.size();
  // `run` marks the first byte not yet copied. flush() copies from there up to `p`, so it has to
  // be called before `p` moves past a replaced byte, and `run` has to be reset afterwards.
  const Byte* run = p;
  out.push_back('"');
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  for (;;) {
    p = findFirst<kEncodeStop>(p, end);
    if (p == end) break;
    const Byte c = *p;
    if (c >= 0x80) {
      const std::size_t n = ValidUTF8Prefix({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
      // The check on `n` comes first because it proves that p[1] and p[2] exist. U+2028 and U+2029
      // are line terminators in JavaScript, so they are escaped though JSON allows them raw.
      const bool lineSeparator = n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
      if (n != 0 && !lineSeparator) {
        p += n;  // stays part of the run
        continue;
      }
      flush();
      if (lineSeparator) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.append("\\ufffd");
        // Only one byte is dropped, and the next is judged afresh: E2 82 41 becomes two
        // replacements followed by "A".
        ++p;
      }
      run = p;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    ++p;
    run = p;
  }
  flush();
  out.push_back('"');
}

void AppendUnescapedJSON(std::string& out, std::string_view raw) {
  const auto* p = reinterpret_cast<const Byte*>(raw.data());
  const Byte* const end = p + raw.size();
  const Byte* run = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  for (;;) {
    p = findFirst<kDecodeStop>(p, end);
    if (p == end) break;
    if (*p >= 0x80) {
      const std::size_t n = ValidUTF8Prefix({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
      if (n != 0) {
        p += n;
        continue;
      }
      flush();
      appendRune(out, 0xFFFD);
      ++p;
      run = p;
      continue;
    }
    flush();
    const char e = static_cast<char>(p[1]);
    switch (e) {
      case 'b': out.push_back('\b'); p += 2; break;
      case 'f': out.push_back('\f'); p += 2; break;
      case 'n': out.push_back('\n'); p += 2; break;
      case 'r': out.push_back('\r'); p += 2; break;
      case 't': out.push_back('\t'); p += 2; break;
      case 'u': {
        const auto* cp = reinterpret_cast<const char*>(p);
        const auto* ce = reinterpret_cast<const char*>(end);
        char32_t r = static_cast<char32_t>(readU4(cp, ce));
        p += 6;
        if (r >= 0xD800 && r <= 0xDFFF) {
          const long low = readU4(cp + 6, ce);
          if (r <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
            r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            p += 6;
          } else {
            r = 0xFFFD;
          }
        }
        appendRune(out, r);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(e);
        p += 2;
    }
    run = p;
  }
  flush();
}

}  // namespace tunnel
