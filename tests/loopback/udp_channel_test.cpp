// The legacy UDP channel against a scripted tunnel server (TLS control and a
// UDP peer on the same port) and a local UDP service on loopback: the
// handshake burst, its retries and limit, datagrams both ways in clear and
// sealed, the largest packet, the backend wait, closes by the server and by
// the control connection's end, and the ping. Timings come from the config.
#include "dashboard/traffic_stats.hpp"
#include "local_udp_service.hpp"
#include "open_descriptors.hpp"
#include "run_coro.hpp"
#include "scripted_session_test.hpp"
#include "session_service.hpp"
#include "tunnel/udp_cipher.hpp"
#include "udp/udp_channel.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::asBytes;
using testsupport::asText;
using testsupport::ScriptedConn;
using ConnPtr = std::shared_ptr<ScriptedConn>;

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxDatagram = 65507;

class UDPChannel : public testsupport::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    listenForUDP();
    auto& cfg = rig.c.cfg;
    cfg.protocol = "udp";
    cfg.localAddr = local.address();
    cfg.authToken = "token-1";
    auto& t = cfg.limits.udp;
    t.burstPause = 20ms;
    t.handshakeRetry = 200ms;
    t.handshakeLimit = 5s;
    // Quiet unless a test wants the ping.
    t.ping = 1h;
    registered = testsupport::legacyUDPReply(*udp, sealed);
  }

  std::size_t openSessions() {
    auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
    return u ? u->sessionCount() : 0;
  }

  // Registers and acknowledges the first handshake packet.
  asio::awaitable<ConnPtr> registerReady() {
    ConnPtr conn = co_await server->registerClient(registered);
    if (!conn) co_return nullptr;
    auto hs = co_await udp->recvPacket();
    EXPECT_TRUE(hs && hs->Type == tunnel::kUDPHandshake);
    co_await udp->sendPacket(tunnel::kUDPHandshake, "");
    // The session is published once the burst is out.
    const bool ready = co_await testsupport::pollUntil(2000ms, [&] {
      auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
      return u && u->ready();
    });
    EXPECT_TRUE(ready);
    co_return conn;
  }

  static asio::awaitable<void> open(ScriptedConn& conn, std::string id, std::string protocol = "udp") {
    tunnel::Message m;
    m.Type = "udp_open";
    m.ID = std::move(id);
    m.Protocol = std::move(protocol);
    m.RemoteAddr = " 203.0.113.7:5000 ";
    co_await conn.send(m);
  }

  std::vector<std::uint8_t> seal(std::vector<std::uint8_t> plain) {
    return sealed ? *tunnel::EncryptUDP(udp->secret, plain) : plain;
  }
  std::vector<std::uint8_t> unseal(const std::vector<std::uint8_t>& payload) {
    if (!sealed) return payload;
    auto plain = tunnel::DecryptUDP(udp->secret, payload);
    return plain ? *plain : std::vector<std::uint8_t>{};
  }

  // The next packet of `type`, passing over the client's pings and
  // handshakes on the way.
  asio::awaitable<std::optional<tunnel::UDPPacket>> nextPacket(std::uint8_t type,
                                                               std::chrono::milliseconds limit = 3000ms) {
    for (;;) {
      auto p = co_await udp->recvPacket(limit);
      if (!p || p->Type == type) co_return p;
      if (p->Type != tunnel::kUDPPing && p->Type != tunnel::kUDPHandshake) co_return p;
    }
  }

  testsupport::LocalUDPService local;
  bool sealed = false;
};

