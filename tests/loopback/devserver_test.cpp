// The development server is the peer of every end-to-end test, so its side
// of registration, announcement, matching and splicing is checked here with
// a scripted client speaking raw TLS and the message codec.
#include "async/socket_conn.hpp"
#include "core/server.hpp"
#include "devserver_fixture.hpp"
#include "local_tcp_service.hpp"
#include "scripted_client.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using testsupport::endOf;
using testsupport::expectBytes;
using testsupport::expectClosed;
using testsupport::kReplyWait;
using testsupport::proxyHello;
using testsupport::readBytes;
using testsupport::registerMessage;
using testsupport::ScriptedClientConn;

// Drives a server started by the fixture through real sockets, with the test playing each peer in
// a coroutine given to run(). A control connection registers and learns a key and a public port; a
// connection to that port brings a "proxy" announcement with an id; a data connection that sends
// back key, client id and announced id is then joined to the public one. The tests follow this
// path and break it at one point each. Checks inside coroutines use EXPECT and co_return, because
// a fatal ASSERT contains a plain return, which a coroutine may not have.
class DevServerTest : public testsupport::DevServerFixture {};

TEST_F(DevServerTest, RegistrationReply) {
  devserver::Options o;
  o.capabilities = {"local-url-v1", "http-stream-v1", "public-udp-v1"};
  o.baseDomain = "dev.example";
  start(o);
  // The fixed 4 and the [89ab] group are the version and variant digits of a random UUID.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  run([&]() -> asio::awaitable<void> {
    // A client id the client brings is kept; without one the server makes a UUID.
    auto [p1, r1] = co_await client->registered(registerMessage("", "client-7"));
    EXPECT_EQ(p1.presentedPin, info.pin);
    EXPECT_EQ(r1.ClientID, "client-7");
    EXPECT_TRUE(std::regex_match(r1.Key, std::regex("^[0-9a-f]{64}$"))) << r1.Key;
    EXPECT_GT(r1.RemotePort, 0);
    EXPECT_EQ(r1.PublicHost, "127.0.0.1:" + std::to_string(r1.RemotePort));
    EXPECT_EQ(r1.Protocol, "tcp");
    // Only what both sides have, in the client's order.
    EXPECT_EQ(r1.Capabilities, (std::vector<std::string>{"http-stream-v1", "local-url-v1"}));
    EXPECT_EQ(r1.BaseDomain, "dev.example");

    // The protocol is sent with spaces and capitals, and the reply must still say "tcp".
    auto [p2, r2] = co_await client->registered(registerMessage("", "", " TCP "));
    EXPECT_TRUE(std::regex_match(r2.ClientID, uuid)) << r2.ClientID;
    EXPECT_EQ(r2.Protocol, "tcp");
    // The first connection is still held here, so both tunnels exist at once and must share
    // neither key nor port.
    EXPECT_NE(r2.Key, r1.Key);
    EXPECT_NE(r2.RemotePort, r1.RemotePort);
  });
  EXPECT_EQ(seenOfType("register").size(), 2u);
}

// A server without a token accepts whatever the client sends. With one, the match is exact: a
// trailing space or other letter case is refused.
TEST_F(DevServerTest, TokenChecks) {
  struct Case {
    std::string serverToken;
    std::string clientToken;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "anything", true},
      {"s3cret", "s3cret", true},
      {"s3cret", "", false},
      {"s3cret", "wrong!", false},
      {"s3cret", "s3cret ", false},
      {"s3cret", "S3CRET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("server '" + c.serverToken + "', client '" + c.clientToken + "'");
    devserver::Options o;
    o.token = c.serverToken;
    start(o);
    run([&]() -> asio::awaitable<void> {
      auto p = co_await client->dial();
      EXPECT_TRUE(p);
      if (!p) co_return;
      co_await p->send(registerMessage(c.clientToken));
      auto reply = co_await p->next();
      EXPECT_TRUE(reply);
      if (!reply) co_return;
      if (c.accepted) {
        EXPECT_EQ(reply->Type, "registered");
      } else {
        // The whole message is compared, so a refusal that also carried a key or a port would
        // fail.
        tunnel::Message want;
        want.Type = "error";
        want.Error = "invalid token";
        EXPECT_EQ(*reply, want);
        co_await expectClosed(*p->conn, "refused control connection");
      }
    });
    // Each case starts a server with its own token, so the previous one is stopped first.
    server->stop();
  }
}

