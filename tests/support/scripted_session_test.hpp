#pragma once
// The fixture of tests that drive one real control session from a scripted
// server: the client rig pointed at the server, a session started when the
// test has set the client up, a registration with the reply the test
// chooses, and the session's end.
#include "client_rig.hpp"
#include "scripted_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

namespace testsupport {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = rig.peers();
    server.emplace(s);
    rig.c.cfg.serverAddr = server->address();
    rig.c.cfg.certFingerprint = server->pin();
    rig.c.cfg.clientID = "client-box";
  }

  // From here on the client belongs to its tasks.
  void startSession() {
    session = boost::asio::co_spawn(rig.control(), serveOneSession(rig.c), boost::asio::use_future);
  }

  // Accepts the control connection, reads "register" and answers `reply`.
  boost::asio::awaitable<std::shared_ptr<ScriptedConn>> registerWith(tunnel::Message reply) {
    auto conn = co_await server->accept();
    if (!conn) {
      ADD_FAILURE() << conn.error().text();
      co_return nullptr;
    }
    auto reg = co_await (*conn)->readMessage();
    if (!reg || reg->Type != "register") {
      ADD_FAILURE() << "expected a registration";
      co_return nullptr;
    }
    co_await (*conn)->send(reply);
    co_return *conn;
  }

  // Closes the control connection and waits for the session to end.
  void endSession(const std::shared_ptr<ScriptedConn>& control) {
    if (control) control->close();
    ASSERT_EQ(session.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    session.get();
  }

  ClientRig rig;
  boost::asio::any_io_executor s;
  std::optional<ScriptedServer> server;
  std::future<async::Error> session;
};

}  // namespace testsupport
