// The development server's side of "udp" tunnels, checked with a scripted
// client that speaks the UDP channel formats through the library's codecs
// and public peers that are plain UDP sockets on loopback.
#include "core/server.hpp"
#include "run_coro.hpp"
#include "scripted_client.hpp"
#include "scripted_udp_client.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/public_udp_frame.hpp"
#include "tunnel/udp_packet.hpp"
#include "tunnel/uuid.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using devserver::UDPMode;
using testsupport::Bytes;
using testsupport::asBytes;
using testsupport::receiveDatagram;
using testsupport::registerMessage;
using testsupport::ScriptedClientConn;
using testsupport::ScriptedUDPChannel;
using testsupport::asText;

// Long enough for loopback delivery on a busy machine; used only where a
// test checks that something does not arrive.
constexpr auto kQuiet = 200ms;

tunnel::Message udpRegister(bool announcePublic = true, std::string clientId = "") {
  auto m = registerMessage("", std::move(clientId), "udp");
  if (announcePublic) m.Capabilities.emplace_back(tunnel::kCapPublicUDP);
  return m;
}

// One registered udp tunnel as the scripted client holds it.
struct UDPTunnelClient {
  ScriptedClientConn ctl;
  tunnel::Message reply;
  std::unique_ptr<ScriptedUDPChannel> ch;

  std::uint16_t publicPort() const { return static_cast<std::uint16_t>(reply.RemotePort); }

  // The next control message of `type`, skipping the server's others.
  asio::awaitable<std::optional<tunnel::Message>> control(const std::string& type,
                                                          std::chrono::milliseconds within = testsupport::kReplyWait) {
    const auto until = async::Clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - async::Clock::now());
      if (left.count() <= 0) co_return std::nullopt;
      auto m = co_await ctl.next(left);
      if (!m) co_return std::nullopt;
      if (m->Type == type) co_return std::move(*m);
    }
  }

  // Returns once the server has read every control message sent before.
  asio::awaitable<void> barrier() {
    tunnel::Message ping;
    ping.Type = "ping";
    co_await ctl.send(ping);
    auto pong = co_await control("pong");
    EXPECT_TRUE(pong) << "no pong";
  }

  // Takes the announcement of a new session and, as a public client does,
  // confirms it.
  asio::awaitable<std::optional<tunnel::Message>> acceptOpen() {
    auto open = co_await control("udp_open");
    EXPECT_TRUE(open) << "no udp_open";
    if (open && ch->isPublic()) {
      tunnel::Message opened;
      opened.Type = "udp_opened";
      opened.ID = open->ID;
      co_await ctl.send(opened);
    }
    co_return open;
  }
};

class DevServerUDPTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
  }

  void start(devserver::Options o = {}) {
    if (server) server->stop();
    o.listen = "127.0.0.1:0";
    o.threads = 2;
    if (o.udpOpenSettle == devserver::Options{}.udpOpenSettle) o.udpOpenSettle = 20ms;
    if (std::getenv("DEVSERVER_TEST_LOG")) {
      o.log = [](std::string_view l) { std::fprintf(stderr, "devserver: %.*s\n", int(l.size()), l.data()); };
    }
    server = std::make_unique<devserver::Server>(o);
    auto r = server->start();
    ASSERT_TRUE(r) << r.error().text();
    info = *r;
    client.emplace(ioc, info.port);
  }

  void startIn(UDPMode mode, devserver::Options o = {}) {
    o.udpMode = mode;
    start(std::move(o));
  }

  template <class F>
  void run(F f) {
    testsupport::runCoro(ioc, std::move(f), 15s);
  }

  asio::awaitable<UDPTunnelClient> openTunnel(tunnel::Message reg = udpRegister(), bool shakeHands = true) {
    auto [ctl, reply] = co_await client->registered(std::move(reg));
    UDPTunnelClient t{std::move(ctl), std::move(reply), nullptr};
    t.ch = ScriptedUDPChannel::open(ioc, info.port, t.reply);
    if (shakeHands) {
      const bool ready = co_await t.ch->handshake();
      EXPECT_TRUE(ready) << "handshake not completed";
    }
    co_return t;
  }

  asio::io_context ioc;
  std::unique_ptr<devserver::Server> server;
  devserver::StartInfo info;
  std::optional<testsupport::ScriptedClient> client;
};

