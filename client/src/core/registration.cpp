#include "core/registration.hpp"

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

}  // namespace velmora
