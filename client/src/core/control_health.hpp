#pragma once
// Whether the client is registered, and how it got there: what the metrics
// endpoint reports. The supervisor moves it along; anyone may read it.
//
// Thread safety: every member may be used from any thread; the reason text
// sits under a lock held only to copy it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmora {

enum class controlState : std::uint8_t {
  starting,      // no attempt has succeeded yet
  registered,    // a control connection is registered and served
  reconnecting,  // the last connection was lost or an attempt failed
  stopped,       // the supervisor has ended
};

class controlHealth {
 public:
  struct view {
    controlState state = controlState::starting;
    // One line saying why the client is not registered; empty when it is.
    std::string reason;
    std::uint64_t registrations = 0;
    std::uint64_t reconnectAttempts = 0;
  };

  // Before every connection attempt.
  void attempting();
  void registered();
  void failed(const std::string& why);
  void lost(const std::string& why);
  void stopped(const std::string& why);

  view read() const;

 private:
  void set(controlState s, std::string reason);

  std::atomic<std::uint64_t> attempts_{0};
  std::atomic<std::uint64_t> registrations_{0};
  mutable std::mutex mu_;
  controlState state_ = controlState::starting;
  std::string reason_ = "not registered yet: connecting to the tunnel server";
};

}  // namespace velmora
