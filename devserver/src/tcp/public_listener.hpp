#pragma once
// The public side of a "tcp" tunnel: a listener on 127.0.0.1 whose every
// connection is announced to the client and parked until the client's data
// connection claims it.
#include "async/error.hpp"
#include "core/server_state.hpp"
#include "control/tunnel.hpp"
#include "core/listener.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

namespace devserver {

async::Result<AcceptorPtr> openPublicListener(const boost::asio::any_io_executor& ex, std::uint16_t port);

// Runs until the acceptor is closed, on the acceptor's executor.
boost::asio::awaitable<void> acceptPublic(StatePtr st, AcceptorPtr acceptor, TunnelPtr tun);

}  // namespace devserver
