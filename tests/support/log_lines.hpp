#pragma once
// Shape of the logger's line prefix, "YYYY/MM/DD HH:MM:SS ".
#include <string_view>

namespace testsupport {

inline constexpr std::size_t kLogPrefixSize = 20;

inline bool hasLogPrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace testsupport