// Three handshake packets at once, a retry each interval; an
// acknowledgement (with bytes after the key) between the first and the
// second retry is logged after the second; then the ping runs and a server
// ping is answered with its own payload.
TEST_F(UDPChannel, HandshakeBurstRetryAndAcknowledgement) {
  rig.c.cfg.limits.udp.ping = 40ms;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await server->registerClient(registered);
    if (!conn) co_return;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
      auto hs = co_await udp->recvPacket();
      EXPECT_TRUE(hs && hs->Type == tunnel::kUDPHandshake) << i;
      EXPECT_EQ(udp->lastFrameSize, 3 + udp->key.size());
      if (i == 2) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "a burst, not retries";
      }
    }
    co_await udp->send(tunnel::buildUDPMessage(tunnel::kUDPHandshake, udp->key, "", asBytes("extra")));
    EXPECT_TRUE(rig.waitForLine("[client] UDP handshake thành công sau 3 lần thử (400 ms)"));

    auto ping = co_await nextPacket(tunnel::kUDPPing);
    EXPECT_TRUE(ping && ping->ID.empty() && ping->Payload.size() == 8);
    EXPECT_EQ(udp->lastFrameSize, 5 + udp->key.size() + 8);
    if (ping) {
      std::uint64_t sent = 0;
      for (auto b : ping->Payload) sent = sent << 8 | b;
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      EXPECT_LT(static_cast<std::int64_t>(now - sent), std::chrono::nanoseconds(5s).count()) << "a send time";
    }
    const auto probe = asBytes("abc");
    co_await udp->sendPacket(tunnel::kUDPPing, "", probe);
    auto pong = co_await nextPacket(tunnel::kUDPPong);
    EXPECT_TRUE(pong && pong->Type == tunnel::kUDPPong && pong->Payload == probe);
    EXPECT_EQ(udp->lastFrameSize, 5 + udp->key.size() + probe.size());
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// No acknowledgement: retries until the time limit and the timeout line,
// then, after a pause, the next round; the socket stays meanwhile, so the
// local service's datagrams still go out. An acknowledgement in a later
// round makes the channel ready.
TEST_F(UDPChannel, UnansweredHandshakeRetriesInRoundsUntilAnswered) {
  auto& t = rig.c.cfg.limits.udp;
  t.handshakeRetry = 60ms;
  t.handshakeLimit = 400ms;
  t.handshakeBackoff = 300ms;
  t.handshakeBackoffCap = 300ms;
  local.setEcho(false);
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await server->registerClient(registered);
    if (!conn) co_return;
    // A data packet before the limit shows the local service the session.
    co_await open(*conn, "s1");
    co_await conn->sendRaw("{\"type\":\"ping\"}\n");
    co_await conn->readLine();
    co_await udp->recvPacket();
    co_await udp->sendPacket(tunnel::kUDPData, "s1", asBytes("hello"));
    EXPECT_TRUE(rig.waitForLine("[client] UDP handshake timeout sau 400ms"));
    // The rest of the round, then the pause: no packet for longer than a
    // retry interval.
    while (auto hs = co_await udp->recvPacket(150ms)) EXPECT_EQ(hs->Type, tunnel::kUDPHandshake);
    auto round = co_await udp->recvPacket(1s);
    EXPECT_TRUE(round && round->Type == tunnel::kUDPHandshake) << "the next round";

    auto source = local.senderOf("hello");
    if (!source) co_return ADD_FAILURE() << "the session never reached the local service";
    local.sendTo(*source, asBytes("meanwhile"));
    auto data = co_await nextPacket(tunnel::kUDPData);
    EXPECT_TRUE(data && data->ID == "s1" && asText(data->Payload) == "meanwhile");

    co_await udp->sendPacket(tunnel::kUDPHandshake, "");
    const bool ready = co_await testsupport::pollUntil(2000ms, [&] {
      auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
      return u && u->ready();
    });
    EXPECT_TRUE(ready);
    EXPECT_EQ(openSessions(), 1u) << "the session stays";
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

class UDPChannelData : public UDPChannel, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    sealed = GetParam();
    UDPChannel::SetUp();
  }
};

