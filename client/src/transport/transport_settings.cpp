/*
 * Holds the transport settings in one function-local static, constructed on first call.
 */
#include "transport/transport_settings.hpp"

namespace velmora {

transportSettings& internalTransportSettings() {
  static transportSettings settings;
  return settings;
}

}  // namespace velmora
