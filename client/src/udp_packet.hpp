#pragma once
// The legacy UDP channel's packet: type (1) | key length (2, big-endian) |
// key | ID length (2) | ID | payload, with no ID fields in a handshake. The
// datagram's length is the packet's length. Pure functions; the socket side
// lives with the UDP channel.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

inline constexpr std::uint8_t kUDPHandshake = 1;
inline constexpr std::uint8_t kUDPData = 2;
inline constexpr std::uint8_t kUDPClose = 3;
inline constexpr std::uint8_t kUDPPing = 4;
inline constexpr std::uint8_t kUDPPong = 5;

// The whole packet in one allocation. For a handshake `id` is ignored; every
// other type carries the ID fields even when the ID is empty. Key and ID must
// each stay within 65,535 bytes; callers keep to that.
std::vector<std::uint8_t> buildUDPMessage(std::uint8_t type, std::string_view key,
                                          std::string_view id,
                                          std::span<const std::uint8_t> payload);

// Why a received datagram was dropped, in the order the checks run.
enum class udpDrop {
  none,            // accepted
  publicUDP,       // the public channel carries this session's UDP
  tooShort,        // fewer than 3 bytes
  keyOverrun,      // the key length runs past the datagram
  emptyKey,
  wrongKey,
  badType,         // 0 or 6..255
  idOverrun,       // no room for the ID length, or the ID runs past the datagram
  emptyID,         // data and close need a session
};

// An accepted packet. Owns its bytes, so the receive buffer can be reused at
// once. `id` is set for types 2 to 5; `payload` for data, ping and pong only.
struct udpPacket {
  std::uint8_t type = 0;
  std::string id;
  std::vector<std::uint8_t> payload;
};

struct udpPacketCheck {
  udpDrop drop = udpDrop::none;
  udpPacket packet;  // meaningful only when drop is none
};

// The acceptance rules every received datagram passes before anything else
// looks at it. `publicUDPEnabled` is the caller's reading of the flag under
// udpMu; `key` is the client's own proxy key.
udpPacketCheck checkUDPPacket(std::span<const std::uint8_t> datagram, std::string_view key,
                              bool publicUDPEnabled);

}  // namespace velmora
