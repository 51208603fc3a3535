// The public UDP channel against a scripted tunnel server (TLS control and a
// UDP peer on the same port) and a local UDP echo service, all on loopback:
// the handshake, datagrams both ways for many sessions, every way a session
// ends, replayed and forged frames, keep-alive and liveness, and a new
// channel after a reconnect. Timings are shortened through the config.
#include "dashboard/traffic_stats.hpp"
#include "local_udp_service.hpp"
#include "open_descriptors.hpp"
#include "run_coro.hpp"
#include "scripted_session_test.hpp"
#include "session_service.hpp"
#include "udp/public_udp_channel.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::asBytes;
using testsupport::ScriptedConn;
using testsupport::ScriptedUDPPeer;
using testsupport::asText;
using ConnPtr = std::shared_ptr<ScriptedConn>;

constexpr auto kData = tunnel::kPublicUDPData;
constexpr auto kClose = tunnel::kPublicUDPClose;

class PublicUDP : public testsupport::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    listenForUDP();
    auto& cfg = rig.c.cfg;
    cfg.protocol = "udp";
    cfg.localAddr = local.address();
    cfg.authToken = "token-1";
    auto& t = cfg.limits.udp;
    t.publicHandshakeWait = 40ms;
    t.publicHandshakeLimit = 3s;
    // Long enough that no probe interleaves with a script, unless a test
    // shortens them.
    t.keepalive = 10s;
    t.liveness = 30s;
    registered = testsupport::publicUDPReply(*udp);
  }

  std::size_t openSessions() {
    auto service = testsupport::serviceOf<velmora::publicUDPChannel>(rig.c);
    return service ? service->sessionCount() : 0;
  }

  // Registers with public UDP confirmed and completes the handshake; null
  // after reporting what went wrong.
  asio::awaitable<ConnPtr> registerPublic() {
    auto reg = co_await server->registerClient(registered);
    if (!reg.conn) co_return nullptr;
    EXPECT_NE(std::ranges::find(reg.message.Capabilities, "public-udp-v1"), reg.message.Capabilities.end());
    const bool shook = co_await udp->acceptHandshake();
    if (!shook) {
      ADD_FAILURE() << "handshake";
      co_return nullptr;
    }
    auto ready = co_await reg.conn->readLine();
    EXPECT_EQ(ready ? *ready : ready.error().text(), "{\"type\":\"udp_ready\"}");
    co_return reg.conn;
  }

  // "udp_open" and the answer it gets.
  static asio::awaitable<tunnel::Message> open(ScriptedConn& conn, std::string id, std::string protocol = "udp") {
    tunnel::Message m;
    m.Type = "udp_open";
    m.ID = std::move(id);
    m.Protocol = std::move(protocol);
    m.RemoteAddr = "203.0.113.7:5000";
    co_await conn.send(m);
    auto answer = co_await conn.readMessage();
    co_return answer ? *answer : tunnel::Message{};
  }

  // One datagram to the local echo service and back through `id`.
  asio::awaitable<void> roundTrip(std::string id, std::string text) {
    co_await udp->sendFrame(kData, id, asBytes(text));
    auto back = co_await udp->recvFrame();
    EXPECT_TRUE(back && back->Kind == kData && back->SessionID == id && asText(back->Payload) == text)
        << "round trip of " << text << " through " << id;
  }

  testsupport::LocalUDPService local;
};

