// TCP forwarding from end to end: public TCP connections to the development
// server reach a local echo service through the client's control session and
// data connections, with real TLS on loopback.
#include "client_rig.hpp"
#include "local_tcp_service.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::LocalTcpService;

using testsupport::kRegistered;

// Byte `i` of a stream: not periodic in any block size the path uses, so a
// block dropped, repeated or reordered shows up.
char patternByte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

class TcpForwarding : public ::testing::Test {
 protected:
  // The local service the tunnel forwards to.
  virtual LocalTcpService::Mode localMode() const { return LocalTcpService::Mode::echo; }

  void SetUp() override {
    echo = std::make_unique<LocalTcpService>(localMode());
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    o.onControlMessage = [this](const tunnel::Message& m) {
      std::lock_guard g(mu);
      if (m.Type == "proxy_error") proxyErrors.push_back(m);
    };
    o.log = [this](std::string_view line) {
      std::lock_guard g(mu);
      serverLog.emplace_back(line);
    };
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().text();

    rig.c.cfg.serverAddr = started->address;
    rig.c.cfg.certFingerprint = started->pin;
    rig.c.cfg.protocol = "tcp";
    rig.c.cfg.clientID = "client-e2e";
    rig.c.cfg.localAddr = echo->address();
    rig.c.cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);

    auto line = rig.waitForPrefix(kRegistered);
    ASSERT_TRUE(line) << "the client did not register";
    publicPort = static_cast<unsigned short>(std::stoi(line->substr(kRegistered.size())));
  }

  void TearDown() override {
    // Ending the control connection with a stop request ends the supervisor
    // without a reconnect.
    rig.c.exitFlag.store(1);
    server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    EXPECT_TRUE(rig.drain());
  }

  tcp::socket dialPublic(asio::io_context& ioc) {
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), publicPort});
    s.set_option(tcp::no_delay(true));
    return s;
  }

  // Sends `size` pattern bytes and reads them back through the tunnel.
  // Returns the number of bytes that came back right.
  std::uint64_t roundTrip(asio::io_context& ioc, std::uint64_t size) {
    tcp::socket s = dialPublic(ioc);
    std::thread writer([&s, size] {
      std::vector<char> block(64 * 1024);
      for (std::uint64_t sent = 0; sent < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
        for (std::size_t i = 0; i < n; ++i) block[i] = patternByte(sent + i);
        boost::system::error_code ec;
        asio::write(s, asio::buffer(block.data(), n), ec);
        if (ec) return;
        sent += n;
      }
    });
    std::vector<char> block(64 * 1024);
    std::uint64_t good = 0;
    while (good < size) {
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(block), ec);
      std::size_t i = 0;
      for (; i < n && block[i] == patternByte(good); ++i) ++good;
      if (i < n || ec) break;
    }
    // A writer stuck behind a broken tunnel is released by the hang-up.
    boost::system::error_code ignored;
    if (good < size) s.shutdown(tcp::socket::shutdown_both, ignored);
    writer.join();
    return good;
  }

  std::vector<tunnel::Message> reportedErrors() {
    std::lock_guard g(mu);
    return proxyErrors;
  }
  bool serverLogged(const std::string& line) {
    std::lock_guard g(mu);
    return std::find(serverLog.begin(), serverLog.end(), line) != serverLog.end();
  }

  std::mutex mu;
  std::vector<tunnel::Message> proxyErrors;
  std::vector<std::string> serverLog;
  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<LocalTcpService> echo;
  ClientRig rig;
  std::future<async::Error> supervisor;
  unsigned short publicPort = 0;
};

TEST_F(TcpForwarding, CarriesSixtyFourMiBBothWays) {
  constexpr std::uint64_t kSize = 64ull * 1024 * 1024;
  asio::io_context ioc;
  EXPECT_EQ(roundTrip(ioc, kSize), kSize);
  // Everything read back went up from the local service and came down to it.
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.bytesUp.load() == kSize; }))
      << rig.c.stats.bytesUp.load();
  EXPECT_EQ(rig.c.stats.bytesDown.load(), kSize);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  // The public side has hung up: the local connection goes with it.
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
  EXPECT_TRUE(ClientRig::eventually([&] { return echo->openConnections() == 0; }));
}

