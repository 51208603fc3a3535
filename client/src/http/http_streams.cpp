#include "http/http_streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::array<controlHandlerRow, 2> kRows{{
    {"http_stream", startHTTPStream},
    {"http_stream_cancel", cancelHTTPStream},
}};

}  // namespace

controlHandlerRows httpStreams::handlers() { return kRows; }

// No stream is admitted until streaming is built; the server falls back to
// its own time limit for the request.
asio::awaitable<void> startHTTPStream(client&, std::shared_ptr<controlSession>, tunnel::Message) { co_return; }

asio::awaitable<void> cancelHTTPStream(client&, std::shared_ptr<controlSession>, tunnel::Message) { co_return; }

asio::awaitable<void> httpStreams::shutdown() {
  std::map<std::string, std::shared_ptr<clientWebStream>> streams;
  {
    std::lock_guard g(webMu);
    streams.swap(webStreams);
  }
  // Dropping the table only forgets the streams; their tasks end when their
  // connections do, and the tear-down must not return before that.
  streams.clear();
  webWorkers.stop();
  co_await webWorkers.join(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velmora
