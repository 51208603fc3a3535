#include "control/udp_registration.hpp"

#include "tunnel/base64.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/uuid.hpp"

#include <utility>

namespace velmora {

async::Error configureUDPRegistration(registration& next, const tunnel::Message& reply) {
  next.publicUDPEnabled = next.protocol == "udp" && tunnel::HasCapability(reply.Capabilities, tunnel::kCapPublicUDP);
  // A secret that does not decode to exactly 32 bytes is as good as none; the
  // legacy channel simply runs without its cipher then.
  next.udpSecret.clear();
  if (auto decoded = tunnel::Base64Decode(reply.UDPSecret); decoded && decoded->size() == kUDPSecretSize) {
    next.udpSecret = std::move(*decoded);
  }
  if (!next.publicUDPEnabled) return {};
  if (next.udpSecret.empty()) return async::Error("public UDP requires a 32-byte registration secret");
  if (!tunnel::IsUUIDText(next.clientID)) return async::Error("public UDP requires a registered UUID client ID");
  return {};
}

}  // namespace velmora
