#pragma once
// Shared set-up of the dial tests: a configuration with a short dial clock
// that each test copies and adds its trust anchors to, captured log lines,
// and a helper that runs one dial to its end.
#include "transport/tcp_dial.hpp"
#include "core/log.hpp"
#include "run_coro.hpp"
#include "core/config.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_.limits.dial = std::chrono::seconds(3);
    velmora::setLogSink([this](std::string_view line) {
      std::lock_guard g(logMu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    velmora::setLogSink(nullptr);
  }

  // What every dial of the test starts from.
  velmora::config& settings() { return base_; }

  std::size_t logCount(std::string_view text) {
    std::lock_guard g(logMu_);
    std::size_t n = 0;
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
  }

  // Runs the dial that `start()` makes to its end on `ioc`, whose executor
  // the connection then lives on.
  template <class F>
  velmora::dialResult runDial(F start, std::chrono::nanoseconds* took = nullptr) {
    std::optional<velmora::dialResult> out;
    runCoro(ioc, [&]() -> boost::asio::awaitable<void> {
      const auto t0 = std::chrono::steady_clock::now();
      out.emplace(co_await start());
      if (took) *took = std::chrono::steady_clock::now() - t0;
    });
    if (!out) return async::Error("dial did not finish");
    return std::move(*out);
  }

  boost::asio::io_context ioc;

 private:
  velmora::config base_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

inline std::string errorText(const velmora::dialResult& r) { return r ? std::string() : r.error().text(); }

}  // namespace testsupport
