#pragma once
// Bytes as lower-case hexadecimal, the form test vectors are written in.
#include <cstdint>
#include <span>
#include <string>

namespace testsupport {

inline std::string hexText(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

}  // namespace testsupport
