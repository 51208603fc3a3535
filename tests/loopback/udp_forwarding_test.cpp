// UDP tunnels from end to end: datagrams of public UDP peers reach a local
// echo service through the development server and the client, over each of
// the server's channels, with real TLS and real UDP sockets on loopback.
#include "async/datagram_conn.hpp"
#include "client_rig.hpp"
#include "core/server.hpp"
#include "local_udp_service.hpp"
#include "supervised_dev_server_test.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using devserver::UDPMode;
using testsupport::ClientRig;

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A peer's datagram of `size` bytes, telling whose and which it is.
std::vector<std::uint8_t> datagramOf(int peer, int n, std::size_t size) {
  std::string text = "peer " + std::to_string(peer) + " #" + std::to_string(n) + " ";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + (peer + n) % 26));
  return bytesOf(text);
}

class UDPForwarding : public testsupport::SupervisedDevServerTest<::testing::TestWithParam<UDPMode>> {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.threads = 2;
    o.udpMode = GetParam();
    startBoth(o, "udp", echo.address());
    publicPort = rig.registeredPort(0);
    ASSERT_NE(publicPort, 0) << "the client did not register";
  }

  async::DatagramConnPtr peer(std::uint16_t port) {
    auto c = async::DatagramConn::open(rig.peers(), {asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // One datagram there and its echo back, sent again until the tunnel is
  // up: datagrams before the client's channel is ready are lost, as UDP
  // allows. Returns what came back.
  static asio::awaitable<std::vector<std::uint8_t>> echoWhenUp(async::DatagramConnPtr c,
                                                                std::vector<std::uint8_t> d) {
    std::vector<std::uint8_t> buf(65536);
    for (int attempt = 0; attempt < 50; ++attempt) {
      co_await c->write(asio::buffer(d));
      c->setReadDeadline(async::Clock::now() + 100ms);
      const auto r = co_await c->readSome(asio::buffer(buf));
      if (!r.ec) {
        buf.resize(r.bytes);
        co_return buf;
      }
    }
    co_return std::vector<std::uint8_t>{};
  }

  // The next datagram within the time, past any late echoes of `probe`: when
  // the machine is slow, echoWhenUp may have sent its probe more than once
  // and returned on the first echo, and the others still come back.
  static asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive(
      async::DatagramConnPtr c, std::vector<std::uint8_t> probe = {}, std::chrono::milliseconds within = 2s) {
    std::vector<std::uint8_t> buf(65536);
    c->setReadDeadline(async::Clock::now() + within);
    for (;;) {
      const auto r = co_await c->readSome(asio::buffer(buf));
      if (r.ec) co_return std::nullopt;
      std::vector<std::uint8_t> got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      if (probe.empty() || got != probe) co_return got;
    }
  }

  // The largest datagram the channel carries from a public peer.
  std::size_t largest() const {
    // Legacy packets: 64-digit key and 32-digit session ID, and 28 bytes of
    // seal with a secret, in one IPv4 datagram.
    switch (GetParam()) {
      case UDPMode::publicFrames: return 1275;
      case UDPMode::legacySealed: return 65507 - (5 + 64 + 32) - 28;
      case UDPMode::legacyClear: return 65507 - (5 + 64 + 32);
    }
    return 0;
  }

  testsupport::LocalUDPService echo;
  std::uint16_t publicPort = 0;
};

TEST_P(UDPForwarding, ManyPeersGetTheirOwnDatagramsBackIntact) {
  constexpr int kPeers = 16, kEach = 4;
  std::vector<async::DatagramConnPtr> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(peer(publicPort));
  rig.run(rig.peers(), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kPeers; ++i) {
      auto back = co_await echoWhenUp(peers[i], datagramOf(i, 0, 10));
      EXPECT_EQ(back, datagramOf(i, 0, 10)) << "peer " << i;
    }
    // All peers at once.
    for (int n = 1; n <= kEach; ++n) {
      for (int i = 0; i < kPeers; ++i) {
        const auto d = datagramOf(i, n, 100 * n);
        co_await peers[i]->write(asio::buffer(d));
      }
    }
    for (int i = 0; i < kPeers; ++i) {
      for (int n = 1; n <= kEach; ++n) {
        auto got = co_await receive(peers[i], datagramOf(i, 0, 10));
        EXPECT_TRUE(got) << "peer " << i << " datagram " << n << " did not come back";
        if (got) {
          EXPECT_EQ(*got, datagramOf(i, n, 100 * n)) << "peer " << i;
        }
      }
    }
    // The largest the channel carries, one peer at a time: sixteen of the
    // legacy channel's 64 KiB datagrams at once would overflow the default
    // socket buffers on the way, which is loss UDP allows, not a fault.
    for (int i = 0; i < kPeers; ++i) {
      const auto d = datagramOf(i, kEach + 1, largest());
      co_await peers[i]->write(asio::buffer(d));
      auto got = co_await receive(peers[i], datagramOf(i, 0, 10));
      EXPECT_TRUE(got && *got == d) << "peer " << i << ": the largest datagram did not come back whole";
    }
  }(), 30s);
  // The local service saw one source per peer: a session each.
  EXPECT_EQ(echo.received().size(), static_cast<std::size_t>(kPeers));
}

TEST_P(UDPForwarding, ADatagramTooLargeForTheChannelIsDroppedAndTheSessionGoesOn) {
  auto p = peer(publicPort);
  rig.run(rig.peers(), [&]() -> asio::awaitable<void> {
    auto first = co_await echoWhenUp(p, bytesOf("first"));
    EXPECT_EQ(first, bytesOf("first"));
    const std::vector<std::uint8_t> tooLarge(largest() + 1, 'x');
    co_await p->write(asio::buffer(tooLarge));
    const auto after = bytesOf("after");
    co_await p->write(asio::buffer(after));
    auto got = co_await receive(p, bytesOf("first"));
    EXPECT_TRUE(got && *got == after) << "the datagram after the oversized one did not come back first";
  }());
}

TEST_P(UDPForwarding, TheTunnelComesBackAfterTheServerRestarts) {
  auto before = peer(publicPort);
  rig.run(rig.peers(), [&]() -> asio::awaitable<void> {
    auto back = co_await echoWhenUp(before, bytesOf("before"));
    EXPECT_EQ(back, bytesOf("before"));
  }());
  // Back on the same address, with the certificate the client pinned.
  ASSERT_TRUE(server->start());
  const std::uint16_t again = rig.registeredPort(1);
  ASSERT_NE(again, 0) << "the client did not register again";
  auto after = peer(again);
  rig.run(rig.peers(), [&]() -> asio::awaitable<void> {
    auto back = co_await echoWhenUp(after, bytesOf("after the restart"));
    EXPECT_EQ(back, bytesOf("after the restart"));
  }());
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPForwarding,
                         ::testing::Values(UDPMode::publicFrames, UDPMode::legacySealed, UDPMode::legacyClear),
                         [](const auto& info) {
                           switch (info.param) {
                             case UDPMode::publicFrames: return std::string("Public");
                             case UDPMode::legacySealed: return std::string("LegacySealed");
                             case UDPMode::legacyClear: return std::string("LegacyClear");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