TEST_F(DevServerTest, PublicConnectionIsAnnouncedMatchedAndSpliced) {
  // How the hello line and the first stream bytes reach the server depends
  // on the client's writes; the public peer must see the stream bytes only.
  struct Case {
    const char* name;
    bool lineFeedWithHello;  // false: the hello's line feed comes with the next write
    std::string withHello;   // stream bytes in the same write as the hello
    std::string later;       // stream bytes in a later write
  };
  const std::vector<Case> cases = {
      {"bytes together with the hello", true, "early bytes", ""},
      {"bytes after the hello", true, "", "later bytes"},
      {"line feed arrives with the bytes", false, "", "later bytes"},
      {"a line feed that is stream data", true, "\n", "\n"},
  };
  start();
  run([&]() -> asio::awaitable<void> {
    // One registration serves all cases, which also shows that a tunnel carries one public
    // connection after another.
    auto [ctl, reg] = co_await client->registered();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto pub = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
      EXPECT_TRUE(pub);
      if (!pub) co_return;
      auto announce = co_await ctl.next();
      EXPECT_TRUE(announce);
      if (!announce) co_return;
      EXPECT_EQ(announce->Type, "proxy");
      // 32 lower-case hex digits, the length of 16 bytes.
      EXPECT_TRUE(std::regex_match(announce->ID, std::regex("^[0-9a-f]{32}$"))) << announce->ID;

      // The public peer may speak first; its bytes wait in the socket.
      co_await pub->writeAll(asio::buffer(std::string("hello from public")));

      auto data = co_await client->dial();
      EXPECT_TRUE(data);
      if (!data) co_return;
      std::string hello = tunnel::EncodeMessage(proxyHello(reg.Key, reg.ClientID, announce->ID));
      std::string later = c.later;
      if (!c.lineFeedWithHello) {
        // The encoded message ends in a line feed. Here it is taken off and put in front of the
        // later bytes, so "\nlater bytes" is sent and the public peer must see "later bytes".
        hello.pop_back();
        later.insert(0, "\n");
      }
      co_await data->sendRaw(hello + c.withHello);
      // Read before the later bytes are sent, so the server must have matched the connection by
      // now, even where the hello's line feed is still to come.
      co_await expectBytes(*data->conn, "hello from public", "data");
      if (!later.empty()) {
        co_await data->sendRaw(later);
      }
      // At most one line feed belongs to the hello. In the last case the server gets the hello
      // with its own line feed, then "\n" and "\n", and the public peer must receive both of
      // those.
      co_await expectBytes(*pub, c.withHello + c.later, "pub");

      // A large transfer both ways at once, so neither direction waits on the other.
      std::string big(1 << 20, '\0');
      // The bytes run 7, 138, 13 and so on; 131 is odd, so the pattern repeats only after 256
      // positions, and lost or shifted bytes show up in the comparison.
      for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
      std::string up, down;
      // Both writes and both reads run together. With a megabyte each way, a write finished before
      // its read began could stall once the socket buffers were full.
      co_await (
          [&]() -> asio::awaitable<void> { co_await pub->writeAll(asio::buffer(big)); }() &&
          [&]() -> asio::awaitable<void> { co_await data->conn->writeAll(asio::buffer(big)); }() &&
          [&]() -> asio::awaitable<void> { up = co_await readBytes(*data->conn, big.size(), 5s); }() &&
          [&]() -> asio::awaitable<void> { down = co_await readBytes(*pub, big.size(), 5s); }());
      // Compared as a bool so that a failure prints the length and not a megabyte of text.
      EXPECT_TRUE(up == big) << "public to data: " << up.size() << " bytes";
      EXPECT_TRUE(down == big) << "data to public: " << down.size() << " bytes";
      EXPECT_EQ(server->pendingCount(), 0u);

      // Either side ending ends the pair.
      pub->close();
      co_await expectClosed(*data->conn, "data connection after the public peer left");
    }
  });
}