// Many sessions at once in clear and sealed: each peer its own source port
// at the local service, answers back under the right ID, sealed payloads 28
// bytes longer and counted as sent; the largest packet passes and a
// datagram too large for one packet is reported and leaves the session.
TEST_P(UDPChannelData, SessionsCarryDatagramsBothWays) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back("peer-" + std::to_string(i));
    for (const auto& id : ids) co_await open(*conn, id);
    const bool held1 = co_await testsupport::pollUntil(2s, [&] { return openSessions() == ids.size(); });
    EXPECT_TRUE(held1);
    std::uint64_t sealedUp = 0, plainDown = 0;
    for (const auto& id : ids) {
      const auto text = asBytes("to " + id);
      co_await udp->sendPacket(tunnel::kUDPData, id, seal(text));
      plainDown += text.size();
    }
    std::map<std::string, std::string> back;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto d = co_await nextPacket(tunnel::kUDPData);
      if (!d) break;
      EXPECT_EQ(d->Payload.size(), ("to " + d->ID).size() + (sealed ? 28 : 0));
      sealedUp += d->Payload.size();
      back[d->ID] = asText(unseal(d->Payload));
    }
    for (const auto& id : ids) EXPECT_EQ(back[id], "to " + id);
    EXPECT_EQ(local.received().size(), ids.size());
    // Counted once each write has returned, which may be just after the
    // datagram arrived.
    const bool counted = co_await testsupport::pollUntil(2000ms, [&] {
      return rig.c.stats.bytesDown.load() == plainDown && rig.c.stats.bytesUp.load() == sealedUp;
    });
    EXPECT_TRUE(counted) << rig.c.stats.bytesDown.load() << " down, " << rig.c.stats.bytesUp.load() << " up";
    EXPECT_EQ(velmora::getSessionStats(rig.c).open, static_cast<std::int64_t>(ids.size()));

    // The largest packet fills one IPv4 datagram.
    const std::string id = ids.front();
    const std::size_t overhead = 5 + udp->key.size() + id.size() + (sealed ? 28 : 0);
    const std::string largest(kMaxDatagram - overhead, 'L');
    co_await udp->sendPacket(tunnel::kUDPData, id, seal(asBytes(largest)));
    auto d = co_await nextPacket(tunnel::kUDPData);
    EXPECT_TRUE(d && d->ID == id && asText(unseal(d->Payload)) == largest);
    EXPECT_EQ(udp->lastFrameSize, kMaxDatagram);

    auto source = local.senderOf(largest);
    if (!source) co_return ADD_FAILURE() << "no source for the session";
    local.sendTo(*source, asBytes(std::string(kMaxDatagram - overhead + 1, 'X')));
    EXPECT_TRUE(rig.waitForPrefix("[client] gửi udp_data lỗi: "));
    local.sendTo(*source, asBytes("after"));
    d = co_await nextPacket(tunnel::kUDPData);
    EXPECT_TRUE(d && d->ID == id && asText(unseal(d->Payload)) == "after");
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// Datagrams from the server's address that are not packets for this client
// (nothing, a byte, noise, a packet cut short, one under another key or for
// an unknown session, and in sealed mode one whose seal was broken) are
// dropped one by one; the session goes on and holds no new descriptor.
TEST_P(UDPChannelData, GarbageAndTruncatedPacketsAreDropped) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    const std::string id = "peer-g";
    co_await open(*conn, id);
    const bool held = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 1; });
    EXPECT_TRUE(held);
    const auto before = testsupport::openDescriptors();

    const auto real = tunnel::buildUDPMessage(tunnel::kUDPData, udp->key, id, seal(asBytes("the real one")));
    std::vector<std::vector<std::uint8_t>> junk = {{}, {0x00}, {0xff, 0xff, 0xff}};
    for (std::size_t size : {16u, 700u, 1400u}) {
      std::vector<std::uint8_t> noise(size);
      for (std::size_t i = 0; i < size; ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + size);
      junk.push_back(noise);
    }
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{5}, real.size() / 2}) {
      junk.emplace_back(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    junk.push_back(tunnel::buildUDPMessage(tunnel::kUDPData, "another-key", id, seal(asBytes("wrong key"))));
    junk.push_back(tunnel::buildUDPMessage(tunnel::kUDPData, udp->key, "nobody", seal(asBytes("no session"))));
    if (sealed) {
      auto broken = real;
      broken.back() ^= 0x01;
      junk.push_back(broken);
    }
    for (auto& j : junk) co_await udp->send(j);
    co_await udp->send(real);

    auto d = co_await nextPacket(tunnel::kUDPData);
    EXPECT_TRUE(d && d->ID == id && asText(unseal(d->Payload)) == "the real one");
    const auto seen = local.received();
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen.begin()->second, std::vector<std::string>{"the real one"});
    }
    EXPECT_EQ(openSessions(), 1u);
    EXPECT_TRUE(testsupport::descriptorsBackTo(before));
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPChannelData, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sealed" : "Clear"; });

// A local service that stops answering: three backend waits expire, then
// the log line, "udp_idle", a close packet and "udp_close".
TEST_F(UDPChannel, BackendWaitClosesSilentSession) {
  rig.c.cfg.limits.udp.backendWait = 60ms;
  local.setEcho(false);
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    co_await open(*conn, "quiet");
    const bool held2 = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 1; });
    EXPECT_TRUE(held2);
    co_await udp->sendPacket(tunnel::kUDPData, "quiet", asBytes("anyone?"));
    const auto sent = std::chrono::steady_clock::now();
    auto idle = co_await conn->readLine();
    EXPECT_EQ(idle ? *idle : idle.error().text(), "{\"type\":\"udp_idle\",\"id\":\"quiet\",\"protocol\":\"udp\"}");
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 180ms) << "three waits";
    EXPECT_TRUE(rig.logged("[client] backend không phản hồi cho phiên quiet (remote 203.0.113.7:5000) - đóng phiên"));
    auto closePacket = co_await nextPacket(tunnel::kUDPClose);
    EXPECT_TRUE(closePacket && closePacket->Type == tunnel::kUDPClose && closePacket->ID == "quiet");
    auto closed = co_await conn->readLine();
    EXPECT_EQ(closed ? *closed : closed.error().text(), "{\"type\":\"udp_close\",\"id\":\"quiet\",\"protocol\":\"udp\"}");
    EXPECT_EQ(openSessions(), 0u);
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// The server ends sessions by a close packet or by "udp_close", and the end
// of the control connection ends the rest: none of them is answered.
TEST_F(UDPChannel, ServerAndControlLossCloseWithoutNotice) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    const std::vector<std::string> ids = {"a", "b", "c"};
    for (const auto& id : ids) co_await open(*conn, id);
    const bool held3 = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 3; });
    EXPECT_TRUE(held3);

    co_await udp->sendPacket(tunnel::kUDPClose, "a");
    tunnel::Message bye;
    bye.Type = "udp_close";
    bye.ID = "b";
    co_await conn->send(bye);
    const bool held4 = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 1; });
    EXPECT_TRUE(held4);
    // The next answers on both roads are to pings, not notices.
    co_await conn->sendRaw("{\"type\":\"ping\"}\n");
    auto pong = co_await conn->readLine();
    EXPECT_EQ(pong ? *pong : pong.error().text(), "{\"type\":\"pong\"}");
    co_await udp->sendPacket(tunnel::kUDPPing, "", asBytes("12345678"));
    auto udpPong = co_await nextPacket(tunnel::kUDPPong);
    EXPECT_TRUE(udpPong && udpPong->Type == tunnel::kUDPPong);

    conn->close();
    auto after = co_await nextPacket(tunnel::kUDPClose, 300ms);
    EXPECT_FALSE(after) << "no close packet when the control connection ends";
  }());
  endSession(conn);
  EXPECT_EQ(openSessions(), 0u);
  EXPECT_EQ(velmora::getSessionStats(rig.c).open, 0);
  EXPECT_TRUE(rig.drain());
}