std::string sessionID(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

// What the client sends while the handshake waits: HELLO until a usable
// CHALLENGE, then RESPONSE with the latest cookie; frames that do not fit
// the step are ignored and leave the handshake running.
TEST_F(PublicUDP, HandshakeActsOnlyOnFittingFrames) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await server->registerClient(registered);
    if (!conn) co_return;
    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPHello && f->SessionID.empty() && f->Payload.empty());
    EXPECT_EQ(udp->lastFrameSize, 71u);
    // A READY before any CHALLENGE and a CHALLENGE of the wrong length
    // change nothing: the next frame is another HELLO.
    co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
    co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", std::vector<std::uint8_t>(15, 1));
    co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", std::vector<std::uint8_t>(17, 1));
    f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPHello);

    const std::vector<std::uint8_t> first(16, 0xa1), second(16, 0xb2);
    co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", first);
    for (;;) {
      f = co_await udp->recvFrame();
      if (!f || f->Kind != tunnel::kPublicUDPHello) break;
    }
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPResponse && f->Payload == first);
    co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", second);
    for (;;) {
      f = co_await udp->recvFrame();
      if (!f || f->Payload != first) break;
    }
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPResponse && f->Payload == second);

    // Not one of these lets the client in: a session ID, a payload, the
    // client ID in other letter case, the client's own direction.
    co_await udp->sendFrame(tunnel::kPublicUDPReady, sessionID(1));
    co_await udp->sendFrame(tunnel::kPublicUDPReady, "", std::vector<std::uint8_t>(1, 0));
    {
      std::string id = udp->clientID;
      std::ranges::transform(id, id.begin(), ::toupper);
      auto forged = tunnel::EncodePublicUDP(udp->secret, id, tunnel::kPublicUDPReady, "",
                                            tunnel::kPublicUDPServerToClient, {});
      co_await udp->send(*forged);
      auto reflected = tunnel::EncodePublicUDP(udp->secret, udp->clientID, tunnel::kPublicUDPReady, "",
                                               tunnel::kPublicUDPClientToServer, {});
      co_await udp->send(*reflected);
    }
    f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPResponse && f->Payload == second) << "still handshaking";

    co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
    auto ready = co_await conn->readLine();
    EXPECT_EQ(ready ? *ready : ready.error().text(), "{\"type\":\"udp_ready\"}");
  }());
  EXPECT_EQ(endSession(conn).text(), "EOF");
  EXPECT_TRUE(rig.drain());
}

// A server that never answers: HELLOs until the limit, then the
// registration fails and the control connection is closed.
TEST_F(PublicUDP, SilentHandshakeFailsRegistration) {
  rig.c.cfg.limits.udp.publicHandshakeLimit = 300ms;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await server->registerClient(registered);
    if (!conn) co_return;
    int hellos = 0;
    for (;;) {
      auto f = co_await udp->recvFrame(1s);
      if (!f) break;
      EXPECT_EQ(f->Kind, tunnel::kPublicUDPHello);
      ++hellos;
    }
    EXPECT_GE(hellos, 2) << "retried every wait";
    const std::string rest = co_await conn->readToEnd();
    EXPECT_EQ(rest, "");
  }());
  EXPECT_EQ(endSession(conn).text(), "public UDP setup: public UDP handshake timed out");
  EXPECT_EQ(rig.c.session.load(), nullptr);
  EXPECT_TRUE(rig.drain());
}