TEST_F(DevServerTest, MismatchedDataConnectionsAreRefusedAndTheRightOneStillMatches) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    // A second live tunnel provides a key and client id that are valid, but not for the announced
    // connection.
    auto [other, otherReg] = co_await client->registered(registerMessage("", "other-client"));
    auto pub = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    auto announce = co_await ctl.next();
    EXPECT_TRUE(pub && announce);
    if (!pub || !announce) co_return;

    struct Case {
      const char* name;
      tunnel::Message hello;
    };
    std::string flippedKey = reg.Key;
    // Always changes the last digit: a '0' becomes '1' and anything else becomes '0'.
    flippedKey.back() = flippedKey.back() == '0' ? '1' : '0';
    // Each hello keeps the rest correct where it can, so a refusal points to the one part that
    // differs: key, client id, both as a pair, or announced id.
    const std::vector<Case> cases = {
        {"wrong key", proxyHello(flippedKey, reg.ClientID, announce->ID)},
        {"no key", proxyHello("", reg.ClientID, announce->ID)},
        {"wrong client id", proxyHello(reg.Key, "someone-else", announce->ID)},
        {"another tunnel's key and id", proxyHello(otherReg.Key, otherReg.ClientID, announce->ID)},
        {"unknown id", proxyHello(reg.Key, reg.ClientID, "0123456789abcdef0123456789abcdef")},
        {"id in other case", proxyHello(reg.Key, reg.ClientID, [&] {
           std::string s = announce->ID;
           for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
           return s;
         }())},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto data = co_await client->dial();
      EXPECT_TRUE(data);
      if (!data) continue;
      co_await data->send(c.hello);
      co_await expectClosed(*data->conn, "mismatched data connection");
    }
    // None of them used up the waiting public connection.
    EXPECT_EQ(server->pendingCount(), 1u);
    auto data = co_await client->dial();
    co_await data->send(proxyHello(reg.Key, reg.ClientID, announce->ID));
    co_await data->sendRaw("ping?");
    co_await expectBytes(*pub, "ping?", "pub");
    // Claimed once: a second data connection for the same id is refused.
    auto again = co_await client->dial();
    co_await again->send(proxyHello(reg.Key, reg.ClientID, announce->ID));
    co_await expectClosed(*again->conn, "second claim of one id");
  });
}

TEST_F(DevServerTest, UnclaimedPublicConnectionClosesAfterTheLimit) {
  devserver::Options o;
  o.dataTimeout = 50ms;
  start(o);
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    auto pub = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    EXPECT_TRUE(pub);
    if (!pub) co_return;
    auto announce = co_await ctl.next();
    EXPECT_TRUE(announce);
    // Taken after the announcement has arrived, when part of the 50 ms may already have passed;
    // the lower bound below is therefore 30 ms.
    const auto start = async::Clock::now();
    co_await expectClosed(*pub, "unclaimed public connection");
    EXPECT_GE(async::Clock::now() - start, 30ms);
    EXPECT_EQ(server->pendingCount(), 0u);
    // A data connection that comes too late finds nothing.
    auto late = co_await client->dial();
    co_await late->send(proxyHello(reg.Key, reg.ClientID, announce->ID));
    co_await expectClosed(*late->conn, "late data connection");
  });
}