TEST_F(DevServerUDPTest, RegistrationSettlesChannelAndSecret) {
  const std::string upperUUID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
  struct Case {
    const char* name;
    UDPMode mode;
    bool announcePublic;
    std::string clientId;
    bool confirmsPublic;
    bool hasSecret;
    std::string keptClientId;  // empty: the server hands out a UUID
  };
  const std::vector<Case> cases = {
      {"public, announced", UDPMode::publicFrames, true, "", true, true, ""},
      {"public, not a UUID client id", UDPMode::publicFrames, true, "client-7", true, true, ""},
      {"public, upper-case UUID kept", UDPMode::publicFrames, true, upperUUID, true, true, upperUUID},
      {"public, client without frames", UDPMode::publicFrames, false, "", false, true, ""},
      {"legacy sealed", UDPMode::legacySealed, true, "", false, true, ""},
      {"legacy clear", UDPMode::legacyClear, true, "", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startIn(c.mode);
    run([&]() -> asio::awaitable<void> {
      auto [ctl1, r1] = co_await client->registered(udpRegister(c.announcePublic, c.clientId));
      auto [ctl2, r2] = co_await client->registered(udpRegister(c.announcePublic, c.clientId));
      EXPECT_EQ(tunnel::HasCapability(r1.Capabilities, tunnel::kCapPublicUDP), c.confirmsPublic);
      EXPECT_EQ(r1.Protocol, "udp");
      EXPECT_TRUE(tunnel::IsUUIDText(r1.ClientID)) << r1.ClientID;
      if (!c.keptClientId.empty()) {
        EXPECT_EQ(r1.ClientID, c.keptClientId);
      }
      EXPECT_GT(r1.RemotePort, 0);
      EXPECT_EQ(r1.PublicHost, "127.0.0.1:" + std::to_string(r1.RemotePort));
      EXPECT_NE(r1.RemotePort, r2.RemotePort);
      if (c.hasSecret) {
        EXPECT_TRUE(std::regex_match(r1.UDPSecret, std::regex("^[A-Za-z0-9+/]{43}=$"))) << r1.UDPSecret;
        EXPECT_NE(r1.UDPSecret, r2.UDPSecret) << "every registration gets its own secret";
      } else {
        EXPECT_EQ(r1.UDPSecret, "");
      }
    });
  }
}

TEST_F(DevServerUDPTest, DatagramsOfManyPeersGoBothWaysToTheRightPeer) {
  // Sizes at the edge of what one packet or frame carries: the 64-digit
  // proxy key and a 32-digit session ID in every legacy packet, 28 bytes of
  // seal with a secret; 1275 bytes in a public frame.
  struct Case {
    UDPMode mode;
    std::size_t largest;
  };
  const std::vector<Case> cases = {
      {UDPMode::publicFrames, 1275},
      {UDPMode::legacySealed, 65507 - (5 + 64 + 32) - 28},
      {UDPMode::legacyClear, 65507 - (5 + 64 + 32)},
  };
  constexpr int kPeers = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(devserver::udpModeName(c.mode));
    startIn(c.mode);
    run([&]() -> asio::awaitable<void> {
      auto t = co_await openTunnel();
      std::vector<async::DatagramConnPtr> peers;
      for (int i = 0; i < kPeers; ++i) peers.push_back(testsupport::connectPublicUDP(ioc, t.publicPort()));
      // Two datagrams per peer before the client has opened any session:
      // they wait for it and are not lost.
      for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kPeers; ++i) {
          const Bytes d = asBytes("peer " + std::to_string(i) + " datagram " + std::to_string(round));
          co_await peers[i]->write(asio::buffer(d));
        }
      }
      std::map<std::string, std::string> remoteOf;  // session ID -> remote_addr
      for (int i = 0; i < kPeers; ++i) {
        auto open = co_await t.acceptOpen();
        if (!open) co_return;
        EXPECT_EQ(open->Protocol, "udp");
        remoteOf[open->ID] = open->RemoteAddr;
      }
      std::map<std::string, int> peerOf;  // remote_addr -> peer index
      for (int i = 0; i < kPeers; ++i) peerOf[peers[i]->localAddress()] = i;
      for (int n = 0; n < 2 * kPeers; ++n) {
        auto got = co_await t.ch->nextOf(t.ch->dataKind());
        EXPECT_TRUE(got) << "datagram " << n << " did not reach the client";
        if (!got) co_return;
        const std::string text = asText(got->payload);
        const auto remote = remoteOf.find(got->id);
        EXPECT_NE(remote, remoteOf.end()) << "unknown session " << got->id;
        if (remote == remoteOf.end()) co_return;
        EXPECT_EQ(text.substr(0, text.find(" datagram")), "peer " + std::to_string(peerOf[remote->second]))
            << "session of " << remote->second << " carried " << text;
        co_await t.ch->send(t.ch->dataKind(), got->id, asBytes("echo " + text));
      }
      for (int i = 0; i < kPeers; ++i) {
        for (int round = 0; round < 2; ++round) {
          auto back = co_await receiveDatagram(*peers[i]);
          EXPECT_TRUE(back) << "peer " << i << " got no answer";
          if (back) {
            EXPECT_EQ(asText(*back), "echo peer " + std::to_string(i) + " datagram " + std::to_string(round));
          }
        }
      }

      // The largest datagram passes both ways; one byte more cannot be
      // carried and goes nowhere, and the session stays in use.
      auto& peer = *peers[0];
      const std::string id = [&] {
        for (auto& [sid, remote] : remoteOf) {
          if (remote == peer.localAddress()) return sid;
        }
        return std::string();
      }();
      const Bytes largest(c.largest, 'L'), tooLarge(c.largest + 1, 'T'), after = asBytes("after");
      co_await peer.write(asio::buffer(tooLarge));
      co_await peer.write(asio::buffer(largest));
      co_await peer.write(asio::buffer(after));
      auto first = co_await t.ch->nextOf(t.ch->dataKind());
      auto second = co_await t.ch->nextOf(t.ch->dataKind());
      EXPECT_TRUE(first && second);
      if (!first || !second) co_return;
      EXPECT_EQ(first->payload, largest);
      EXPECT_EQ(first->id, id);
      EXPECT_EQ(second->payload, after);
      co_await t.ch->send(t.ch->dataKind(), id, largest);
      auto back = co_await receiveDatagram(peer);
      EXPECT_TRUE(back && *back == largest) << "largest datagram did not come back whole";
    });
  }
}

TEST_F(DevServerUDPTest, PublicHandshakeProvesTheClientAddress) {
  startIn(UDPMode::publicFrames);
  run([&]() -> asio::awaitable<void> {
    auto t = co_await openTunnel(udpRegister(), false);
    auto& ch = *t.ch;

    // Before the handshake a public datagram has nowhere to go.
    auto peer = testsupport::connectPublicUDP(ioc, t.publicPort());
    const Bytes early = asBytes("too early");
    co_await peer->write(asio::buffer(early));
    auto open = co_await t.control("udp_open", kQuiet);
    EXPECT_FALSE(open) << "session opened before the channel was up";

    co_await ch.send(tunnel::kPublicUDPHello, "", {});
    auto c1 = co_await ch.nextOf(tunnel::kPublicUDPChallenge);
    co_await ch.send(tunnel::kPublicUDPHello, "", {});
    auto c2 = co_await ch.nextOf(tunnel::kPublicUDPChallenge);
    EXPECT_TRUE(c1 && c2);
    if (!c1 || !c2) co_return;
    EXPECT_EQ(c1->payload.size(), 16u);
    EXPECT_EQ(c1->payload, c2->payload) << "one address, one cookie";

    // Wrong answers: another cookie, the right cookie from another address,
    // a HELLO sent the other way round, a frame under another client id.
    Bytes wrong = c1->payload;
    wrong[0] ^= 1;
    co_await ch.send(tunnel::kPublicUDPResponse, "", wrong);
    auto elsewhere = async::DatagramConn::open(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), info.port});
    co_await (*elsewhere)->write(asio::buffer(ch.datagram(tunnel::kPublicUDPResponse, "", c1->payload)));
    auto reversed = tunnel::EncodePublicUDP(ch.secret(), ch.clientId(), tunnel::kPublicUDPResponse, "",
                                            tunnel::kPublicUDPServerToClient, c1->payload);
    co_await ch.sendRaw(*reversed);
    auto ready = co_await ch.nextOf(tunnel::kPublicUDPReady, kQuiet);
    EXPECT_FALSE(ready) << "READY for a wrong answer";
    auto strayReady = co_await receiveDatagram(**elsewhere, 50ms);
    EXPECT_FALSE(strayReady) << "an address that saw no challenge was answered";

    co_await ch.send(tunnel::kPublicUDPResponse, "", c1->payload);
    ready = co_await ch.nextOf(tunnel::kPublicUDPReady);
    EXPECT_TRUE(ready);
    if (!ready) co_return;
    EXPECT_TRUE(ready->id.empty() && ready->payload.empty());
    // A repeated RESPONSE (its READY lost) and a keep-alive HELLO are both
    // answered with READY.
    co_await ch.send(tunnel::kPublicUDPResponse, "", c1->payload);
    auto again = co_await ch.nextOf(tunnel::kPublicUDPReady);
    co_await ch.send(tunnel::kPublicUDPHello, "", {});
    auto alive = co_await ch.next();
    EXPECT_TRUE(again);
    EXPECT_TRUE(alive && alive->kind == tunnel::kPublicUDPReady) << "keep-alive HELLO not answered with READY";
  });
}

TEST_F(DevServerUDPTest, ForgedReplayedAndMisdirectedClientDatagramsAreDropped) {
  for (UDPMode mode : {UDPMode::publicFrames, UDPMode::legacySealed, UDPMode::legacyClear}) {
    SCOPED_TRACE(devserver::udpModeName(mode));
    startIn(mode);
    run([&]() -> asio::awaitable<void> {
      auto t = co_await openTunnel();
      auto& ch = *t.ch;
      auto peer = testsupport::connectPublicUDP(ioc, t.publicPort());
      const Bytes hello = asBytes("hello");
      co_await peer->write(asio::buffer(hello));
      auto open = co_await t.acceptOpen();
      if (!open) co_return;
      auto first = co_await ch.nextOf(ch.dataKind());
      EXPECT_TRUE(first && first->payload == hello);

      const Bytes good = ch.datagram(ch.dataKind(), open->ID, asBytes("good"));
      std::vector<std::pair<const char*, Bytes>> bad;
      // The same bytes a second time: public frames are refused by nonce.
      // The legacy format has no replay protection, so there the test sends
      // the frame once only.
      if (ch.isPublic()) {
        co_await ch.sendRaw(good);
        auto delivered = co_await receiveDatagram(*peer);
        EXPECT_TRUE(delivered && *delivered == asBytes("good"));
        bad.emplace_back("replayed", good);
      }
      Bytes flipped = ch.datagram(ch.dataKind(), open->ID, asBytes("flipped"));
      flipped.back() ^= 0x01;
      if (ch.isPublic() || !ch.secret().empty()) bad.emplace_back("tampered", flipped);
      bad.emplace_back("unknown session", ch.datagram(ch.dataKind(), std::string(32, 'f'), asBytes("unknown")));
      if (!ch.isPublic()) {
        auto wrongKey = tunnel::buildUDPMessage(tunnel::kUDPData, std::string(64, '0'), open->ID, asBytes("key"));
        bad.emplace_back("wrong key", wrongKey);
      }
      for (auto& [what, bytes] : bad) {
        SCOPED_TRACE(what);
        co_await ch.sendRaw(bytes);
      }
      // Right datagram, wrong address: the channel belongs to the address
      // that shook hands.
      auto elsewhere = async::DatagramConn::open(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), info.port});
      const Bytes foreign = ch.datagram(ch.dataKind(), open->ID, asBytes("from elsewhere"));
      co_await (*elsewhere)->write(asio::buffer(foreign));

      // What reaches the peer next is the next good datagram: the session
      // was not harmed by any of the above.
      const Bytes last = asBytes("still working");
      co_await ch.send(ch.dataKind(), open->ID, last);
      auto got = co_await receiveDatagram(*peer);
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(asText(*got), "still working");
      }
    });
  }
}

TEST_F(DevServerUDPTest, LegacyPingIsAnsweredWithItsPayload) {
  for (UDPMode mode : {UDPMode::legacySealed, UDPMode::legacyClear}) {
    SCOPED_TRACE(devserver::udpModeName(mode));
    startIn(mode);
    run([&]() -> asio::awaitable<void> {
      auto t = co_await openTunnel();
      const Bytes stamp = {0x18, 0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0xff};
      co_await t.ch->send(tunnel::kUDPPing, "", stamp);
      auto pong = co_await t.ch->nextOf(tunnel::kUDPPong);
      EXPECT_TRUE(pong);
      if (!pong) co_return;
      EXPECT_EQ(pong->payload, stamp);
      EXPECT_EQ(pong->id, "");

      // A handshake repeated after the channel is up is acknowledged again.
      co_await t.ch->send(tunnel::kUDPHandshake, "", {});
      auto ack = co_await t.ch->nextOf(tunnel::kUDPHandshake);
      EXPECT_TRUE(ack);
    });
  }
}

