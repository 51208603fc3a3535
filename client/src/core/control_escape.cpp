#include "core/control_escape.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace velmora {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool isControlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Characters that reorder or hide the text around them rather than show:
// a server text holding them could make a log line read as something else
// ("Trojan Source"). Joiners (U+200C, U+200D) stay, as scripts and emoji
// need them.
bool isBidiOrHidingRune(char32_t r) {
  return r == 0x061C || r == 0x200B || r == 0x200E || r == 0x200F || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x2069) || r == 0xFEFF;
}

// Printable ASCII only: nothing to escape, and the common case of a log line.
bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\x";
  appendHex(out, b, 2);
}

void appendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string escapeControls(std::string_view s) {
  if (plainASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const auto [r, width] = decodeRune(s);
    if (width == 1 && r == kRuneError) {
      // Outside UTF-8 a lone byte such as 0x9b is itself a C1 control.
      appendByteEscape(out, static_cast<unsigned char>(s[0]));
    } else if (isControlRune(r) || isBidiOrHidingRune(r)) {
      appendRuneEscape(out, r);
    } else {
      out.append(s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace velmora
