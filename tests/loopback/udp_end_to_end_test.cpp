// UDP tunnels from end to end: public peers send datagrams to the
// development server's public UDP port; the client carries them to a local
// UDP echo service and the answers back, in each of the server's channel
// modes (public frames, legacy sealed, legacy clear).
#include "client_rig.hpp"
#include "session_service.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/udp_channel.hpp"
#include "udp_mode_name.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "local_udp_service.hpp"
#include "tunnel/public_udp_frame.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using devserver::UDPMode;
using testsupport::ClientRig;

using testsupport::kRegistered;

// A public peer: a plain UDP socket with a receive time limit, so a
// datagram that never comes fails a check instead of hanging the test.
class publicPeer {
 public:
  publicPeer(asio::io_context& ioc, std::uint16_t port)
      : sock_(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        to_(asio::ip::make_address("127.0.0.1"), port) {
    timeval limit{1, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const std::string& text) { sock_.send_to(asio::buffer(text), to_); }
  std::optional<std::string> receive() {
    std::string buf(65535, '\0');
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    buf.resize(n);
    return buf;
  }

 private:
  udp::socket sock_;
  udp::endpoint to_;
};

class UDPEndToEnd : public ::testing::TestWithParam<UDPMode> {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    o.udpMode = GetParam();
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().text();

    auto& cfg = rig.c.cfg;
    cfg.serverAddr = started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = "udp";
    cfg.clientID = "client-e2e";
    cfg.localAddr = echo.address();
    cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);

    auto line = rig.waitForPrefix(kRegistered);
    ASSERT_TRUE(line) << "the client did not register";
    publicPort = static_cast<std::uint16_t>(std::stoi(line->substr(kRegistered.size())));
    // The session is published once its channel is set up; the legacy one
    // is ready when the server has acknowledged the handshake.
    ASSERT_TRUE(ClientRig::eventually([&] {
      if (testsupport::serviceOf<velmora::publicUDPChannel>(rig.c)) return true;
      auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
      return u && u->ready();
    }));
  }

  void TearDown() override {
    rig.c.exitFlag.store(1);
    server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  ClientRig rig;
  testsupport::LocalUDPService echo;
  std::unique_ptr<devserver::Server> server;
  std::future<async::Error> supervisor;
  std::uint16_t publicPort = 0;
  asio::io_context peers;
};

// Many peers at once, each answered with its own datagrams, intact, and
// each its own session toward the local service.
TEST_P(UDPEndToEnd, ManyPeersGetTheirOwnAnswers) {
  std::vector<std::unique_ptr<publicPeer>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::make_unique<publicPeer>(peers, publicPort));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < all.size(); ++i) all[i]->send("peer " + std::to_string(i) + " round " + std::to_string(round));
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (int round = 0; round < 3; ++round) {
      auto got = all[i]->receive();
      EXPECT_EQ(got.value_or("<nothing>"), "peer " + std::to_string(i) + " round " + std::to_string(round));
    }
  }
  EXPECT_EQ(echo.received().size(), all.size()) << "one local source per peer";
}

// The largest datagram the public frames carry passes in every mode; one
// byte more is dropped on the public channel and carried by the legacy one,
// whose packets are bounded only by the datagram itself.
TEST_P(UDPEndToEnd, LargestDatagramAndOneMore) {
  publicPeer peer(peers, publicPort);
  const std::string largest(tunnel::kPublicUDPMaxDataPayload, 'L');
  peer.send(largest);
  EXPECT_EQ(peer.receive().value_or("<nothing>"), largest);

  const std::string larger(tunnel::kPublicUDPMaxDataPayload + 1, 'X');
  peer.send(larger);
  peer.send("after");
  if (GetParam() == UDPMode::publicFrames) {
    EXPECT_EQ(peer.receive().value_or("<nothing>"), "after");
  } else {
    EXPECT_EQ(peer.receive().value_or("<nothing>"), larger);
    EXPECT_EQ(peer.receive().value_or("<nothing>"), "after");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPEndToEnd,
                         ::testing::Values(UDPMode::publicFrames, UDPMode::legacySealed, UDPMode::legacyClear),
                         [](const auto& info) { return testsupport::udpModeTestName(info.param); });

}  // namespace
