#pragma once
// The reconnect supervisor: keeps a control session up for the life of the
// process, backing off between failed attempts, and gives up only after ten
// failures in a row.
#include "async/error.hpp"
#include "core/client.hpp"
#include "control/control_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace velmora {

inline constexpr int kMaxFailedAttempts = 10;

struct supervisorSettings {
  sessionTiming session;
  // The pause after the n-th consecutive failure; n is 1 after a session that
  // had registered. Tests shorten it; the program uses reconnectDelay.
  std::function<std::chrono::nanoseconds(int)> delay;
};

// Blocks the calling thread, which must not be one that runs the record's
// executor, until the supervisor ends. Returns the error that made it give
// up, or none when `exitFlag` asked it to stop.
async::Error run(client& c);

// The supervisor itself, on the caller's executor, which every control
// connection then lives on.
boost::asio::awaitable<async::Error> supervise(client& c, supervisorSettings settings = {});

}  // namespace velmora
