/*
 * Builds the registration that holds before any server reply, from the configuration alone, and
 * the client's capability list, to which public UDP is added only when absent.
 */
#include "core/registration.hpp"

#include "tunnel/capabilities.hpp"

namespace velmora {

registration initialRegistration(const config& cfg) {
  registration r;
  r.clientID = cfg.clientID;
  r.protocol = cfg.protocol;
  r.localAddr = cfg.localAddr;
  r.localURL = cfg.requestedLocalURL;
  r.subdomain = cfg.subdomain;
  return r;
}

std::vector<std::string> clientCapabilities() {
  auto caps = tunnel::Capabilities();
  if (!tunnel::HasCapability(caps, tunnel::kCapPublicUDP)) caps.emplace_back(tunnel::kCapPublicUDP);
  return caps;
}

}  // namespace velmora