// Many sessions at once, each its own source port at the local service;
// the largest datagram passes both ways, a larger or empty one from the
// local service is dropped and the session stays; the dashboard counts
// the open sessions.
TEST_F(PublicUDP, SessionsCarryDatagramsBothWays) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(sessionID(i + 1));
    ids.push_back("0F8FAD5B-D9CB-469F-A165-70867728950E");  // a UUID in capitals
    for (const auto& id : ids) {
      auto answer = co_await open(*conn, id, id == ids.back() ? "UDP" : "udp");
      EXPECT_EQ(answer.Type, "udp_opened");
      EXPECT_EQ(answer.ID, id);
    }
    // All at once, then the answers in whatever order they come.
    for (const auto& id : ids) co_await udp->sendFrame(kData, id, asBytes("from " + id));
    std::map<std::string, std::string> back;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto f = co_await udp->recvFrame();
      if (!f) break;
      EXPECT_EQ(f->Kind, kData);
      back[f->SessionID] = asText(f->Payload);
    }
    for (const auto& id : ids) EXPECT_EQ(back[id], "from " + id);
    EXPECT_EQ(local.received().size(), ids.size()) << "one source port per session";

    const auto stats = velmora::getSessionStats(rig.c);
    EXPECT_EQ(stats.open, static_cast<std::int64_t>(ids.size()));
    EXPECT_EQ(stats.total, ids.size());

    // The largest datagram, 1275 bytes, both ways: a 1382-byte frame with a
    // 36-character ID.
    const std::string uuid = ids.back();
    const std::string largest(1275, 'L');
    co_await udp->sendFrame(kData, uuid, asBytes(largest));
    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->SessionID == uuid && asText(f->Payload) == largest);
    EXPECT_EQ(udp->lastFrameSize, 1382u);

    auto source = local.senderOf(largest);
    if (!source) co_return ADD_FAILURE() << "no source for the session";
    local.sendTo(*source, asBytes(std::string(1276, 'X')));
    local.sendTo(*source, {});
    local.sendTo(*source, asBytes("after"));
    f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->SessionID == uuid && asText(f->Payload) == "after") << "oversized one dropped";
    EXPECT_EQ(openSessions(), ids.size());
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// The server ends a session by a CLOSE frame or by "udp_close": the session
// goes, nothing is sent back, and a datagram for it is dropped.
TEST_F(PublicUDP, ServerClosesSessionWithoutNotice) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    struct cause {
      std::string name;
      std::function<asio::awaitable<void>(std::string id)> close;
    };
    const std::vector<cause> causes = {
        {"CLOSE frame", [&](std::string id) { return udp->sendFrame(kClose, id); }},
        {"udp_close message",
         [&](std::string id) -> asio::awaitable<void> {
           tunnel::Message m;
           m.Type = "udp_close";
           m.ID = id;
           co_await conn->send(m);
         }},
    };
    int n = 100;
    for (const auto& c : causes) {
      const std::string id = sessionID(++n), next = sessionID(++n);
      {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
      co_await roundTrip(id, "before");
      co_await c.close(id);
      const bool gone = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 0; });
      EXPECT_TRUE(gone) << c.name;
      co_await udp->sendFrame(kData, id, asBytes("to a closed session"));
      // The next message and frame belong to a new session, not a notice.
      auto answer = co_await open(*conn, next);
      EXPECT_EQ(answer.Type, "udp_opened") << c.name;
      co_await roundTrip(next, "fresh");
      co_await udp->sendFrame(kClose, next);
      const bool nextGone = co_await testsupport::pollUntil(2s, [&] { return openSessions() == 0; });
      EXPECT_TRUE(nextGone);
    }
    EXPECT_FALSE(local.senderOf("to a closed session"));
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// A session with no traffic for the idle limit ends, and the client tells
// the server twice: a CLOSE frame and "udp_close". Traffic in either
// direction alone keeps it open until then: from the server, or from the
// local service.
struct keeper {
  std::string name;
  // Sends the i-th datagram of the keeping traffic.
  std::function<asio::awaitable<void>(ScriptedUDPPeer& udp, testsupport::LocalUDPService& local,
                                      const std::string& id, int i)>
      keep;
};

void PrintTo(const keeper& k, std::ostream* os) { *os << k.name; }

const std::vector<keeper> keepers = {
    {"ServerTraffic",
     [](ScriptedUDPPeer& udp, testsupport::LocalUDPService&, const std::string& id, int i) -> asio::awaitable<void> {
       co_await udp.sendFrame(kData, id, asBytes("keep " + std::to_string(i)));
     }},
    {"LocalServiceTraffic",
     [](ScriptedUDPPeer& udp, testsupport::LocalUDPService& local, const std::string& id,
        int i) -> asio::awaitable<void> {
       auto source = local.senderOf("first");
       if (!source) co_return ADD_FAILURE() << "no source for the session";
       const std::string text = "up " + std::to_string(i);
       local.sendTo(*source, asBytes(text));
       auto f = co_await udp.recvFrame();
       EXPECT_TRUE(f && f->Kind == kData && f->SessionID == id && asText(f->Payload) == text);
     }},
};

class PublicUDPIdle : public PublicUDP, public ::testing::WithParamInterface<keeper> {};

