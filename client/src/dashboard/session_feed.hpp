#pragma once
// What the panel and its traffic task see of one control session: the
// signals that end them, the queues that feed the panel, the registration
// it shows and the connection a stop request closes. A control session is
// one; the panel knows nothing else of it.
#include "async/latest_queue.hpp"
#include "async/signal.hpp"
#include "async/stream_conn.hpp"
#include "core/registration.hpp"
#include "dashboard/traffic_stats.hpp"

#include <chrono>
#include <utility>

namespace velmora {

struct sessionFeed {
  explicit sessionFeed(async::StreamConnPtr conn) : control(std::move(conn)) {}

  const async::StreamConnPtr control;
  // Closed first at tear-down: every task of the session watches it.
  async::Signal done;
  // Closed at tear-down, or when the registration fails.
  async::Signal trafficQuit;
  async::LatestQueue<trafficStats> statusCh;
  // Heartbeat round trips; negative: nothing measured.
  async::LatestQueue<std::chrono::nanoseconds> pingCh;
  // What this session registered as; set once registration succeeded.
  registrationPtr reg;
};

}  // namespace velmora
