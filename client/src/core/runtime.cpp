/*
 * Owns the pools behind the client's loops and starts, drains and stops them together through
 * eachLoop, which includes the monitor pool once enableMonitor has made it.
 */
#include "core/runtime.hpp"

#include "core/log.hpp"

namespace velmora {

runtime::runtime(unsigned connectionLoops) : connections_(connectionLoops ? connectionLoops : 1) {}

runtime::~runtime() { stop(); }

boost::asio::any_io_executor runtime::control() { return control_.first().get_executor(); }

boost::asio::any_io_executor runtime::terminal() { return terminal_.first().get_executor(); }

void runtime::enableMonitor() {
  if (!monitor_) monitor_ = std::make_unique<async::IoPool>(1);
}

// Needs enableMonitor() first, as monitor_ is null until then.
boost::asio::any_io_executor runtime::monitor() { return monitor_->first().get_executor(); }

boost::asio::any_io_executor runtime::connection() { return connections_.next(); }

void runtime::start() {
  eachLoop([](async::IoPool& p) { p.start(); });
  setLogOutput(&console_);
}

bool runtime::drain(std::chrono::milliseconds timeout) {
  eachLoop([](async::IoPool& p) { p.letRunOut(); });
  // One deadline serves all the joins, so a drain does not wait `timeout` once per pool.
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool ended = true;
  // joinUntil stands left of && so that a pool is still joined after an earlier one has timed out.
  eachLoop([&](async::IoPool& p) { ended = p.joinUntil(until) && ended; });
  stop();
  return ended;
}

void runtime::stop() {
  // Lines logged from here on are written at once by whoever logs them.
  setLogOutput(nullptr);
  eachLoop([](async::IoPool& p) { p.stop(); });
}

unsigned runtime::defaultConnectionLoops() { return async::IoPool::defaultSize(1); }

}  // namespace velmora
