#pragma once
// HTTP streams: requests relayed as raw bytes over data connections of their
// own, one record per stream in the session's table.
//
// Thread safety: every member may be called from any task.
#include "async/task_group.hpp"
#include "control/control_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

struct clientWebStream;

class httpStreams {
 public:
  // "http_stream" and "http_stream_cancel".
  static controlHandlerRows handlers();

  // Closes every stream and waits until their tasks have ended. Called by
  // the tear-down after `done` is closed, so no new stream can be admitted.
  boost::asio::awaitable<void> shutdown();

  std::mutex webMu;
  std::map<std::string, std::shared_ptr<clientWebStream>> webStreams;
  async::TaskGroup webWorkers;
};

// Admits one "http_stream" and starts its tasks; returns without waiting for
// the stream.
boost::asio::awaitable<void> startHTTPStream(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

// Closes the one stream that an "http_stream_cancel" names.
boost::asio::awaitable<void> cancelHTTPStream(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg);

}  // namespace velmora
