/*
 * Returns a fixed list of three capability names and finds a name in such a list by exact,
 * case-sensitive comparison.
 */
#include "tunnel/capabilities.hpp"

#include <algorithm>

namespace tunnel {

std::vector<std::string> Capabilities() {
  return {std::string(kCapHTTPStream), std::string(kCapConnectorWSS), std::string(kCapLocalURL)};
}

bool HasCapability(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace tunnel