TEST_F(TcpForwarding, ManyConcurrentConnections) {
  constexpr int kConnections = 48;
  constexpr std::uint64_t kSize = 256 * 1024;
  std::atomic<int> intact{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.emplace_back([&] {
      asio::io_context ioc;
      if (roundTrip(ioc, kSize) == kSize) intact.fetch_add(1);
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(intact.load(), kConnections);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), static_cast<std::uint64_t>(kConnections));
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.bytesUp.load() == kConnections * kSize; }));
  EXPECT_EQ(rig.c.stats.bytesDown.load(), kConnections * kSize);
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
  EXPECT_TRUE(ClientRig::eventually([&] { return echo->openConnections() == 0; }));
}

TEST_F(TcpForwarding, LocalServiceDownIsReportedToTheServer) {
  echo->stopListening();
  asio::io_context ioc;
  tcp::socket s = dialPublic(ioc);

  // The server drops the public connection it could not serve.
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec) << "the public peer was left open";

  ASSERT_TRUE(ClientRig::eventually([&] { return !reportedErrors().empty(); }));
  const tunnel::Message report = reportedErrors().front();
  EXPECT_FALSE(report.ID.empty());
  EXPECT_NE(report.Error.find("connection refused"), std::string::npos) << report.Error;
  // The id is the one the server announced: it found the waiting public
  // connection under it.
  EXPECT_TRUE(ClientRig::eventually([&] {
    return serverLogged("client client-e2e could not serve " + report.ID + ": " + report.Error);
  }));
  EXPECT_TRUE(rig.logged("[client] không kết nối được backend " + echo->address() + ": " + report.Error));
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 0u);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
}

TEST_F(TcpForwarding, PublicCloseEndsTheLocalConnectionWithDataStillToSend) {
  asio::io_context ioc;
  tcp::socket s = dialPublic(ioc);
  // Far more than the socket buffers on the way hold, never read back: the
  // echo service is still trying to send when the public peer goes.
  std::thread writer([&s] {
    std::vector<char> block(8 * 1024 * 1024, 'x');
    boost::system::error_code ec;
    asio::write(s, asio::buffer(block), ec);
  });
  ASSERT_TRUE(ClientRig::eventually([&] { return echo->bytesReceived() >= 1024 * 1024; }));
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
  s.close();

  EXPECT_TRUE(ClientRig::eventually([&] { return echo->openConnections() == 0; }));
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
}

// A public peer that ends its sending still gets its answer: the end is
// carried through the server, the data connection and the client to the
// local service as a half-close, as `echo hello | nc -N` needs.
class TcpForwardingAnswerAtEnd : public TcpForwarding {
 protected:
  LocalTcpService::Mode localMode() const override { return LocalTcpService::Mode::answerAtEnd; }
};

TEST_F(TcpForwardingAnswerAtEnd, PublicHalfCloseGetsTheAnswer) {
  asio::io_context ioc;
  tcp::socket s = dialPublic(ioc);
  asio::write(s, asio::buffer(std::string_view("hello\n")));
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got, "hello\n");
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
}

// The other way: a local service that sends its banner and ends its sending
// still hears what the public peer says after that.
class TcpForwardingBannerFirst : public TcpForwarding {
 protected:
  LocalTcpService::Mode localMode() const override { return LocalTcpService::Mode::bannerFirst; }
};

TEST_F(TcpForwardingBannerFirst, LocalHalfCloseStillHearsThePublicPeer) {
  asio::io_context ioc;
  tcp::socket s = dialPublic(ioc);
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  EXPECT_EQ(got, LocalTcpService::kBanner);
  asio::write(s, asio::buffer(std::string_view("after the banner\n")), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(ClientRig::eventually([&] { return echo->bytesReceived() == 17; }));
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(ClientRig::eventually([&] { return echo->openConnections() == 0; }));
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
}

}  // namespace
