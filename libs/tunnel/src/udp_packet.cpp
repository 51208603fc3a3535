/*
 * Builds and parses UDP datagrams made of a type byte, a key field, an ID field for types other
 * than handshake, and a payload. Each field is a two-byte big-endian length followed by its bytes.
 * Building computes the head size first and then fills a buffer of that size. Parsing validates
 * each length before using it and yields views into the datagram, which CheckUDPPacket copies into
 * owned storage.
 */
#include "tunnel/udp_packet.hpp"

#include <cstring>

namespace tunnel {
namespace {

// The length keeps only its low 16 bits, so a field must not exceed 65535 bytes; 300 is written as
// 1, 44. Returns the position just past the field.
std::uint8_t* putField(std::uint8_t* p, std::string_view bytes) {
  p[0] = static_cast<std::uint8_t>(bytes.size() >> 8);
  p[1] = static_cast<std::uint8_t>(bytes.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(p + 2, bytes.data(), bytes.size());
  return p + 2 + bytes.size();
}

std::size_t readLength(const std::uint8_t* p) {
  return (static_cast<std::size_t>(p[0]) << 8) | p[1];
}

}  // namespace

std::size_t udpMessageHeadSize(std::uint8_t type, std::string_view key, std::string_view id) {
  // With a 4-byte key and a 6-byte ID, a handshake head takes 3 + 4 = 7 bytes and other types take
  // 7 + 2 + 6 = 15.
  return 3 + key.size() + (type != kUDPHandshake ? 2 + id.size() : 0);
}

// `out` must hold at least udpMessageHeadSize() bytes for the same arguments.
void writeUDPMessageHead(std::span<std::uint8_t> out, std::uint8_t type, std::string_view key,
                         std::string_view id) {
  std::uint8_t* p = out.data();
  *p++ = type;
  p = putField(p, key);
  if (type != kUDPHandshake) putField(p, id);
}

void buildUDPMessage(std::vector<std::uint8_t>& out, std::uint8_t type, std::string_view key,
                     std::string_view id, std::span<const std::uint8_t> payload) {
  const std::size_t head = udpMessageHeadSize(type, key, id);
  // The resize may move the storage, so key, id and payload must not point into `out`. A vector
  // kept between messages reuses its capacity.
  out.resize(head + payload.size());
  writeUDPMessageHead(out, type, key, id);
  if (!payload.empty()) std::memcpy(out.data() + head, payload.data(), payload.size());
}

std::vector<std::uint8_t> buildUDPMessage(std::uint8_t type, std::string_view key,
                                          std::string_view id,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  buildUDPMessage(out, type, key, id, payload);
  return out;
}

// The returned ID and payload point into `datagram` and are valid only while its bytes are.
UDPPacketViewCheck CheckUDPPacketView(std::span<const std::uint8_t> datagram, std::string_view key,
                                      bool publicUDPEnabled) {
  UDPPacketViewCheck r;
  auto drop = [&r](UDPDrop why) {
    r.Drop = why;
    return r;
  };
  if (publicUDPEnabled) return drop(UDPDrop::publicUDP);
  const std::size_t n = datagram.size();
  if (n < 3) return drop(UDPDrop::tooShort);
  const std::size_t keyLen = readLength(datagram.data() + 1);
  if (3 + keyLen > n) return drop(UDPDrop::keyOverrun);
  if (keyLen == 0) return drop(UDPDrop::emptyKey);
  if (keyLen != key.size() || std::memcmp(datagram.data() + 3, key.data(), keyLen) != 0) {
    return drop(UDPDrop::wrongKey);
  }
  const std::uint8_t type = datagram[0];
  if (type < kUDPHandshake || type > kUDPPong) return drop(UDPDrop::badType);
  // Set before the ID checks, so a datagram dropped by them still reports its type.
  r.Packet.Type = type;
  // A handshake acknowledgement is complete after the key; trailing bytes are
  // the server's business.
  if (type == kUDPHandshake) return r;

  const std::size_t idField = 3 + keyLen;
  // The subtraction cannot wrap, since the key check established 3 + keyLen <= n.
  if (n - idField < 2) return drop(UDPDrop::idOverrun);
  const std::size_t idLen = readLength(datagram.data() + idField);
  if (idField + 2 + idLen > n) return drop(UDPDrop::idOverrun);
  if (idLen == 0 && (type == kUDPData || type == kUDPClose)) return drop(UDPDrop::emptyID);

  r.Packet.ID = std::string_view(reinterpret_cast<const char*>(datagram.data() + idField + 2), idLen);
  // Bytes after the ID of a close message are ignored, not treated as an error.
  if (type != kUDPClose) r.Packet.Payload = datagram.subspan(idField + 2 + idLen);
  return r;
}

UDPPacketCheck CheckUDPPacket(std::span<const std::uint8_t> datagram, std::string_view key,
                              bool publicUDPEnabled) {
  const UDPPacketViewCheck seen = CheckUDPPacketView(datagram, key, publicUDPEnabled);
  UDPPacketCheck r;
  r.Drop = seen.Drop;
  r.Packet.Type = seen.Packet.Type;
  if (seen.Drop != UDPDrop::none) return r;
  r.Packet.ID.assign(seen.Packet.ID);
  r.Packet.Payload.assign(seen.Packet.Payload.begin(), seen.Packet.Payload.end());
  return r;
}

}  // namespace tunnel
