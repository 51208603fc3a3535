#include "tcp/public_listener.hpp"

#include "core/accept_next.hpp"
#include "core/secrets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

async::Result<AcceptorPtr> openPublicListener(const asio::any_io_executor& ex, std::uint16_t port) {
  return listenOn(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

asio::awaitable<void> acceptPublic(StatePtr st, AcceptorPtr acceptor, TunnelPtr tun) {
  const PendingTable::Owner owner{tun->id, tun->key, tun->clientId};
  for (;;) {
    auto sock = co_await acceptNext(*acceptor, acceptor->get_executor());
    if (!sock) co_return;
    auto id = randomHex(16, st->random);
    if (!id) {
      // Nobody could claim a connection without an id; this one goes, the
      // listener takes the next.
      st->log("public connection for " + tun->clientId + " closed: " + id.error().text());
      boost::system::error_code ignored;
      sock->close(ignored);
      continue;
    }
    // Filed before it is announced, so even the fastest client finds it.
    tunnel::Message proxy;
    proxy.Type = "proxy";
    proxy.ID = *id;
    st->pending.add(std::move(*id), owner, std::move(*sock), st->opts.dataTimeout);
    tun->writer->send(proxy);
  }
}

}  // namespace devserver
