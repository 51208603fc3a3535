#include "udp/udp_channel.hpp"

namespace velmora {

// Until the channel is built a "udp" tunnel registers without one, which is
// what a server that never answers the handshake would leave behind as well.
boost::asio::awaitable<async::Error> setupUDPChannel(client&) { co_return async::Error{}; }

}  // namespace velmora
