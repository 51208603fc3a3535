#include "http/http_streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

// No stream is admitted until streaming is built; the server falls back to
// its own time limit for the request.
asio::awaitable<void> startHTTPStream(client&, tunnel::Message) { co_return; }

asio::awaitable<void> cancelHTTPStream(client&, tunnel::Message) { co_return; }

asio::awaitable<void> closeHTTPStreams(client& c) {
  std::map<std::string, std::shared_ptr<clientWebStream>> streams;
  {
    std::lock_guard g(c.webMu);
    streams.swap(c.webStreams);
  }
  // Dropping the table only forgets the streams; their tasks end when their
  // connections do, and the tear-down must not return before that.
  streams.clear();
  co_await c.webWorkers.wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmora
