#pragma once
// The stop requests a console user can send: interrupt (Ctrl-C), terminate
// and, where there is one, hang-up, and on Windows Ctrl-Break and closing the console window. While
// a stopSignals lives, these no longer end the process on their own; they
// are delivered to asyncWait instead, queued if nobody waits.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include <optional>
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
  // Where stop requests arrive as console events, turns them into signals
  // for as long as the set is there to take them.
  struct consoleEvents {
    consoleEvents();
    ~consoleEvents();
    consoleEvents(const consoleEvents&) = delete;
    consoleEvents& operator=(const consoleEvents&) = delete;
  };

  boost::asio::signal_set set_;
  // Taken after the signals and given up before them, so that no event is
  // turned into a signal nobody catches.
  std::optional<consoleEvents> events_;
};

}  // namespace velmora::platform
