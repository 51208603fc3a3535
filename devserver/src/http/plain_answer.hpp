#pragma once
// The front's own answers (unknown host, tunnel away, limits): a short plain
// text response, after which the connection closes, since what the peer
// sends next can no longer be told apart from the refused request's body.
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace devserver {

boost::asio::awaitable<void> answerAndClose(StatePtr st, std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                            unsigned status, std::string text);

}  // namespace devserver