// A legacy handshake from a new address: in clear mode it moves the tunnel
// there at once (nothing in the packet is secret); in sealed mode it is
// answered, but the tunnel moves only when a data packet from that address
// opens under the secret, so whoever has seen a packet cannot take the
// tunnel's traffic with a handshake of their own.
TEST_F(DevServerUDPTest, LegacyHandshakeFromANewAddressMovesTheTunnelOnlyWhenItAuthenticates) {
  for (UDPMode mode : {UDPMode::legacySealed, UDPMode::legacyClear}) {
    SCOPED_TRACE(devserver::udpModeName(mode));
    startIn(mode);
    run([&]() -> asio::awaitable<void> {
      auto t = co_await openTunnel();
      auto peer = testsupport::connectPublicUDP(ioc, t.publicPort());
      const Bytes one = asBytes("one");
      co_await peer->write(asio::buffer(one));
      auto open = co_await t.acceptOpen();
      if (!open) co_return;
      const std::string id = open->ID;
      auto first = co_await t.ch->nextOf(tunnel::kUDPData);
      EXPECT_TRUE(first && first->payload == one);

      auto moved = ScriptedUDPChannel::open(ioc, info.port, t.reply);
      co_await moved->send(tunnel::kUDPHandshake, "", {});
      auto ack = co_await moved->nextOf(tunnel::kUDPHandshake);
      EXPECT_TRUE(ack) << "a handshake from a new address is answered";

      const Bytes two = asBytes("two");
      co_await peer->write(asio::buffer(two));
      if (mode == UDPMode::legacyClear) {
        auto got = co_await moved->nextOf(tunnel::kUDPData);
        EXPECT_TRUE(got && got->payload == two) << "clear mode follows the handshake";
        co_return;
      }
      auto old = co_await t.ch->nextOf(tunnel::kUDPData);
      EXPECT_TRUE(old && old->payload == two) << "sealed mode stays where it was";
      // A data packet whose payload does not open moves nothing.
      co_await moved->sendRaw(tunnel::buildUDPMessage(tunnel::kUDPData, t.reply.Key, id, Bytes(40, 0x5a)));
      const Bytes three = asBytes("three");
      co_await peer->write(asio::buffer(three));
      old = co_await t.ch->nextOf(tunnel::kUDPData);
      EXPECT_TRUE(old && old->payload == three);
      // One that opens does, and is delivered.
      const Bytes answer = asBytes("from the new address");
      co_await moved->send(tunnel::kUDPData, id, answer);
      auto back = co_await receiveDatagram(*peer);
      EXPECT_TRUE(back && *back == answer);
      const Bytes four = asBytes("four");
      co_await peer->write(asio::buffer(four));
      auto got = co_await moved->nextOf(tunnel::kUDPData);
      EXPECT_TRUE(got && got->payload == four);
      auto stale = co_await t.ch->nextOf(tunnel::kUDPData, kQuiet);
      EXPECT_FALSE(stale);
    });
  }
}

