#pragma once
// TLS client settings as a shared, read-only context: trust anchors, minimum
// version and verification mode. The per-connection server name is set on
// each connection, never on the shared context.
#include <boost/asio/ssl/context.hpp>

#include <memory>

namespace velmora {

using TLSConfigPtr = std::shared_ptr<boost::asio::ssl::context>;

}  // namespace velmora
