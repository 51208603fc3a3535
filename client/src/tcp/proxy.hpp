#pragma once
// TCP forwarding: each public TCP connection the server announces gets a
// connection to the local service and a fresh TLS data connection to the
// server, spliced together with byte counting until either side ends.
//
// A data connection pair lives on one strand: handleProxy runs there, both
// connections are dialled onto it and both copy tasks are spawned on it, so
// the hot path never hops between threads. Pairs outlive the control session
// that announced them and end only with their own connections.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "core/client.hpp"
#include "transport/dial_deadline.hpp"
#include "transport/tls_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora {

inline constexpr std::chrono::nanoseconds kLocalDialTimeout = std::chrono::seconds(10);

// The client's identity and local side as they were when the "proxy" message
// arrived. Taken on the receive loop, because a reconnect rewrites these
// fields while a data connection is still being made.
struct proxyTarget {
  std::string protocol;
  std::string localAddr;
  std::string localURL;
  TLSConfigPtr originTLS;
  std::string key;
  std::string clientID;
};

proxyTarget proxyTargetOf(const client& c);

// Serves one "proxy" message: dials both sides, introduces the data
// connection with the identifier exactly as received, and starts the two
// copy tasks. Failures to reach either side are logged and reported as
// "proxy_error"; in every failure both opened connections are closed and
// `activeSessions` is back where it was.
boost::asio::awaitable<void> handleProxy(client& c, proxyTarget target, std::string id);

// Where a new forwarded connection lives: the record's connection executor,
// or a strand of its executor when it has none.
boost::asio::any_io_executor connectionExecutorOf(const client& c);

// The local side on the caller's executor: the web origin for an "http"
// tunnel, otherwise a TCP connection to `localAddr`.
boost::asio::awaitable<dialResult> dialLocal(proxyTarget target);

// One direction of a splice: copies until `src` ends or a write fails,
// counting every block read into `counter` (when given) before it is written,
// then closes `src` and `dst`. Closing both means the first direction to end
// ends the pair; a half-close is not carried through. Both connections must
// live on the caller's executor.
boost::asio::awaitable<void> proxyCopyCount(async::StreamConnPtr dst, async::StreamConnPtr src,
                                            std::atomic<std::uint64_t>* counter);

// Sends "proxy_error" with the identifier and the error's text on the current
// control connection, if there is one. A send error is ignored: the report is
// a courtesy to the server, which times the connection out on its own.
boost::asio::awaitable<void> reportProxyError(client& c, std::string id, async::Error err);

}  // namespace velmora