TEST_F(DevServerUDPTest, SessionsEndOnEveryCauseAndThePeerGetsANewOne) {
  enum class Cause { idle, clientMessage, channelClose, refusedAtOpen };
  struct Case {
    const char* name;
    Cause cause;
  };
  const std::vector<Case> causes = {
      {"idle", Cause::idle},
      {"udp_close from the client", Cause::clientMessage},
      {"close on the channel", Cause::channelClose},
      {"refused at open (no room at the client)", Cause::refusedAtOpen},
  };
  for (UDPMode mode : {UDPMode::publicFrames, UDPMode::legacySealed}) {
    for (const auto& c : causes) {
      SCOPED_TRACE(std::string(devserver::udpModeName(mode)) + ", " + c.name);
      devserver::Options o;
      // Idle sessions go quickly only where idleness is what is tested.
      o.udpIdleTimeout = c.cause == Cause::idle ? 150ms : 30s;
      // A legacy session starts by itself after this pause; the refusal
      // must come first, as it does from a real client.
      if (c.cause == Cause::refusedAtOpen) o.udpOpenSettle = 500ms;
      startIn(mode, o);
      run([&]() -> asio::awaitable<void> {
        auto t = co_await openTunnel();
        auto peer = testsupport::connectPublicUDP(ioc, t.publicPort());
        const Bytes one = asBytes("one");
        co_await peer->write(asio::buffer(one));
        std::optional<tunnel::Message> open;
        if (c.cause == Cause::refusedAtOpen) {
          open = co_await t.control("udp_open");
          if (!open) co_return;
          tunnel::Message refuse;
          refuse.Type = "udp_close";
          refuse.ID = open->ID;
          refuse.Protocol = "udp";
          co_await t.ctl.send(refuse);
          auto leaked = co_await t.ch->nextOf(t.ch->dataKind(), kQuiet);
          EXPECT_FALSE(leaked) << "a refused session's datagram reached the client";
        } else {
          open = co_await t.acceptOpen();
          if (!open) co_return;
          auto got = co_await t.ch->nextOf(t.ch->dataKind());
          EXPECT_TRUE(got && got->payload == one);
        }

        switch (c.cause) {
          case Cause::idle: {
            auto closed = co_await t.control("udp_close");
            EXPECT_TRUE(closed);
            if (closed) {
              EXPECT_EQ(closed->ID, open->ID);
            }
            break;
          }
          case Cause::clientMessage: {
            tunnel::Message close;
            close.Type = "udp_close";
            close.ID = open->ID;
            close.Protocol = "udp";
            co_await t.ctl.send(close);
            // The control connection is slower than the channel: the
            // server's pong says the close has been read.
            co_await t.barrier();
            break;
          }
          case Cause::channelClose:
            co_await t.ch->send(t.ch->closeKind(), open->ID, {});
            break;
          case Cause::refusedAtOpen:
            break;
        }
        // A closed session takes nothing more from the client...
        co_await t.ch->send(t.ch->dataKind(), open->ID, asBytes("to a closed session"));
        auto stray = co_await receiveDatagram(*peer, kQuiet);
        EXPECT_FALSE(stray) << "datagram relayed on a closed session";
        // ...and the peer's next datagram opens a new one.
        const Bytes two = asBytes("two");
        co_await peer->write(asio::buffer(two));
        auto reopened = co_await t.acceptOpen();
        if (!reopened) co_return;
        EXPECT_NE(reopened->ID, open->ID);
        EXPECT_EQ(reopened->RemoteAddr, peer->localAddress());
        auto got = co_await t.ch->nextOf(t.ch->dataKind());
        EXPECT_TRUE(got && got->payload == two && got->id == reopened->ID);
      });
    }
  }
}

TEST_F(DevServerUDPTest, ControlLossEndsTheTunnelAndAFixedPortServesTheNextOne) {
  // A free port number for the tunnels' public side.
  std::uint16_t fixed = 0;
  {
    asio::ip::udp::socket probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    fixed = probe.local_endpoint().port();
  }
  for (UDPMode mode : {UDPMode::publicFrames, UDPMode::legacyClear}) {
    SCOPED_TRACE(devserver::udpModeName(mode));
    devserver::Options o;
    o.publicPort = fixed;
    startIn(mode, o);
    run([&]() -> asio::awaitable<void> {
      auto first = co_await openTunnel();
      EXPECT_EQ(first.publicPort(), fixed);
      auto peer = testsupport::connectPublicUDP(ioc, fixed);
      const Bytes ping = asBytes("ping");
      co_await peer->write(asio::buffer(ping));
      auto open = co_await first.acceptOpen();
      EXPECT_TRUE(open);

      first.ctl.conn->close();
      // The tunnel's key or client id no longer opens a channel.
      bool stillAnswered = true;
      for (int i = 0; i < 50 && stillAnswered; ++i) {
        co_await testsupport::sleepFor(10ms);
        co_await first.ch->send(first.ch->isPublic() ? tunnel::kPublicUDPHello : tunnel::kUDPHandshake, "", {});
        auto answer = co_await first.ch->next(50ms);
        stillAnswered = answer.has_value();
      }
      EXPECT_FALSE(stillAnswered) << "the ended tunnel's channel still answers";

      // The next registration gets the same public port, and the same peer
      // socket reaches the new tunnel.
      auto second = co_await openTunnel();
      EXPECT_EQ(second.publicPort(), fixed);
      co_await peer->write(asio::buffer(ping));
      auto reopened = co_await second.acceptOpen();
      EXPECT_TRUE(reopened);
      auto got = co_await second.ch->nextOf(second.ch->dataKind());
      EXPECT_TRUE(got && got->payload == ping);
    });
  }
}

}  // namespace
