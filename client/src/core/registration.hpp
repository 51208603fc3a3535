#pragma once
// What the latest registration decided. A snapshot is never changed once
// published: a reconnect publishes a new one, and every task that outlives a
// control session takes the snapshot it started with, so a reconnect cannot
// rewrite its target halfway.
#include "core/config.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct registration {
  std::string key;       // proxy key for data connections
  std::string clientID;
  std::string protocol;  // "tcp", "udp" or "http", as the server confirmed it
  std::string localAddr;
  std::string localURL;
  // The server's local_url last refused as off the user's host; said once.
  std::string refusedLocalURL;
  std::string subdomain;
  std::string baseDomain;
  std::string publicHost;
  std::int64_t remotePort = 0;
  std::string streamKey;  // empty: buffered HTTP only
  bool publicUDPEnabled = false;
  std::vector<std::uint8_t> udpSecret;
};

using registrationPtr = std::shared_ptr<const registration>;

// The identity before any reply: what start-up was given.
registration initialRegistration(const config& cfg);

// The base capability list with public UDP added when missing.
std::vector<std::string> clientCapabilities();

}  // namespace velmora