// Pings with no pong: the silence is reported once however long it lasts,
// and sends the handshake again until the server acknowledges it; a pong
// ends the silence and a new silence is reported again.
TEST_F(UDPChannel, PingSilenceReportedOncePerSilence) {
  auto& t = rig.c.cfg.limits.udp;
  t.ping = 30ms;
  t.pingSilence = 100ms;
  const std::string report = "[client] UDP control timeout (>100ms)";
  auto reports = [&] { return std::ranges::count(rig.lines(), report); };
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    const bool held5 = co_await testsupport::pollUntil(3s, [&] { return reports() == 1; });
    EXPECT_TRUE(held5);
    const bool shakingAgain = co_await testsupport::pollUntil(1s, [&] {
      auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
      return u && !u->ready();
    });
    EXPECT_TRUE(shakingAgain);
    for (;;) {
      auto hs = co_await udp->recvPacket(300ms);
      if (!hs) break;
      if (hs->Type != tunnel::kUDPHandshake) continue;
      co_await udp->sendPacket(tunnel::kUDPHandshake, "");
      break;
    }
    const bool readyAgain = co_await testsupport::pollUntil(1s, [&] {
      auto u = testsupport::serviceOf<velmora::udpChannel>(rig.c);
      return u && u->ready();
    });
    EXPECT_TRUE(readyAgain);
    co_await testsupport::sleepFor(200ms);
    EXPECT_EQ(reports(), 1);
    // A short pong changes nothing; a full one ends the silence.
    co_await udp->sendPacket(tunnel::kUDPPong, "", std::vector<std::uint8_t>(7, 0));
    co_await udp->sendPacket(tunnel::kUDPPong, "", std::vector<std::uint8_t>(16, 0));
    const bool held6 = co_await testsupport::pollUntil(3s, [&] { return reports() == 2; });
    EXPECT_TRUE(held6);
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// A ping that has no pong by the next one sends one handshake at once, long
// before a silence is reported: a client whose address changed is known
// again a whole silence sooner. Answered pings send none.
TEST_F(UDPChannel, UnansweredPingSendsOneHandshakeBeforeAnySilence) {
  auto& t = rig.c.cfg.limits.udp;
  t.burstPause = 1ms;
  // Long enough that a pong the test sends at once is never a period late,
  // even on a loaded machine.
  t.ping = 300ms;
  t.pingSilence = 1h;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerReady();
    if (!conn) co_return;
    int answered = 0;
    int handshakesAfterPongs = 0;
    while (answered < 3) {
      auto got = co_await udp->recvPacket(2000ms);
      if (!got) break;
      if (got->Type == tunnel::kUDPHandshake && answered > 0) ++handshakesAfterPongs;
      if (got->Type != tunnel::kUDPPing) continue;
      co_await udp->sendPacket(tunnel::kUDPPong, "", got->Payload);
      ++answered;
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(handshakesAfterPongs, 0);
    // Pings from now on go unanswered: the second one brings a handshake.
    int pings = 0;
    bool handshake = false;
    while (!handshake && pings < 4) {
      auto got = co_await udp->recvPacket(2000ms);
      if (!got) break;
      pings += got->Type == tunnel::kUDPPing;
      handshake = got->Type == tunnel::kUDPHandshake;
    }
    EXPECT_TRUE(handshake) << "after " << pings << " unanswered pings";
    EXPECT_LE(pings, 3);
    EXPECT_FALSE(rig.logged("[client] UDP control timeout (>1h0m0s)"));
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

}  // namespace