TEST_P(PublicUDPIdle, IdleSessionEndsWithNotice) {
  const auto& k = GetParam();
  rig.c.cfg.limits.udp.sessionIdle = 150ms;
  local.setEcho(false);
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    const std::string id = sessionID(7);
    {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
    co_await udp->sendFrame(kData, id, asBytes("first"));
    const bool arrived = co_await testsupport::pollUntil(1s, [&] { return local.senderOf("first").has_value(); });
    EXPECT_TRUE(arrived);
    for (int i = 0; i < 6; ++i) {
      co_await k.keep(*udp, local, id, i);
      co_await testsupport::sleepFor(60ms);
    }
    EXPECT_EQ(openSessions(), 1u) << "traffic kept it open past the limit";
    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->Kind == kClose && f->SessionID == id && f->Payload.empty());
    auto notice = co_await conn->readLine();
    EXPECT_EQ(notice ? *notice : notice.error().text(),
              "{\"type\":\"udp_close\",\"id\":\"" + id + "\",\"protocol\":\"udp\"}");
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

INSTANTIATE_TEST_SUITE_P(Keepers, PublicUDPIdle, ::testing::ValuesIn(keepers),
                         [](const auto& info) { return info.param.name; });

// The keep-alive probe waits for a quiet spell: every datagram from the
// server restarts its wait, so a talking server is never probed; only
// accepted frames count toward liveness, so a server that sends nothing
// valid is given up all the same.
TEST_F(PublicUDP, ProbesOnlyAfterQuietAndLivenessCountsOnlyAcceptedFrames) {
  auto& t = rig.c.cfg.limits.udp;
  t.keepalive = 150ms;
  t.liveness = 600ms;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    for (int i = 0; i < 12; ++i) {
      co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
      co_await testsupport::sleepFor(20ms);
    }
    auto early = co_await udp->recvFrame(1ms);
    EXPECT_FALSE(early) << "probed while the server was talking";
    auto probe = co_await udp->recvFrame(1s);
    EXPECT_TRUE(probe && probe->Kind == tunnel::kPublicUDPHello && probe->SessionID.empty());

    // Datagrams that are not frames hold off neither the probes nor the end
    // of the channel: a flood of junk cannot keep a dead channel looking
    // alive.
    co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
    const auto lastAccepted = std::chrono::steady_clock::now();
    int probes = 0;
    while (session.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() - lastAccepted < 3s) {
      co_await udp->send(asBytes("not a frame"));
      if (auto f = co_await udp->recvFrame(20ms)) {
        EXPECT_EQ(f->Kind, tunnel::kPublicUDPHello);
        ++probes;
      }
    }
    const auto gaveUp = std::chrono::steady_clock::now() - lastAccepted;
    EXPECT_GE(gaveUp, 600ms);
    EXPECT_LT(gaveUp, 3s);
    EXPECT_GE(probes, 2);
    const std::string rest = co_await conn->readToEnd();
    EXPECT_EQ(rest, "");
  }());
  EXPECT_EQ(endSession(conn).text(), "EOF");
  EXPECT_TRUE(rig.drain());
}

