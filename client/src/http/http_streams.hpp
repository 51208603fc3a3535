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
// Thread safety: the table of streams lives on the HTTP service's executor,
// where start, cancel and shutdown run; each stream's connections and tasks
// live on a connection loop of their own.
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"
#include "core/log.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct client;
class controlSession;
class jsonWriter;

// Streams one session runs at once; one more is refused with
// "connector capacity exceeded".
inline constexpr std::size_t kMaxHTTPStreams = 64;

// One stream: the connections it owns and the end of its life. Its state is
// touched on its own loop only.
struct clientWebStream : std::enable_shared_from_this<clientWebStream> {
  explicit clientWebStream(boost::asio::any_io_executor loop) : ex(std::move(loop)) {}

  // The stream's loop.
  const boost::asio::any_io_executor ex;
  // Closed when the stream ends; every dial of the stream is abandoned then.
  async::Signal ctx;
  // The origin connection first, then the server data connection.
  std::vector<async::StreamConnPtr> conns;

  // On `ex`: attaches `conn`; false, with `conn` closed, once the stream has
  // ended.
  bool add(async::StreamConnPtr conn);
  // From anywhere: ends the stream and, on its loop, closes its connections
  // in the order they came.
  void close();
};

// What a stream takes once, when it is admitted, for the whole of its life.
struct httpStreamStart {
  std::string id;
  std::string streamKey;  // as the message carried it
  std::string clientID;
  std::string origin;
  std::shared_ptr<jsonWriter> enc;
};

class httpStreams {
 public:
  // `owner` outlives the table; `ex` is the executor the table lives on.
  httpStreams(client& c, controlSession& owner, boost::asio::any_io_executor ex);

  // Admits one "http_stream" and starts its tasks; returns without waiting
  // for any dial. Messages for another client or key are ignored without a
  // reply.
  boost::asio::awaitable<void> start(const tunnel::Message& msg);
  // Closes the one stream that an "http_stream_cancel" names; never replies.
  void cancel(const tunnel::Message& msg);
  // Closes every stream and waits until their tasks have ended. Called by
  // the tear-down after `done` is closed, so no new stream can be admitted.
  boost::asio::awaitable<void> shutdown();

  // Streams in the table now, from any thread.
  std::size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  enum class admission { ignored, full, admitted };
  admission admit(const std::shared_ptr<clientWebStream>& st, const httpStreamStart& start);
  // On the table's executor: drops `id` while it still names `st`.
  void forget(const std::string& id, const std::shared_ptr<clientWebStream>& st);
  boost::asio::awaitable<void> worker(std::shared_ptr<clientWebStream> st, httpStreamStart start,
                                      std::shared_ptr<controlSession> keep);

  client& c_;
  controlSession& owner_;
  const boost::asio::any_io_executor ex_;
  std::map<std::string, std::shared_ptr<clientWebStream>> streams_;
  std::atomic<std::size_t> size_{0};
  // Two per admitted stream: its watcher and its worker.
  async::TaskGroup workers_{logLine};
};


}  // namespace velmora
