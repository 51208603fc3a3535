#include "udp/udp_registration.hpp"

#include "tunnel/base64.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/uuid.hpp"

#include <mutex>
#include <utility>

namespace velmora {

async::Error configureUDPRegistration(client& c, const tunnel::Message& reply) {
  const bool enabled = c.protocol == "udp" && tunnel::HasCapability(reply.Capabilities, tunnel::kCapPublicUDP);
  // A secret that does not decode to exactly 32 bytes is as good as none; the
  // legacy channel simply runs without its cipher then.
  std::vector<std::uint8_t> secret;
  if (auto decoded = tunnel::Base64Decode(reply.UDPSecret); decoded && decoded->size() == kUDPSecretSize) {
    secret = std::move(*decoded);
  }
  const bool haveSecret = !secret.empty();
  {
    // UDP tasks of the previous session may still be finishing; they read
    // these under udpMu.
    std::lock_guard g(c.udpMu);
    c.publicUDPEnabled = enabled;
    c.udpSecret = std::move(secret);
  }
  if (!enabled) return {};
  if (!haveSecret) return async::Error("public UDP requires a 32-byte registration secret");
  if (!tunnel::IsUUIDText(c.clientID)) return async::Error("public UDP requires a registered UUID client ID");
  return {};
}

}  // namespace velmora
