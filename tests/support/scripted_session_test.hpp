#pragma once
// The fixture of tests that drive one real control session from a scripted
// server: the client rig pointed at the server, a session started when the
// test has set the client up, the reply the server registers it with, and
// the session's end. UDP tunnels get a UDP peer on the server's port.
#include "client_rig.hpp"
#include "scripted_server.hpp"
#include "scripted_udp_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <memory>
#include <optional>

namespace testsupport {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s = rig.peers();
    server.emplace(s);
    pointAtServer();
    rig.c.cfg.clientID = "client-box";
  }

  // After the server was made anew.
  void pointAtServer() {
    rig.c.cfg.serverAddr = server->address();
    rig.c.cfg.certFingerprint = server->pin();
  }

  // A UDP peer on the server's port, as a tunnel server has one; the server
  // moves until a port is free for both.
  void listenForUDP() {
    for (int attempt = 0; !udp; ++attempt) {
      try {
        udp.emplace(s, server->port());
      } catch (const std::exception&) {
        if (attempt == 20) throw;
        server.emplace(s);
      }
    }
    pointAtServer();
  }

  // From here on the client belongs to its tasks.
  void startSession() {
    session = boost::asio::co_spawn(rig.control(), serveOneSession(rig.c), boost::asio::use_future);
  }

  // Closes the control connection and waits for the session to end; what
  // ended it.
  async::Error endSession(const std::shared_ptr<ScriptedConn>& control) {
    if (control) control->close();
    if (session.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      return async::Error("the session did not end");
    }
    return session.get();
  }

  ClientRig rig;
  boost::asio::any_io_executor s;
  std::optional<ScriptedServer> server;
  std::optional<ScriptedUDPPeer> udp;
  // The server's answer to "register", as the test tailors it.
  tunnel::Message registered = registeredReply();
  std::future<async::Error> session;
};

}  // namespace testsupport
