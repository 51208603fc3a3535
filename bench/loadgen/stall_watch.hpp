#pragma once
// Ends a bulk transfer that stopped moving by closing its socket, so the
// pending operation fails instead of hanging the benchmark. A deadline per
// operation would re-arm a timer on every 64 KiB chunk of the path being
// measured; this looks at a progress counter once per `limit` instead.
//
// Thread safety: one thread; the socket and the watch live on it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace loadgen {

class StallWatch {
 public:
  StallWatch(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void moved() { ++state_->progress; }
  bool stalled() const { return state_->stalled; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    boost::asio::ip::tcp::socket* socket = nullptr;  // null once the watch is gone
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::duration limit{};
    std::uint64_t progress = 0;
    std::uint64_t seen = 0;
    bool stalled = false;
  };
  static void arm(std::shared_ptr<State> s);

  // Shared with the timer's handler, which may run after the watch is gone.
  std::shared_ptr<State> state_;
};

}  // namespace loadgen
