#pragma once
// One control session: the life of one control connection, from dial and
// registration through serving the server's messages to the tear-down.
//
// The supervisor calls these one after another on its own strand; the control
// connection is dialled onto that strand, so the receive loop reads it
// without hopping. Every other task writes through the session's jsonWriter,
// which takes its lock and moves onto the connection's strand by itself.
#include "async/error.hpp"
#include "core/client.hpp"
#include "dashboard/dashboard.hpp"
#include "dashboard/traffic_stats.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace velmora {

inline constexpr std::chrono::nanoseconds kHeartbeatPeriod = std::chrono::seconds(20);

// Periods of the session tasks. The program runs with the defaults; tests
// shorten them instead of waiting.
struct sessionTiming {
  std::chrono::nanoseconds heartbeat = kHeartbeatPeriod;
  std::chrono::nanoseconds trafficTick = kTrafficTick;
  dashboardTiming display;
};

// Dials, registers and starts the three session tasks. On failure nothing of
// the attempt is left open: the connection is closed, `control`, `enc` and
// `dec` are absent and `trafficQuit` is closed. Runs on the caller's
// executor, which becomes the control connection's.
boost::asio::awaitable<async::Error> connectControl(client& c, sessionTiming timing = {});

// Serves the control connection until a read fails. The result is always an
// error: the end-of-stream error ("EOF") when the connection ended normally
// or was closed by this process, otherwise the read error itself.
boost::asio::awaitable<async::Error> receiveLoop(client& c);

// Sends "ping" every `period` until the session's `done` closes or a ping
// cannot be written, noting the send time in `pingSent` for the round trip.
boost::asio::awaitable<void> heartbeatLoop(client& c, std::chrono::nanoseconds period = kHeartbeatPeriod);

// Tears the session down: signals, closes, then waits, so nothing it waits
// for is left blocked on the old connection. Runs once per session; later
// calls return at once.
boost::asio::awaitable<void> closeControl(client& c);

// The "register" message for the client as it stands; after a reconnect it
// carries the identity the server handed out before.
tunnel::Message registerMessage(const client& c);

// Checks a reply to "register" and takes it over into the client (everything
// but the UDP channel set-up and the session tasks), logging the public
// address on success. The first failing check gives the error.
async::Error applyRegistration(client& c, const tunnel::Message& reply);

// The control writer of the current connection, or null. Tasks that outlive
// a session (data connections, buffered requests) read it through here:
// a reconnect replaces it while they run.
std::shared_ptr<jsonWriter> controlWriter(client& c);

}  // namespace velmora
