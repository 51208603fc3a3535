#pragma once
// Trust settings for an HTTPS origin: the system's roots plus the CA
// certificates of a PEM file. Verification itself is never switched off.
#include "async/error.hpp"
#include "core/tls_config.hpp"

#include <string>

namespace velmora {

async::Result<TLSConfigPtr> loadOriginCA(const std::string& path);

}  // namespace velmora
