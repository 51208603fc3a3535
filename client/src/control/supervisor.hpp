#pragma once
// The reconnect supervisor: keeps a control session up for the life of the
// process, backing off between failed attempts, and gives up only after ten
// failures in a row.
#include "async/error.hpp"
#include "core/client.hpp"

#include <boost/asio/awaitable.hpp>

namespace velmora {

inline constexpr int kMaxFailedAttempts = 10;

// Runs the supervisor on the control loop and blocks the calling thread,
// which must not be one of the client's loops, until it ends. Returns the
// error that made it give up, or none when `exitFlag` asked it to stop.
async::Error run(client& c);

// The supervisor itself, on the caller's executor, which every control
// connection then lives on. Pauses come from `reconnectPause` in the
// client's timings.
boost::asio::awaitable<async::Error> supervise(client& c);

}  // namespace velmora
