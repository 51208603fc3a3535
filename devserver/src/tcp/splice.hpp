#pragma once
// Joins a public connection and a client's data connection: bytes flow both
// ways; a side that finishes sending ends that direction only, passed on as
// a half-close of the other connection, so a public peer that shuts down its
// sending still gets its answer. Both close once both directions are done
// or either fails, as on the client side (async/splice.hpp).
#include "async/stream_conn.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace devserver {

// Larger than the client's blocks: fewer system calls per byte on the
// server's side of every forwarded connection.
inline constexpr std::size_t kSpliceBlockSize = 64 * 1024;

// Both connections must live on the calling coroutine's executor. The a-to-b
// direction is a task of the server's; the call returns once both are done.
// `dropLineFeedFromB`: the first byte `b` delivers is dropped if it is a line
// feed, because it still belongs to the hello line that opened `b`.
boost::asio::awaitable<void> splice(StatePtr st, async::StreamConnPtr a, async::StreamConnPtr b, bool dropLineFeedFromB = false);

// Moves an idle connected socket onto `ex`. Sockets are tied to the executor
// they were made on, and a pair can only be spliced on one strand.
boost::asio::ip::tcp::socket rehome(boost::asio::ip::tcp::socket sock, const boost::asio::any_io_executor& ex,
                                    boost::system::error_code& ec);

}  // namespace devserver
