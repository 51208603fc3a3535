#pragma once
// HTTP streams: public HTTP exchanges relayed as raw bytes, each over a
// fresh origin connection and a data connection of its own to the server,
// with no size or time limit. The client never parses what a stream
// carries, so keep-alive, WebSocket upgrades and event streams pass through,
// and a side that ends its sending is passed on as a half-close.
//
// Streams belong to the control session that admitted them and never outlive
// it: the tear-down signals `done` (no stream is admitted after that), then
// closes every stream and waits for every stream task.
//
// Thread safety: every member may be called from any task.
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"
#include "control/control_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Streams one session runs at once; one more is refused with
// "connector capacity exceeded".
inline constexpr std::size_t kMaxHTTPStreams = 64;

// One stream: the connections it owns and the end of its life.
//
// Thread safety: add and close may race from any task; each connection is
// closed exactly once, by whichever of them sees it last.
struct clientWebStream {
  // Closed when the stream ends; every dial of the stream is abandoned then.
  async::Signal ctx;
  std::mutex mu;
  // The origin connection first, then the server data connection.
  std::vector<async::StreamConnPtr> conns;

  // Attaches `conn`; false, with `conn` closed, once the stream has ended.
  bool add(async::StreamConnPtr conn);
  // Ends the stream and closes its connections in the order they came.
  void close();
};

class httpStreams {
 public:
  // "http_stream" and "http_stream_cancel".
  static controlHandlerRows handlers();

  // Closes every stream and waits until their tasks have ended. Called by
  // the tear-down after `done` is closed, so no new stream can be admitted.
  boost::asio::awaitable<void> shutdown();

  std::mutex webMu;
  std::map<std::string, std::shared_ptr<clientWebStream>> webStreams;
  // Two per admitted stream: its watcher and its worker.
  async::TaskGroup webWorkers;
};

// Admits one "http_stream" and starts its tasks; returns without waiting for
// any dial. Messages for another client, protocol or key are ignored without
// a reply.
boost::asio::awaitable<void> startHTTPStream(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

// Closes the one stream that an "http_stream_cancel" names; never replies.
boost::asio::awaitable<void> cancelHTTPStream(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

}  // namespace velmora
