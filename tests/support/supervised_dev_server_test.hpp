#pragma once
// The fixture of tests that run the client as the program does, under its
// reconnect supervisor, against a development server the test may restart.
// `Base` is ::testing::Test or a ::testing::TestWithParam.
#include "client_rig.hpp"
#include "control/supervisor.hpp"
#include "restartable_dev_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>

namespace testsupport {

template <class Base = ::testing::Test>
class SupervisedDevServerTest : public Base {
 protected:
  // Starts the server with `options`, then the client, forwarding
  // `protocol` to `localAddr`.
  void startBoth(devserver::Options options, std::string protocol, std::string localAddr) {
    server.emplace(std::move(options));
    ASSERT_TRUE(server->start());
    rig.c.cfg.serverAddr = server->address();
    rig.c.cfg.certFingerprint = server->fingerprint();
    rig.c.cfg.protocol = std::move(protocol);
    rig.c.cfg.clientID = "client-e2e";
    rig.c.cfg.localAddr = std::move(localAddr);
    rig.c.cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return std::chrono::milliseconds(20); };
    supervisor = boost::asio::co_spawn(rig.control(), velmora::supervise(rig.c), boost::asio::use_future);
  }

  void TearDown() override {
    // The exit flag first, so the server's going away ends the supervisor
    // rather than starting a reconnect.
    rig.c.exitFlag.store(1);
    if (server) server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  ClientRig rig;
  std::optional<RestartableDevServer> server;
  std::future<async::Error> supervisor;
};

}  // namespace testsupport
