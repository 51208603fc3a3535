#pragma once
// One control session: the life of one control connection, from dial and
// registration through serving the server's messages to the tear-down.
//
// A controlSession is made fresh for every connection and dies with the last
// task that holds it; nothing in it is ever re-armed or swapped. The
// supervisor runs connectControl, receiveLoop and closeControl one after
// another on the control loop (see runtime.hpp), where the connection lives.
// Other tasks write through the session's jsonWriter, which takes its lock
// and moves onto the connection's executor by itself.
#include "async/error.hpp"
#include "async/latest_queue.hpp"
#include "async/once_flag.hpp"
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"
#include "control/service.hpp"
#include "core/client.hpp"
#include "dashboard/session_feed.hpp"
#include "core/log.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace velmora {

class jsonWriter;
class jsonReader;

// The connection, its signals and queues and the registration are the
// session's feed (session_feed.hpp), which is all the panel sees of it.
class controlSession : public sessionFeed, public std::enable_shared_from_this<controlSession> {
 public:
  controlSession(async::StreamConnPtr conn, const timings& limits);

  const std::shared_ptr<jsonWriter> enc;
  const std::shared_ptr<jsonReader> dec;

  // The heartbeat, traffic and display tasks.
  async::TaskGroup controlWorkers{logLine};

  // What the tunnel's kind serves; chosen once the registration reply has
  // been taken, null before.
  tunnelServicePtr service;

  async::OnceFlag closeOnce;
};

using controlSessionPtr = std::shared_ptr<controlSession>;

// Dials, registers, publishes the session and its registration on the
// client and starts the three session tasks. On failure nothing of the
// attempt is left open and nothing is published. Runs on the caller's
// executor, which becomes the control connection's.
boost::asio::awaitable<async::Result<controlSessionPtr>> connectControl(client& c);

// Serves the control connection until a read fails. The result is always an
// error: the end-of-stream error ("EOF") when the connection ended normally
// or was closed by this process, otherwise the read error itself.
boost::asio::awaitable<async::Error> receiveLoop(client& c, controlSessionPtr s);

// Sends "ping" every `period` until the session's `done` closes or a ping
// cannot be written, noting the send time in `pingSent` for the round trip.
boost::asio::awaitable<void> heartbeatLoop(client& c, controlSessionPtr s, std::chrono::nanoseconds period);

// Tears the session down: signals, closes, then waits, so nothing it waits
// for is left blocked on the old connection. Runs once per session; later
// calls return at once.
boost::asio::awaitable<void> closeControl(client& c, controlSessionPtr s);

// The control writer of the latest registered session (closed or not), or
// null before the first. Tasks that outlive a session (data connections,
// buffered requests) reply through here: a reconnect replaces it while they
// run.
std::shared_ptr<jsonWriter> controlWriter(const client& c);

}  // namespace velmora