// After the handshake the server answers a probe with CHALLENGE: it no
// longer knows the client's address. The client answers with RESPONSE and
// the cookie, at the handshake's pace until READY; the challenge itself is
// no proof of life, so a server that only ever challenges loses the channel
// at the liveness limit. A READY in between keeps it, and a new challenge
// replaces the cookie.
TEST_F(PublicUDP, ChallengeAfterHandshakeShakesHandsAgainAndIsNoProofOfLife) {
  auto& t = rig.c.cfg.limits.udp;
  t.keepalive = 150ms;
  t.liveness = 900ms;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    auto hello = co_await udp->recvFrame(1s);
    EXPECT_TRUE(hello && hello->Kind == tunnel::kPublicUDPHello);
    const std::vector<std::uint8_t> first(16, 0x11);
    co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", first);
    auto answer = co_await udp->recvFrame(1s);
    EXPECT_TRUE(answer && answer->Kind == tunnel::kPublicUDPResponse && answer->Payload == first);
    // Unanswered, the RESPONSE is repeated at the handshake's pace, well
    // before the keep-alive interval.
    const auto sent = std::chrono::steady_clock::now();
    auto again = co_await udp->recvFrame(1s);
    EXPECT_TRUE(again && again->Kind == tunnel::kPublicUDPResponse && again->Payload == first);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 120ms);
    co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
    const auto joined = std::chrono::steady_clock::now();

    // Rejoined: plain probes again, answered only with challenges.
    const std::vector<std::uint8_t> second(16, 0x22);
    int responses = 0;
    while (session.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() - joined < 3s) {
      auto f = co_await udp->recvFrame(50ms);
      if (!f) continue;
      if (f->Kind == tunnel::kPublicUDPHello) {
        co_await udp->sendFrame(tunnel::kPublicUDPChallenge, "", second);
      } else {
        EXPECT_EQ(f->Kind, tunnel::kPublicUDPResponse);
        EXPECT_EQ(f->Payload, second);
        ++responses;
      }
    }
    const auto gaveUp = std::chrono::steady_clock::now() - joined;
    EXPECT_GE(gaveUp, 900ms);
    EXPECT_LT(gaveUp, 3s);
    EXPECT_GE(responses, 2);
    const std::string rest = co_await conn->readToEnd();
    EXPECT_EQ(rest, "");
  }());
  EXPECT_EQ(endSession(conn).text(), "EOF");
  EXPECT_TRUE(rig.drain());
}

// With 128 sessions open a further one is refused with "udp_close"; a
// repeated "udp_open" for an open session is confirmed again without a
// second socket; invalid IDs and other protocols get no answer at all.
TEST_F(PublicUDP, OpeningRules) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    // Named, not a temporary of the loop: its lifetime must span the awaits.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {sessionID(1).substr(1), "udp"},              // 31 characters
        {"g" + sessionID(1).substr(1), "udp"},        // not hexadecimal
        {"0f8fad5bd9cb469fa16570867728950e0", "udp"},  // 33 characters
        {sessionID(1), "tcp"},
    };
    for (const auto& [id, proto] : refused) {
      tunnel::Message m;
      m.Type = "udp_open";
      m.ID = id;
      m.Protocol = proto;
      co_await conn->send(m);
    }
    for (int i = 0; i < 128; ++i) {
      auto answer = co_await open(*conn, sessionID(1000 + i));
      EXPECT_EQ(answer.Type, "udp_opened") << "the first answer is for a valid request";
      if (answer.Type != "udp_opened") co_return;
    }
    const std::uint64_t total = rig.c.stats.totalUDPSessions.load();
    auto again = co_await open(*conn, sessionID(1000));
    EXPECT_EQ(again.Type, "udp_opened");
    EXPECT_EQ(rig.c.stats.totalUDPSessions.load(), total);

    auto full = co_await open(*conn, sessionID(5000));
    EXPECT_EQ(full.Type, "udp_close");
    EXPECT_EQ(full.ID, sessionID(5000));
    EXPECT_EQ(full.Protocol, "udp");
    EXPECT_EQ(openSessions(), 128u);
  }(), 20s);
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// A frame sent again is dropped, so is one with a bit flipped; the session
// carries on as if neither had come.
TEST_F(PublicUDP, ReplayedAndTamperedFramesDropped) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    const std::string id = sessionID(3);
    {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
    const auto original = udp->frame(kData, id, asBytes("once"));
    co_await udp->send(original);
    co_await udp->send(original);
    auto tampered = udp->frame(kData, id, asBytes("forged"));
    tampered[tunnel::kPublicUDPHeaderSize + 3] ^= 0x01;
    co_await udp->send(tampered);
    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && asText(f->Payload) == "once");
    co_await roundTrip(id, "still here");
    const auto seen = local.received();
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen.begin()->second, (std::vector<std::string>{"once", "still here"}));
    }
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// Whatever else arrives from the server's address is dropped datagram by
// datagram: nothing, a byte, noise, a frame cut short at each boundary or
// one byte too long. None of them spends the frame's counter, so the frame
// itself still passes once, and the session, the channel and the process's
// descriptors are as they were.
TEST_F(PublicUDP, GarbageAndTruncatedFramesLeaveTheSessionAsItWas) {
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    const std::string id = sessionID(4);
    {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
    co_await roundTrip(id, "before");
    const auto before = testsupport::openDescriptors();

    const auto real = udp->frame(kData, id, asBytes("the real one"));
    std::vector<std::vector<std::uint8_t>> junk = {{}, {0x00}, {0xff, 0xff, 0xff}};
    for (std::size_t size : {16u, 64u, 700u, 1400u}) {
      std::vector<std::uint8_t> noise(size);
      for (std::size_t i = 0; i < size; ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + size);
      junk.push_back(noise);
    }
    for (std::size_t cut : {std::size_t{1}, tunnel::kPublicUDPHeaderSize - 1, tunnel::kPublicUDPHeaderSize,
                            real.size() / 2, real.size() - 1}) {
      junk.emplace_back(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    auto longer = real;
    longer.push_back(0);
    junk.push_back(longer);
    for (auto& j : junk) co_await udp->send(j);
    co_await udp->send(real);
    co_await udp->send(real);

    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && asText(f->Payload) == "the real one");
    co_await roundTrip(id, "after");
    const auto seen = local.received();
    EXPECT_EQ(seen.size(), 1u);
    if (!seen.empty()) {
      EXPECT_EQ(seen.begin()->second, (std::vector<std::string>{"before", "the real one", "after"}));
    }
    EXPECT_EQ(openSessions(), 1u);
    EXPECT_TRUE(testsupport::descriptorsBackTo(before));
  }());
  endSession(conn);
  EXPECT_TRUE(rig.drain());
}

