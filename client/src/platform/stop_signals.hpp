#pragma once
// The stop requests a console user can send: interrupt (Ctrl-C) and
// terminate. While a stopSignals lives, these no longer end the process on
// their own; they are delivered to asyncWait instead, queued if nobody waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <utility>

namespace velmora::platform {

// Thread safety: use from one coroutine at a time.
class stopSignals {
 public:
  explicit stopSignals(boost::asio::any_io_executor ex);

  // Completes with the signal number, void(error_code, int).
  template <class Token>
  auto asyncWait(Token&& token) {
    return set_.async_wait(std::forward<Token>(token));
  }

 private:
  boost::asio::signal_set set_;
};

}  // namespace velmora::platform
