#pragma once
// Joins a public connection and a client's data connection: bytes flow both
// ways until either direction ends, then both connections close, so a
// half-closed peer ends the pair just as it does on the client side.
#include "async/stream_conn.hpp"
#include "core/server_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>

namespace devserver {

// Both connections must live on the calling coroutine's executor, so the
// two copy directions never run at the same time and need no lock. The
// b-to-a direction runs as a task of the server of its own; the caller's
// coroutine carries a-to-b and returns when that direction has ended.
// `dropLineFeedFromB`: the first byte `b` delivers is dropped if it is a line
// feed, because it still belongs to the hello line that opened `b`.
boost::asio::awaitable<void> splice(StatePtr st, async::StreamConnPtr a, async::StreamConnPtr b, bool dropLineFeedFromB = false);

// One direction of a splice, src to dst in the splice's block size; when it
// ends it closes both connections, which ends the other direction too. For
// programs that run the pair's two directions under their own task keeping.
boost::asio::awaitable<void> spliceOneWay(async::StreamConnPtr dst, async::StreamConnPtr src, bool dropLineFeed = false);

// Moves an idle connected socket onto `ex`. Sockets are tied to the executor
// they were made on, and a pair can only be spliced on one strand.
boost::asio::ip::tcp::socket rehome(boost::asio::ip::tcp::socket sock, const boost::asio::any_io_executor& ex,
                                    boost::system::error_code& ec);

}  // namespace devserver