TEST_F(DevServerTest, ProxyErrorClosesOnlyThatTunnelsPublicConnection) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    auto [other, otherReg] = co_await client->registered();
    auto pub = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    auto announce = co_await ctl.next();
    EXPECT_TRUE(pub && announce);
    if (!pub || !announce) co_return;

    tunnel::Message err;
    err.Type = "proxy_error";
    err.ID = announce->ID;
    err.Error = "dial tcp 127.0.0.1:1: connection refused";
    // Another tunnel cannot close it by naming its id.
    co_await other.send(err);
    // Waits until the server has seen the report; otherwise the check that the connection is still
    // open could run before there was anything to react to.
    const bool reported = co_await eventually([&] { return seenOfType("proxy_error").size() == 1; });
    EXPECT_TRUE(reported);
    // A timeout is the wanted result: no end of the connection was seen within 50 ms.
    const auto stillOpen = co_await endOf(*pub, 50ms);
    EXPECT_EQ(stillOpen, asio::error::timed_out);

    co_await ctl.send(err);
    co_await expectClosed(*pub, "public connection after proxy_error");
    auto reports = seenOfType("proxy_error");
    // The report from the wrong tunnel is recorded as well, although it closes nothing.
    EXPECT_EQ(reports.size(), 2u);
    if (!reports.empty()) {
      EXPECT_EQ(reports.back(), err);
    }
  });
}

TEST_F(DevServerTest, AFailingRandomSourceRefusesOnlyWhatNeededIt) {
  // Keys and connection ids must not be guessable, so without random bytes
  // there is no tunnel and no announcement; but only that registration and
  // that public connection are refused, and the server goes on.
  std::atomic<bool> failing{false};
  devserver::Options o;
  // The flag is read at each call, so the test can make the source fail and recover while the
  // server runs.
  o.random = [&failing](std::span<unsigned char> out) {
    return failing ? async::Error("random source failed") : devserver::systemRandom(out);
  };
  start(o);
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    const auto port = static_cast<std::uint16_t>(reg.RemotePort);
    // Set only after the first registration, which itself needs random bytes for its key.
    failing = true;

    auto refused = co_await client->dial();
    EXPECT_TRUE(refused);
    if (!refused) co_return;
    // The client brings its own id, so the key is what the missing random bytes hold up.
    co_await refused->send(registerMessage("", "client-with-its-own-id"));
    auto reply = co_await refused->next();
    EXPECT_TRUE(reply) << reply.error().text();
    if (reply) {
      tunnel::Message want;
      want.Type = "error";
      want.Error = "random source failed";
      EXPECT_EQ(*reply, want);
    }
    co_await expectClosed(*refused->conn, "refused registration");

    // The TCP connection itself succeeds; without an id there is nothing to announce, so the
    // server closes it.
    auto unnamed = co_await client->connectPublic(port);
    EXPECT_TRUE(unnamed);
    if (unnamed) {
      co_await expectClosed(*unnamed, "public connection without an id");
    }

    failing = false;
    // Uses the same port and control connection as before the failure, so both must have survived
    // it.
    auto pub = co_await client->connectPublic(port);
    auto announce = co_await ctl.next();
    EXPECT_TRUE(announce) << announce.error().text();
    if (announce) {
      EXPECT_EQ(announce->Type, "proxy");
    }
    auto [again, againReg] = co_await client->registered();
    EXPECT_FALSE(againReg.Key.empty());
  });
}

