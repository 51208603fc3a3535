// Legacy UDP datagrams as they come off the socket, through the acceptance
// rules; an accepted packet must round-trip through the builder.
#include "tunnel/udp_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {
constexpr std::string_view kKey = "k3y-0f-this-proxy";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const auto checked = tunnel::CheckUDPPacket(datagram, kKey, false);
  if (tunnel::CheckUDPPacket(datagram, kKey, true).Drop != tunnel::UDPDrop::publicUDP) std::abort();
  if (checked.Drop != tunnel::UDPDrop::none) return 0;

  const auto& p = checked.Packet;
  if (p.Type < tunnel::kUDPHandshake || p.Type > tunnel::kUDPPong) std::abort();
  if (p.Type == tunnel::kUDPHandshake) return 0;
  // What the receiver took out of the datagram is exactly what a sender
  // would have put in to make it (the close carries no payload).
  const auto again = tunnel::buildUDPMessage(p.Type, kKey, p.ID, p.Payload);
  const auto reread = tunnel::CheckUDPPacket(again, kKey, false);
  if (reread.Drop != tunnel::UDPDrop::none || reread.Packet.ID != p.ID || reread.Packet.Payload != p.Payload ||
      reread.Packet.Type != p.Type) {
    std::abort();
  }
  return 0;
}
