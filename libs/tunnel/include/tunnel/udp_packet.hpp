#pragma once
// The legacy UDP channel's packet: type (1) | key length (2, big-endian) |
// key | ID length (2) | ID | payload, with no ID fields in a handshake. The
// datagram's length is the packet's length. Both ends build and check the
// same packets, so this lives beside the other codecs; the socket side stays
// with each end's UDP channel.
//
// Thread safety: pure functions, no state; safe from any number of threads.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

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

// The same packet into `out`, whose capacity is reused: a sender that keeps
// its buffer allocates nothing per datagram.
void buildUDPMessage(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view key,
                     std::string_view id, std::span<const std::uint8_t> payload);

// The bytes before the payload, for a sender that writes the payload in
// place after them (a sealed one): their count, then the head itself into
// the first that many bytes of `out`.
std::size_t udpMessageHeadSize(std::uint8_t type, std::string_view key, std::string_view id);
void writeUDPMessageHead(std::span<std::uint8_t> out, std::uint8_t type, std::string_view key,
                         std::string_view id);

// Why a received datagram was dropped, in the order the checks run.
enum class UDPDrop {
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
// once. `ID` is set for types 2 to 5; `Payload` for data, ping and pong only.
struct UDPPacket {
  std::uint8_t Type = 0;
  std::string ID;
  std::vector<std::uint8_t> Payload;
};

struct UDPPacketCheck {
  UDPDrop Drop = UDPDrop::none;
  UDPPacket Packet;  // meaningful only when Drop is none
};

// The acceptance rules every received datagram passes before anything else
// looks at it. `publicUDPEnabled` is the caller's reading of its flag under
// its own lock; `key` is the receiver's own proxy key.
UDPPacketCheck CheckUDPPacket(std::span<const std::uint8_t> datagram, std::string_view key,
                              bool publicUDPEnabled);

// An accepted packet as views into the datagram: valid while the datagram's
// bytes are, and no copy made.
struct UDPPacketView {
  std::uint8_t Type = 0;
  std::string_view ID;
  std::span<const std::uint8_t> Payload;
};

struct UDPPacketViewCheck {
  UDPDrop Drop = UDPDrop::none;
  UDPPacketView Packet;  // meaningful only when Drop is none
};

// The same rules as CheckUDPPacket, without copying the accepted fields.
UDPPacketViewCheck CheckUDPPacketView(std::span<const std::uint8_t> datagram, std::string_view key,
                                      bool publicUDPEnabled);

}  // namespace tunnel
