#pragma once
// What start-up decided: fixed for the life of the process and read by every
// task without a lock. The identity fields are only the first registration's
// input; what the server hands back lives in the registration snapshot.
#include "core/timings.hpp"
#include "core/tls_config.hpp"

#include <string>

namespace velmora {

inline constexpr const char* kEngineVersion = "4.2.0";

struct config {
  std::string serverAddr;
  std::string certFingerprint;
  std::string authToken;
  bool uiEnabled = false;
  // The origin the user named with -url, in canonical form; empty without.
  std::string requestedLocalURL;
  // Trust of an https origin; absent means the system's roots.
  TLSConfigPtr originTLS;
  // PEM certificates trusted for the tunnel server besides the system's
  // roots: tests trust their own CA this way.
  std::string extraServerRootsPEM;

  // Identity offered by the first "register".
  std::string clientID;
  std::string protocol;
  std::string localAddr;
  std::string subdomain;

  // VELMORA_METRICS_ADDR: where the metrics endpoint listens; empty for
  // none.
  std::string metricsAddr;
  // VELMORA_INSPECT: capture traffic for the inspector, which the metrics
  // endpoint serves.
  bool inspect = false;

  timings limits;
};

}  // namespace velmora
