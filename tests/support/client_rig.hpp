#pragma once
// A running client for loopback tests: the program's own runtime (control
// loop, connection loops, terminal thread), a loop of its own for the test's
// peers (scripted servers, local services), and the log captured. When the
// rig ends it requires every task to have ended by itself: a task still
// waiting on a timer, a socket or a signal fails the test.
#include "async/error.hpp"
#include "control/control_session.hpp"
#include "core/client.hpp"
#include "core/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The start of the line the client logs once registered; the public port follows.
inline const std::string kRegistered = "[client] đăng ký thành công, public port ";

// Logged for every dial of a pinned server, which the scripted server is.
inline const std::string kPinLogLine = "[client] Explicit server certificate pin enabled";

class ClientRig {
 public:
  ClientRig();
  ~ClientRig();
  ClientRig(const ClientRig&) = delete;
  ClientRig& operator=(const ClientRig&) = delete;

  // Where the client's control session runs, as in the program.
  boost::asio::any_io_executor control() { return loops_.control(); }
  // The test's own side: scripted servers, local services, test scripts.
  boost::asio::any_io_executor peers() { return peers_.get_executor(); }

  // Runs `body` on `ex` and waits for it; a body that does not finish in
  // `timeout` fails the test and stops the rig.
  template <class T>
  std::optional<T> run(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto f = boost::asio::co_spawn(ex, std::move(body), boost::asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "test coroutine did not finish in time";
      stopAll();
      return std::nullopt;
    }
    return f.get();
  }
  void run(boost::asio::any_io_executor ex, boost::asio::awaitable<void> body,
           std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Log lines without their time prefix and newline.
  std::vector<std::string> lines();
  std::vector<std::string> linesExcept(const std::string& noise);
  // Waits until a line equal to `line` was logged.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool logged(const std::string& line);
  // Waits for a line that begins with `prefix` and returns the first one.
  std::optional<std::string> waitForPrefix(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The public port of the client's `n`-th registration (counting from 0),
  // waiting for it to be logged; 0 when it was not.
  std::uint16_t registeredPort(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `pred` holds, polling.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Lets every loop run out of work; false (and stopped loops) when some
  // task is still alive after `timeout`.
  bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Declared before the loops so that frames the loops destroy can still
  // reach it. Its timings start short and quiet (no heartbeat unless a test
  // asks for one), so a scripted server sees only what it expects.
  velmora::client c;

 private:
  void stopAll();

  velmora::runtime loops_;
  boost::asio::io_context peers_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> peersWork_;
  std::thread peersThread_;
  bool drained_ = false;

  std::mutex logMu_;
  std::condition_variable logCv_;
  std::vector<std::string> lines_;
};

// One control session as the supervisor runs it, without the reconnect:
// connect, serve until the loop ends, tear down. Returns the registration
// error, or the receive loop's.
boost::asio::awaitable<async::Error> serveOneSession(velmora::client& c);

}  // namespace testsupport
