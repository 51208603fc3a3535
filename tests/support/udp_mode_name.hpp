#pragma once
// The devserver's name of a UDP channel as a parameterised test's name
// wants it: "legacy-sealed" becomes "LegacySealed".
#include "udp/udp_mode.hpp"

#include <cctype>
#include <string>

namespace testsupport {

inline std::string udpModeTestName(devserver::UDPMode m) {
  std::string out;
  bool wordStart = true;
  for (const char c : devserver::udpModeName(m)) {
    if (c == '-') {
      wordStart = true;
      continue;
    }
    out += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return out;
}

}  // namespace testsupport
