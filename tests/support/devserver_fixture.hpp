#pragma once
// A development server on loopback for tests of its own side, with a
// scripted client pointed at it and a record of every control message it
// received. Scenarios are coroutines run on the test's own io_context.
#include "core/server.hpp"
#include "scripted_client.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class DevServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
  }

  void start(devserver::Options o = {}) {
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    if (o.dataTimeout == devserver::Options{}.dataTimeout) o.dataTimeout = std::chrono::seconds(2);
    o.onControlMessage = [this](const tunnel::Message& m) {
      std::lock_guard g(seenMu);
      seen.push_back(m);
    };
    if (std::getenv("DEVSERVER_TEST_LOG")) o.log = [](std::string_view l) { std::fprintf(stderr, "devserver: %.*s\n", int(l.size()), l.data()); };
    server = std::make_unique<devserver::Server>(o);
    auto r = server->start();
    ASSERT_TRUE(r) << r.error().text();
    info = *r;
    client.emplace(ioc, info.port);
  }

  template <class F>
  void run(F f) {
    bool finished = false;
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      co_await f();
      finished = true;
    }, [this](std::exception_ptr e) {
      // Deadline watchdogs of idle connections would otherwise keep run_for going.
      ioc.stop();
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(std::chrono::seconds(15));
    ioc.restart();
    EXPECT_TRUE(finished) << "scenario did not finish";
  }

  // Waits for a condition the server reaches on its own threads.
  boost::asio::awaitable<bool> eventually(std::function<bool()> cond) {
    boost::asio::steady_timer t(ioc);
    for (auto until = async::Clock::now() + kReplyWait; async::Clock::now() < until;) {
      if (cond()) co_return true;
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return cond();
  }

  std::vector<tunnel::Message> seenOfType(const std::string& type) {
    std::lock_guard g(seenMu);
    std::vector<tunnel::Message> out;
    for (auto& m : seen) {
      if (m.Type == type) out.push_back(m);
    }
    return out;
  }

  boost::asio::io_context ioc;
  std::unique_ptr<devserver::Server> server;
  devserver::StartInfo info;
  std::optional<testsupport::ScriptedClient> client;
  std::mutex seenMu;
  std::vector<tunnel::Message> seen;
};

}  // namespace testsupport