TEST_F(DevServerTest, PingsAndPongs) {
  devserver::Options o;
  o.pingInterval = 20ms;
  start(o);
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    tunnel::Message ping;
    ping.Type = "ping";
    co_await ctl.send(ping);
    // Server pings and the pong may come in either order.
    bool gotPong = false, gotPing = false;
    // Server pings arrive on their own timer, so up to ten messages are read until one of each
    // kind has come.
    for (int i = 0; i < 10 && !(gotPong && gotPing); ++i) {
      auto m = co_await ctl.next();
      EXPECT_TRUE(m);
      if (!m) co_return;
      // A message with only the type filled in; equality means that every other compared field has
      // its default.
      tunnel::Message only;
      only.Type = m->Type;
      EXPECT_EQ(*m, only) << "carries more than its type";
      gotPong |= m->Type == "pong";
      gotPing |= m->Type == "ping";
    }
    EXPECT_TRUE(gotPong);
    EXPECT_TRUE(gotPing);
    // The client's pong is taken without complaint: the session goes on.
    tunnel::Message pong;
    pong.Type = "pong";
    co_await ctl.send(pong);
    co_await ctl.send(ping);
    // The loop above ended with the single pong already taken, so a pong seen now answers the
    // second ping. Server pings in between are skipped.
    bool stillAnswered = false;
    for (int i = 0; i < 10 && !stillAnswered; ++i) {
      auto m = co_await ctl.next();
      if (!m) break;
      stillAnswered = m->Type == "pong";
    }
    EXPECT_TRUE(stillAnswered);
  });
}

TEST_F(DevServerTest, FirstMessageDecidesTheConnection) {
  devserver::Options o;
  // Short enough that the one-second waits below leave ample room. The silent cases have nothing
  // else that would end them.
  o.helloTimeout = 100ms;
  start(o);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The type is matched by exact case, and a line that is not JSON is refused like an unknown
  // type.
  const std::vector<Case> cases = {
      {"unknown type", "{\"type\":\"hello\"}\n"},
      {"type in other case", "{\"type\":\"Register\"}\n"},
      {"not JSON", "GET / HTTP/1.1\r\n\r\n"},
      {"silent", ""},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto p = co_await client->dial();
      EXPECT_TRUE(p);
      if (!p) continue;
      if (!c.bytes.empty()) {
        co_await p->sendRaw(c.bytes);
      }
      co_await expectClosed(*p->conn, "connection with a bad first message", 1s);
    }
    // A TCP peer that never starts the handshake is dropped too.
    auto raw = co_await client->connectPublic(info.port);
    EXPECT_TRUE(raw);
    if (raw) {
      co_await expectClosed(*raw, "silent TCP peer", 1s);
    }
  });
  // None of these connections may have counted as a registration.
  EXPECT_TRUE(seenOfType("register").empty());
}

TEST_F(DevServerTest, ControlEndClosesListenerButNotRunningPairs) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    const auto port = static_cast<std::uint16_t>(reg.RemotePort);
    auto pub = co_await client->connectPublic(port);
    auto announce = co_await ctl.next();
    EXPECT_TRUE(pub && announce);
    if (!pub || !announce) co_return;
    auto data = co_await client->dial();
    co_await data->send(proxyHello(reg.Key, reg.ClientID, announce->ID));

    ctl.conn->close();
    // The server notices the closed control connection in its own time, so the port is probed
    // repeatedly. A refused connection shows that nothing listens there; a successful one means
    // try again.
    const bool listenerClosed = co_await eventually([&] {
      asio::io_context probe;
      tcp::socket s(probe);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
      return ec == asio::error::connection_refused;
    });
    EXPECT_TRUE(listenerClosed);
    // The joined pair must go on without the control connection that announced it.
    co_await data->sendRaw("still here");
    co_await expectBytes(*pub, "still here", "pub");
  });
}

