#include "core/runtime.hpp"

#include "core/log.hpp"

namespace velmora {

runtime::runtime(unsigned connectionLoops) {
  for (unsigned i = 0; i < (connectionLoops ? connectionLoops : 1); ++i) connections_.push_back(std::make_unique<loop>());
}

runtime::~runtime() { stop(); }

boost::asio::any_io_executor runtime::control() { return control_.ioc.get_executor(); }

boost::asio::any_io_executor runtime::terminal() { return terminal_.ioc.get_executor(); }

void runtime::enableMonitor() {
  if (!monitor_) monitor_ = std::make_unique<loop>();
}

boost::asio::any_io_executor runtime::monitor() { return monitor_->ioc.get_executor(); }

boost::asio::any_io_executor runtime::connection() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % connections_.size();
  return connections_[i]->ioc.get_executor();
}

void runtime::start() {
  auto run = [](loop& l) {
    if (l.thread.joinable()) return;
    l.work.emplace(l.ioc.get_executor());
    l.thread = std::thread([&l] { l.ioc.run(); });
  };
  run(control_);
  run(terminal_);
  for (auto& l : connections_) run(*l);
  if (monitor_) run(*monitor_);
  setLogOutput(&console_);
}

bool runtime::drain(std::chrono::milliseconds timeout) {
  auto each = [this](auto f) {
    f(control_);
    f(terminal_);
    for (auto& l : connections_) f(*l);
    if (monitor_) f(*monitor_);
  };
  each([](loop& l) { l.work.reset(); });
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool ended = true;
  each([&](loop& l) {
    while (l.thread.joinable() && !l.ioc.stopped()) {
      if (std::chrono::steady_clock::now() >= until) {
        ended = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  stop();
  return ended;
}

void runtime::stop() {
  // Lines logged from here on are written at once by whoever logs them.
  setLogOutput(nullptr);
  control_.ioc.stop();
  terminal_.ioc.stop();
  for (auto& l : connections_) l->ioc.stop();
  if (monitor_) monitor_->ioc.stop();
  join();
}

void runtime::join() {
  auto join = [](loop& l) {
    if (l.thread.joinable()) l.thread.join();
    l.work.reset();
  };
  join(control_);
  join(terminal_);
  for (auto& l : connections_) join(*l);
  if (monitor_) join(*monitor_);
}

unsigned runtime::defaultConnectionLoops() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores ? cores : 1;
}

}  // namespace velmora
