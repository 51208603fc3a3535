/*
 * Keeps a state and its reason together under one mutex and two counters as atomics outside it, so
 * read() gets a matching state and reason while the counters may already be a step further on.
 */
#include "core/control_health.hpp"

#include <utility>

namespace velmora {
namespace {

// A reason is shown as one line of a plain-text answer.
std::string oneLine(std::string s) {
  for (char& ch : s) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  return s;
}

}  // namespace

void controlHealth::attempting() { attempts_.fetch_add(1); }

void controlHealth::registered() {
  // Counted before the state changes, and read() loads the count after the state, so a reader that
  // sees this registration's state also sees it counted.
  registrations_.fetch_add(1);
  set(controlState::registered, {});
}

void controlHealth::failed(const std::string& why) {
  set(controlState::reconnecting, "not registered: the last attempt failed: " + oneLine(why));
}

void controlHealth::lost(const std::string& why) {
  set(controlState::reconnecting, "not registered: the control connection was lost: " + oneLine(why));
}

void controlHealth::stopped(const std::string& why) {
  set(controlState::stopped, why.empty() ? "stopped" : "stopped: " + oneLine(why));
}

controlHealth::view controlHealth::read() const {
  view v;
  {
    std::lock_guard g(mu_);
    v.state = state_;
    v.reason = reason_;
  }
  v.registrations = registrations_.load();
  // Every attempt after the first is a reconnect attempt.
  const std::uint64_t attempts = attempts_.load();
  // Three attempts give 2; zero is kept apart because the unsigned subtraction would wrap.
  v.reconnectAttempts = attempts > 0 ? attempts - 1 : 0;
  return v;
}

void controlHealth::set(controlState s, std::string reason) {
  std::lock_guard g(mu_);
  state_ = s;
  reason_ = std::move(reason);
}

}  // namespace velmora