TEST_F(DevServerTest, StopClosesEverything) {
  // An idle server whose tasks all end before stop() starts waiting for them
  // must not wait for tasks that are already gone.
  for (int i = 0; i < 5; ++i) {
    start();
    const auto before = async::Clock::now();
    server->stop();
    EXPECT_LT(async::Clock::now() - before, 2s);
  }
  start();
  // Kept outside the coroutine, whose locals are destroyed at its end. The test's side thus stays
  // open, and the closes seen after stop() come from the server.
  std::shared_ptr<async::TcpConn> waiting, spliced;
  std::optional<ScriptedClientConn> ctlPeer, dataPeer;
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    spliced = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    auto a1 = co_await ctl.next();
    // This second public connection is announced but never claimed, so stop() also meets one that
    // is still pending.
    waiting = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    auto a2 = co_await ctl.next();
    EXPECT_TRUE(spliced && waiting && a1 && a2);
    if (!a1) co_return;
    dataPeer = co_await client->dial();
    co_await dataPeer->send(proxyHello(reg.Key, reg.ClientID, a1->ID));
    // The byte reaching the public peer proves that the pair is joined before the server is
    // stopped.
    co_await dataPeer->sendRaw("x");
    co_await expectBytes(*spliced, "x", "spliced");
    // Moved out last, since the control connection would otherwise end with the coroutine.
    ctlPeer = std::move(ctl);
  });
  ASSERT_TRUE(ctlPeer && dataPeer && waiting && spliced);
  const auto before = async::Clock::now();
  server->stop();
  EXPECT_LT(async::Clock::now() - before, 2s);
  EXPECT_EQ(server->connectionCount(), 0u);
  EXPECT_EQ(server->pendingCount(), 0u);
  run([&]() -> asio::awaitable<void> {
    // The casts to the common base let one loop check connections held through different pointer
    // types.
    for (async::StreamConn* c : {static_cast<async::StreamConn*>(ctlPeer->conn.get()),
                                 static_cast<async::StreamConn*>(dataPeer->conn.get()),
                                 static_cast<async::StreamConn*>(waiting.get()),
                                 static_cast<async::StreamConn*>(spliced.get())}) {
      co_await expectClosed(*c, "connection after stop");
    }
    // The server's own port must be closed too, so a new connection fails.
    auto late = co_await client->connectPublic(info.port);
    EXPECT_FALSE(late);
  });
}

TEST_F(DevServerTest, ForwardsToALocalServiceThroughAScriptedClient) {
  // The path a real client builds: public peer -> server -> data connection
  // -> local service and back, with the shared local echo service.
  testsupport::LocalTcpService echo(testsupport::LocalTcpService::Mode::echo);
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered();
    auto pub = co_await client->connectPublic(static_cast<std::uint16_t>(reg.RemotePort));
    auto announce = co_await ctl.next();
    EXPECT_TRUE(pub && announce);
    if (!pub || !announce) co_return;
    auto data = co_await client->dial();
    co_await data->send(proxyHello(reg.Key, reg.ClientID, announce->ID));
    // The test opens the local connection itself, as a client does once its data connection is up.
    tcp::socket ls(ioc);
    co_await ls.async_connect({asio::ip::make_address("127.0.0.1"), echo.port()}, asio::use_awaitable);
    auto local = async::TcpConn::create(std::move(ls));
    // The scripted client's own two copy directions.
    auto pump = [](async::StreamConnPtr dst, async::StreamConnPtr src) -> asio::awaitable<void> {
      char buf[8192];
      for (;;) {
        auto r = co_await src->readSome(asio::buffer(buf));
        // Bytes are passed on before the error is looked at, because a read may bring the last
        // bytes and the end together.
        if (r.bytes) {
          co_await dst->writeAll(asio::buffer(buf, r.bytes));
        }
        if (r.ec) break;
      }
      // Closing both ends makes the pump for the other direction stop as well.
      src->close();
      dst->close();
    };
    asio::co_spawn(ioc, pump(local, data->conn), asio::detached);
    asio::co_spawn(ioc, pump(data->conn, local), asio::detached);
    co_await pub->writeAll(asio::buffer(std::string("round trip")));
    co_await expectBytes(*pub, "round trip", "pub");
    pub->close();
    // The close has to travel from the public peer through the server and the data connection to
    // the pumps, so the count is polled.
    const bool localClosed = co_await eventually([&] { return echo.openConnections() == 0; });
    EXPECT_TRUE(localClosed);
  });
  // "round trip" is 10 bytes; a larger count would mean that part of the hello had leaked into the
  // stream.
  EXPECT_EQ(echo.bytesReceived(), 10u);
}

}  // namespace
