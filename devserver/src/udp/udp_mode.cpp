/*
 * Maps each UDP channel mode to its flag text and back through one table, so the two directions
 * cannot disagree.
 */
#include "udp/udp_mode.hpp"

#include <utility>

namespace devserver {

namespace {

constexpr std::pair<std::string_view, UDPMode> kNames[] = {
    {"public", UDPMode::publicFrames},
    {"legacy-sealed", UDPMode::legacySealed},
    {"legacy-clear", UDPMode::legacyClear},
};

}  // namespace

std::optional<UDPMode> parseUDPMode(std::string_view text) {
  for (const auto& [name, mode] : kNames) {
    if (name == text) return mode;
  }
  // Matching is exact and case-sensitive: "Public" ends up here.
  return std::nullopt;
}

std::string_view udpModeName(UDPMode mode) {
  for (const auto& [name, m] : kNames) {
    if (m == mode) return name;
  }
  return "?";
}

}  // namespace devserver
