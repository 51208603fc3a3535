#pragma once
// Capability names a peer announces at registration.
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

inline constexpr std::string_view kCapHTTPStream = "http-stream-v1";
inline constexpr std::string_view kCapConnectorWSS = "connector-wss-v1";
inline constexpr std::string_view kCapLocalURL = "local-url-v1";
inline constexpr std::string_view kCapPublicUDP = "public-udp-v1";

// The base list every client announces, in announcement order.
std::vector<std::string> Capabilities();

// Exact, case-sensitive membership.
bool HasCapability(const std::vector<std::string>& list, std::string_view name);

}  // namespace tunnel
