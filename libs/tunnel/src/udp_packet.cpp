#include "tunnel/udp_packet.hpp"

#include <cstring>

namespace tunnel {
namespace {

std::uint8_t* putField(std::uint8_t* p, std::string_view bytes) {
  p[0] = static_cast<std::uint8_t>(bytes.size() >> 8);
  p[1] = static_cast<std::uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(p + 2, bytes.data(), bytes.size());
  return p + 2 + bytes.size();
}

std::size_t readLength(const std::uint8_t* p) {
  return (static_cast<std::size_t>(p[0]) << 8) | p[1];
}

}  // namespace

std::vector<std::uint8_t> buildUDPMessage(std::uint8_t type, std::string_view key,
                                          std::string_view id,
                                          std::span<const std::uint8_t> payload) {
  const bool hasID = type != kUDPHandshake;
  const std::size_t size = 3 + key.size() + (hasID ? 2 + id.size() : 0) + payload.size();
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  *p++ = type;
  p = putField(p, key);
  if (hasID) p = putField(p, id);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

UDPPacketCheck CheckUDPPacket(std::span<const std::uint8_t> datagram, std::string_view key,
                              bool publicUDPEnabled) {
  UDPPacketCheck r;
  auto drop = [&r](UDPDrop why) {
    r.Drop = why;
    return std::move(r);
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
  r.Packet.Type = type;
  // A handshake acknowledgement is complete after the key; trailing bytes are
  // the server's business.
  if (type == kUDPHandshake) return r;

  const std::size_t idField = 3 + keyLen;
  if (n - idField < 2) return drop(UDPDrop::idOverrun);
  const std::size_t idLen = readLength(datagram.data() + idField);
  if (idField + 2 + idLen > n) return drop(UDPDrop::idOverrun);
  if (idLen == 0 && (type == kUDPData || type == kUDPClose)) return drop(UDPDrop::emptyID);

  r.Packet.ID.assign(reinterpret_cast<const char*>(datagram.data() + idField + 2), idLen);
  if (type != kUDPClose) {
    const auto payload = datagram.subspan(idField + 2 + idLen);
    r.Packet.Payload.assign(payload.begin(), payload.end());
  }
  return r;
}

}  // namespace tunnel
