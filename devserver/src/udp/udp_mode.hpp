#pragma once
// How the server carries the datagrams of a "udp" tunnel between itself and
// the client. Public frames go only to clients that announce them; the
// others get the legacy channel, sealed unless the server runs clear.
#include <optional>
#include <string_view>

namespace devserver {

enum class UDPMode {
  publicFrames,  // authenticated frames with a handshake ("public-udp-v1")
  legacySealed,  // legacy packets, payloads sealed with the UDP secret
  legacyClear,   // legacy packets in clear: no secret handed out
};

// "public", "legacy-sealed" or "legacy-clear", as the -udp-mode flag takes them.
std::optional<UDPMode> parseUDPMode(std::string_view text);
std::string_view udpModeName(UDPMode mode);

}  // namespace devserver
