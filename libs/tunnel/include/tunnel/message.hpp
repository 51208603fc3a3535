#pragma once
// The one record of every control message. Members are declared in wire
// order because the encoder writes them in declaration order; reordering
// them changes what peers see.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tunnel {

struct Message {
  std::string Type;
  std::string Key;
  std::string AuthToken;
  std::string ClientID;
  std::int64_t RemotePort = 0;
  std::string PublicHost;
  std::string Target;
  std::string ID;
  std::string Error;
  std::string Version;
  std::string Protocol;
  std::string RemoteAddr;
  std::string Payload;
  std::string Subdomain;
  std::string Method;
  std::string Path;
  // std::map keeps keys in byte order, which is the order they go on the wire.
  std::map<std::string, std::string> Headers;
  std::vector<std::uint8_t> Body;
  std::int64_t StatusCode = 0;
  std::string LocalURL;
  std::map<std::string, std::vector<std::string>> HeaderValues;
  std::vector<std::string> Capabilities;
  std::string StreamKey;
  std::string UDPSecret;
  std::string BaseDomain;

  bool operator==(const Message&) const = default;
};

}  // namespace tunnel
