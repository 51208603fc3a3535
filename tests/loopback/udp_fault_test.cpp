// UDP tunnels through the faults of real networks, in each of the server's
// channel modes: the development server's UDP side sits behind a relay that
// plays the network (its port closed for a moment, the client's address
// changed as a NAT that rebinds changes it, the first handshakes lost), a
// local UDP service that restarts, and a flood of remote peers. Each case
// checks that datagrams flow again both ways without a second registration,
// and reports how long that took.
//
// VELMORA_UDP_FAULT_DEFAULT_TIMINGS=1 runs the cases with the client's own
// time limits instead of short ones, to measure what a user would see.
#include "client_rig.hpp"
#include "session_service.hpp"
#include "udp/public_udp_channel.hpp"
#include "udp/udp_channel.hpp"
#include "udp_mode_name.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "local_udp_service.hpp"
#include "open_descriptors.hpp"
#include "udp_fault_relay.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace udpfaults {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using devserver::UDPMode;
using testsupport::ClientRig;
using Clock = std::chrono::steady_clock;

bool defaultTimings() {
  const char* v = std::getenv("VELMORA_UDP_FAULT_DEFAULT_TIMINGS");
  return v && std::string(v) == "1";
}

// A remote peer of the tunnel: a plain socket with a short receive limit.
class remotePeer {
 public:
  remotePeer(asio::io_context& ioc, std::uint16_t port)
      : sock_(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        to_(asio::ip::make_address("127.0.0.1"), port) {
    timeval limit{0, 100'000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const std::string& text) {
    boost::system::error_code ignored;
    sock_.send_to(asio::buffer(text), to_, 0, ignored);
  }
  std::optional<std::string> receive() {
    // The system's call, not Asio's: Asio waits on through the receive
    // time limit.
    std::string buf(65535, '\0');
    const ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Sends `text` every 100 ms until its echo comes back; how long that took.
  std::optional<std::chrono::milliseconds> echoWithin(const std::string& text, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    while (Clock::now() - start < limit) {
      send(text);
      for (auto got = receive(); got; got = receive()) {
        if (*got == text) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
    }
    return std::nullopt;
  }

 private:
  udp::socket sock_;
  udp::endpoint to_;
};

class UDPFaults : public ::testing::TestWithParam<UDPMode> {
 protected:
  // The server, the relay in front of its UDP side, and a client that
  // registers through them; the relay loses the first `dropFirst`
  // datagrams toward the server.
  void start(int dropFirst = 0) {
    devserver::Options o;
    o.listen = "127.0.0.1:0";
    o.udpListen = "127.0.0.1:0";
    o.threads = 2;
    o.udpMode = GetParam();
    o.onControlMessage = [this](const tunnel::Message& m) {
      std::lock_guard g(mu);
      if (m.Type == "register") ++registrations;
      if (m.Type == "udp_close") ++udpCloses;
    };
    o.log = [this](std::string_view line) {
      std::lock_guard g(mu);
      serverLog.emplace_back(line);
    };
    server = std::make_unique<devserver::Server>(o);
    auto started = server->start();
    ASSERT_TRUE(started) << started.error().text();
    const auto loopback = asio::ip::make_address("127.0.0.1");
    relay = std::make_unique<testsupport::UDPFaultRelay>(udp::endpoint(loopback, started->port),
                                                         udp::endpoint(loopback, started->udpPort));
    relay->dropToServer(dropFirst);

    auto& cfg = rig.c.cfg;
    cfg.serverAddr = started->address;
    cfg.certFingerprint = started->pin;
    cfg.protocol = "udp";
    cfg.clientID = "client-faults";
    cfg.localAddr = echo.address();
    cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 10ms; };
    if (!defaultTimings()) {
      auto& t = cfg.limits.udp;
      t.burstPause = 20ms;
      t.handshakeRetry = 50ms;
      t.handshakeLimit = 500ms;
      t.handshakeBackoff = 200ms;
      t.handshakeBackoffCap = 800ms;
      t.ping = 200ms;
      t.pingSilence = 400ms;
      t.publicHandshakeWait = 100ms;
      t.publicHandshakeLimit = 5s;
      t.keepalive = 500ms;
      t.liveness = 5s;
    }
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);

    auto line = rig.waitForPrefix(testsupport::kRegistered);
    ASSERT_TRUE(line) << "the client did not register";
    publicPort = static_cast<std::uint16_t>(std::stoi(line->substr(testsupport::kRegistered.size())));
  }

  void TearDown() override {
    rig.c.exitFlag.store(1);
    if (server) server->stop();
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      const async::Error err = supervisor.get();
      EXPECT_FALSE(err) << err.text();
    }
    relay.reset();
    EXPECT_TRUE(rig.drain());
  }

  std::size_t clientSessions() {
    if (auto ch = testsupport::serviceOf<velmora::publicUDPChannel>(rig.c)) return ch->sessionCount();
    auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
    return u ? u->sessionCount() : 0;
  }
  // The client's channel has its acknowledgement: the server knows where
  // to send. Before that the server drops what remote peers send.
  bool channelReady() {
    if (auto ch = testsupport::serviceOf<velmora::publicUDPChannel>(rig.c)) return ch->ready();
    auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
    return u && u->ready();
  }
  // The legacy channel's ping has had an answer since it started.
  bool hadPong() {
    auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
    return u && u->pongSeen();
  }
  int registered() {
    std::lock_guard g(mu);
    return registrations;
  }
  int closes() {
    std::lock_guard g(mu);
    return udpCloses;
  }
  // The server's "ready at" lines: where it believed the client to be.
  std::vector<std::string> readyLines() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& l : serverLog) {
      if (l.find("ready at") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void report(const char* fault, std::chrono::milliseconds took) {
    std::printf("[ recovery ] %s, %s: %lld ms\n", fault, testsupport::udpModeTestName(GetParam()).c_str(),
                static_cast<long long>(took.count()));
    // What the server saw, for the same report.
    const auto ready = readyLines();
    std::printf("[ server   ] %d registration(s), %d \"udp_close\", %zu \"ready at\" line(s)%s%s\n", registered(),
                closes(), ready.size(), ready.empty() ? "" : ", last: ", ready.empty() ? "" : ready.back().c_str());
    RecordProperty(std::string(fault) + " ms", static_cast<int>(took.count()));
  }
  std::chrono::milliseconds goal() const { return defaultTimings() ? 30s : 10s; }

  ClientRig rig;
  testsupport::LocalUDPService echo;
  std::unique_ptr<devserver::Server> server;
  std::unique_ptr<testsupport::UDPFaultRelay> relay;
  std::future<async::Error> supervisor;
  std::uint16_t publicPort = 0;
  asio::io_context peers;

  std::mutex mu;
  int registrations = 0;
  int udpCloses = 0;
  std::vector<std::string> serverLog;
};

// The server's port closed for a moment while both sides send: every
// datagram of the client meets "port unreachable". Once the port opens
// again datagrams flow both ways, in the same session, without a second
// registration; no reader of the client gave up.
TEST_P(UDPFaults, ServerPortClosedForAMoment) {
  start();
  remotePeer peer(peers, publicPort);
  ASSERT_TRUE(peer.echoWithin("before", 5s));
  const auto session = echo.senderOf("before");
  ASSERT_TRUE(session);

  relay->closeFront();
  const std::vector<std::uint8_t> unsolicited{'u', 'p'};
  for (int i = 0; i < 10; ++i) {
    echo.sendTo(*session, unsolicited);
    peer.send("lost");
    std::this_thread::sleep_for(50ms);
  }
  relay->openFront();
  const auto took = peer.echoWithin("after", goal());
  ASSERT_TRUE(took) << "no datagram through after the port opened again";
  report("server port closed", *took);
  EXPECT_EQ(echo.senderOf("after"), session) << "the same session carries on";
  EXPECT_EQ(registered(), 1);
  for (const auto& l : rig.lines()) {
    EXPECT_EQ(l.find("đọc UDP"), std::string::npos) << l;
  }
}

// The local service restarts: datagrams for it meet a closed port for a
// moment. Its sessions stay, and once it is back the same session carries
// the peer's datagrams again.
TEST_P(UDPFaults, LocalServiceRestartKeepsSessions) {
  start();
  remotePeer peer(peers, publicPort);
  ASSERT_TRUE(peer.echoWithin("before", 5s));
  const auto session = echo.senderOf("before");
  ASSERT_TRUE(session);

  echo.stop();
  for (int i = 0; i < 5; ++i) {
    peer.send("to a closed port");
    std::this_thread::sleep_for(50ms);
  }
  echo.restart();
  const auto took = peer.echoWithin("after", goal());
  ASSERT_TRUE(took) << "no datagram through after the service came back";
  report("local service restarted", *took);
  EXPECT_EQ(echo.senderOf("after"), session) << "the session outlived the restart";
  EXPECT_EQ(clientSessions(), 1u);
  EXPECT_EQ(closes(), 0) << "no session was closed";
  EXPECT_EQ(registered(), 1);
}

// The client's address changes once, as when a NAT rebinds: the server
// hears it from a new source port and its datagrams to the old one are
// lost. The client notices, shakes hands again from where it is now, and
// datagrams flow within the goal, without a second registration. A sealed
// legacy tunnel moves only on a data packet that opens under the secret,
// so there the local service speaks first.
TEST_P(UDPFaults, ClientAddressChangesOnce) {
  start();
  remotePeer peer(peers, publicPort);
  ASSERT_TRUE(peer.echoWithin("before", 5s));
  const auto session = echo.senderOf("before");
  ASSERT_TRUE(session);
  const auto readyBefore = readyLines().size();
  // A legacy channel in its steady state: pongs have been coming, so the
  // change falls somewhere between two pings, as it would in use.
  if (GetParam() != UDPMode::publicFrames) {
    ASSERT_TRUE(ClientRig::eventually([&] { return hadPong(); }, goal()));
  }

  relay->switchUpstream();
  const auto start = Clock::now();
  if (GetParam() == UDPMode::legacySealed) {
    const std::vector<std::uint8_t> spoken{'h', 'i'};
    bool heard = false;
    while (!heard && Clock::now() - start < goal()) {
      echo.sendTo(*session, spoken);
      for (auto got = peer.receive(); got && !heard; got = peer.receive()) heard = *got == "hi";
    }
    ASSERT_TRUE(heard) << "the service's datagram never reached the peer";
  }
  const auto took = peer.echoWithin("after", goal());
  ASSERT_TRUE(took) << "no datagram through after the address changed";
  report("client address changed",
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
  EXPECT_EQ(registered(), 1);
  const auto ready = readyLines();
  ASSERT_GT(ready.size(), readyBefore);
  EXPECT_NE(ready.back().find(":" + std::to_string(relay->upstreamPort()) + " "), std::string::npos) << ready.back();
}

// The server's side loses the first handshakes; the channel comes up once
// they get through, within the same registration.
TEST_P(UDPFaults, FirstHandshakesLost) {
  // Legacy: more than the first round of retries (burst and ten retries).
  start(GetParam() == UDPMode::publicFrames ? 4 : 16);
  remotePeer peer(peers, publicPort);
  const auto took = peer.echoWithin("through", goal());
  ASSERT_TRUE(took) << "the channel never came up";
  report("first handshakes lost", *took);
  EXPECT_EQ(registered(), 1);
  if (GetParam() != UDPMode::publicFrames && !defaultTimings()) {
    EXPECT_TRUE(rig.logged("[client] UDP handshake timeout sau 500ms")) << "a whole round went unanswered";
  }
}

// Resident memory of this process in KiB, for the report only: loopback
// tests share the process with the server and the peers.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A flood of remote peers: the client opens at most 128 sessions toward the
// local service and refuses the rest with "udp_close", as the public
// channel does, logging the refusals once; the sessions it holds still
// carry datagrams.
TEST_P(UDPFaults, ThreeHundredPeers) {
  constexpr int kPeers = 300;
  constexpr int kCap = 128;
  start();
  // Each peer sends once: none of it may be lost to a channel not yet up.
  ASSERT_TRUE(ClientRig::eventually([&] { return channelReady(); }, goal()));
  const auto before = testsupport::openDescriptors().size();
  const long rssBefore = residentKiB();
  std::vector<std::unique_ptr<remotePeer>> all;
  for (int i = 0; i < kPeers; ++i) all.push_back(std::make_unique<remotePeer>(peers, publicPort));
  for (int i = 0; i < kPeers; ++i) all[i]->send("p" + std::to_string(i));
  ASSERT_TRUE(ClientRig::eventually([&] { return closes() >= kPeers - kCap; }, 15s))
      << closes() << " refusals seen by the server";
  EXPECT_EQ(clientSessions(), static_cast<std::size_t>(kCap));
  // At most one source per admitted session reaches the local service.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(echo.received().size(), static_cast<std::size_t>(kCap));
  ASSERT_FALSE(echo.received().empty());
  const auto now = testsupport::openDescriptors().size();
  // The peers' own sockets, then one socket per session and no more.
  EXPECT_LE(now, before + kPeers + kCap + 4);
  std::printf("[ memory ] %s: %d peers, %zu client sessions, +%ld KiB resident (whole test process)\n",
              testsupport::udpModeTestName(GetParam()).c_str(), kPeers, clientSessions(), residentKiB() - rssBefore);
  if (GetParam() != UDPMode::publicFrames) {
    const auto lines = rig.lines();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("bị từ chối: đã mở đủ 128 phiên") != std::string::npos;
    });
    EXPECT_EQ(refusals, 1) << "one line for the run of refusals";
  }
  // An admitted peer is still served.
  const auto served = echo.received().begin()->second.front();
  const int n = std::stoi(served.substr(1));
  EXPECT_TRUE(all[n]->echoWithin("still here", 5s));
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPFaults,
                         ::testing::Values(UDPMode::publicFrames, UDPMode::legacySealed, UDPMode::legacyClear),
                         [](const auto& info) { return testsupport::udpModeTestName(info.param); });

}  // namespace udpfaults
