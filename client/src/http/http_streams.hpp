#pragma once
// HTTP streams: requests relayed as raw bytes over data connections of their
// own, tracked in the client's `webStreams` under `webMu`.
#include "core/client.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

// Admits one "http_stream" and starts its tasks; returns without waiting for
// the stream. Runs inside the receive loop.
boost::asio::awaitable<void> startHTTPStream(client& c, tunnel::Message msg);

// Closes the one stream that an "http_stream_cancel" names.
boost::asio::awaitable<void> cancelHTTPStream(client& c, tunnel::Message msg);

// Closes every stream and waits until their tasks have ended. Called by the
// tear-down after `done` is closed, so no new stream can be admitted.
boost::asio::awaitable<void> closeHTTPStreams(client& c);

}  // namespace velmora