// A silent server gets HELLO probes after each keep-alive interval; a READY
// answer only refreshes the clock; after the liveness limit the channel is
// given up, its sessions close without notice and so does the control
// connection. The next registration builds a new channel.
TEST_F(PublicUDP, LostServerEndsSessionAndReconnectBringsChannelBack) {
  auto& t = rig.c.cfg.limits.udp;
  t.keepalive = 60ms;
  t.liveness = 300ms;
  startSession();
  ConnPtr conn;
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    const std::string id = sessionID(9);
    {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
    auto f = co_await udp->recvFrame();
    EXPECT_TRUE(f && f->Kind == tunnel::kPublicUDPHello && f->SessionID.empty());
    co_await udp->sendFrame(tunnel::kPublicUDPReady, "");
    const auto answered = std::chrono::steady_clock::now();
    int probes = 0;
    for (;;) {
      f = co_await udp->recvFrame(1s);
      if (!f) break;
      EXPECT_EQ(f->Kind, tunnel::kPublicUDPHello) << "no CLOSE for the session";
      ++probes;
    }
    EXPECT_GE(probes, 2);
    // The client hung up the control connection by itself.
    const std::string rest = co_await conn->readToEnd();
    EXPECT_EQ(rest, "");
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 300ms);
  }());
  EXPECT_EQ(endSession(conn).text(), "EOF");

  t.keepalive = 10s;
  t.liveness = 30s;
  startSession();
  rig.run(s, [&]() -> asio::awaitable<void> {
    conn = co_await registerPublic();
    if (!conn) co_return;
    const std::string id = sessionID(10);
    {
      auto opened = co_await open(*conn, id);
      EXPECT_EQ(opened.Type, "udp_opened");
    }
    co_await roundTrip(id, "back again");
    // Losing the control connection closes the sessions without a word on
    // the channel.
    conn->close();
    auto notice = co_await udp->recvFrame(300ms);
    EXPECT_FALSE(notice);
  }());
  EXPECT_EQ(endSession(conn).text(), "EOF");
  EXPECT_EQ(openSessions(), 0u);
  EXPECT_TRUE(rig.drain());
}

}  // namespace
