// The control session against a scripted server over real TLS on loopback:
// what a refused registration leaves behind, how the receive loop answers
// and dispatches, the heartbeat, and a tear-down that leaves no task behind.
#include "client_rig.hpp"
#include "control/control_session.hpp"
#include "core/is_eof.hpp"
#include "sanitized_build.hpp"
#include "scripted_server.hpp"
#include "tunnel/base64.hpp"
#include "tunnel/origin.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include <functional>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;
using ConnPtr = std::shared_ptr<ScriptedConn>;

void pointAt(velmora::config& c, const ScriptedServer& server) {
  c.serverAddr = server.address();
  c.certFingerprint = server.pin();
  c.protocol = "tcp";
  c.clientID = "client-box";
  c.localAddr = "localhost:3000";
  c.authToken = "token-1";
}

// connectControl with its session dropped: what a refused attempt returns.
asio::awaitable<async::Error> connectError(velmora::client& c) {
  auto connected = co_await velmora::connectControl(c);
  co_return connected ? async::Error{} : connected.error();
}

// connectControl as a plain value: the session, or null after reporting why.
asio::awaitable<velmora::controlSessionPtr> connectSession(velmora::client& c) {
  auto connected = co_await velmora::connectControl(c);
  if (!connected) {
    ADD_FAILURE() << connected.error().text();
    co_return nullptr;
  }
  co_return *connected;
}

struct refusalCase {
  std::string name;
  std::function<void(velmora::config&)> setup;
  std::function<void(tunnel::Message&)> reply;
  std::string wantErr;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const refusalCase& c, std::ostream* os) { *os << c.name; }

std::vector<refusalCase> refusalCases() {
  auto http = [](velmora::config& c) { c.protocol = "http"; };
  auto httpWithURL = [](velmora::config& c) {
    c.protocol = "http";
    c.requestedLocalURL = "http://localhost:3000";
  };
  auto streaming = [](tunnel::Message& m) {
    m.Capabilities = {"http-stream-v1"};
    m.StreamKey = std::string(32, 's');
  };
  return {
      {"ServerRefuses", [](velmora::config&) {},
       [](tunnel::Message& m) {
         m = {};
         m.Type = "error";
         m.Error = "invalid token";
       },
       "registration failed: invalid token"},
      {"ReplyWithoutType", [](velmora::config&) {}, [](tunnel::Message& m) { m = {}; }, "registration failed: "},
      {"InvalidLocalURL", http,
       [=](tunnel::Message& m) {
         streaming(m);
         m.LocalURL = "http://localhost:3000/app";
       },
       "server supplied an invalid canonical local_url: " +
           tunnel::ParseOrigin("http://localhost:3000/app").error().text()},
      {"LocalURLMismatch", httpWithURL,
       [=](tunnel::Message& m) {
         streaming(m);
         m.LocalURL = "http://localhost:3001";
       },
       "server local_url does not match --url"},
      {"NoStreamingWithURL", httpWithURL, [](tunnel::Message&) {},
       "server upgrade required for explicit --url and streaming"},
      {"StreamKey31Bytes", http,
       [=](tunnel::Message& m) {
         streaming(m);
         m.StreamKey = std::string(31, 's');
       },
       "server omitted the HTTP stream capability key"},
      {"PublicUDPWithoutSecret", [](velmora::config& c) { c.protocol = "udp"; },
       [](tunnel::Message& m) { m.Capabilities = {"public-udp-v1"}; },
       "public UDP requires a 32-byte registration secret"},
      {"PublicUDPWithoutUUID", [](velmora::config& c) { c.protocol = "udp"; },
       [](tunnel::Message& m) {
         m.Capabilities = {"public-udp-v1"};
         m.UDPSecret = tunnel::Base64Encode(std::vector<std::uint8_t>(32, 1));
       },
       "public UDP requires a registered UUID client ID"},
  };
}

class RegistrationRefused : public ::testing::TestWithParam<refusalCase> {};

// Every refused registration returns its exact text, closes the connection
// and leaves nothing of the attempt in the record.
TEST_P(RegistrationRefused, ReturnsTextAndCleansUp) {
  const auto& tc = GetParam();
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  tc.setup(rig.c.cfg);

  auto script = [&]() -> asio::awaitable<std::string> {
    tunnel::Message reply = testsupport::registeredReply();
    tc.reply(reply);
    ConnPtr conn = co_await server.registerClient(reply);
    if (!conn) co_return "no registration";
    // The client hangs up without another word.
    co_return co_await conn->readToEnd();
  };
  auto result = rig.run(s, [&]() -> asio::awaitable<std::tuple<async::Error, std::string>> {
    co_return co_await (asio::co_spawn(rig.control(), connectError(rig.c), asio::use_awaitable) && script());
  }());
  ASSERT_TRUE(result);
  auto& [err, rest] = *result;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), tc.wantErr);
  EXPECT_EQ(rest, "");
  // Nothing of the attempt is published: no session, no registration.
  EXPECT_EQ(rig.c.session.load(), nullptr);
  EXPECT_EQ(rig.c.reg.load(), nullptr);
  EXPECT_TRUE(rig.drain());
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationRefused, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// The register message as the server receives it, and the session's
// messages answered in order, each before the next is read.
TEST(ControlSession, RegistersAndServesMessages) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  rig.c.cfg.subdomain = "shop";

  auto clientDone = asio::co_spawn(rig.control(), testsupport::serveOneSession(rig.c), asio::use_future);
  rig.run(s, [&]() -> asio::awaitable<void> {
    auto reg = co_await server.registerClient(testsupport::registeredReply(40000));
    EXPECT_EQ(reg.line,
              "{\"type\":\"register\",\"key\":\"token-1\",\"client_id\":\"client-box\",\"target\":\"localhost:3000\","
              "\"version\":\"4.2.0\",\"protocol\":\"tcp\",\"subdomain\":\"shop\",\"capabilities\":[\"http-stream-v1\","
              "\"connector-wss-v1\",\"local-url-v1\"]}");
    if (!reg.conn) co_return;
    auto& sc = *reg.conn;

    co_await sc.sendRaw("{\"type\":\"ping\"}\n");
    auto pong = co_await sc.readLine();
    EXPECT_EQ(pong ? *pong : pong.error().text(), "{\"type\":\"pong\"}");

    // Unknown and differently cased types are skipped; the session goes on.
    co_await sc.sendRaw("{\"type\":\"PING\"}\n{\"type\":\"weird\",\"id\":\"1\"}\n");
    co_await sc.sendRaw("{\"type\":\"error\",\"error\":\"quota exceeded\"}\n{\"type\":\"ping\"}\n");
    pong = co_await sc.readLine();
    EXPECT_EQ(pong ? *pong : pong.error().text(), "{\"type\":\"pong\"}");
    sc.close();
  }());
  ASSERT_EQ(clientDone.wait_for(5s), std::future_status::ready);
  const async::Error lost = clientDone.get();
  EXPECT_EQ(lost.text(), "EOF");

  const auto lines = rig.linesExcept(testsupport::kPinLogLine);
  const std::vector<std::string> want = {
      "[client] đăng ký thành công, public port 40000",
      "[client] unsupported control message type \"PING\"",
      "[client] unsupported control message type \"weird\"",
      "[client] server báo lỗi: quota exceeded",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(rig.c.reg.load()->key, "proxy-key");
  EXPECT_EQ(rig.c.reg.load()->publicHost, "127.0.0.1:40000");
  EXPECT_TRUE(rig.drain());
}

// Pings go out on the heartbeat period and the pong's round trip reaches the
// dashboard queue; the tear-down stops the heartbeat.
TEST(ControlSession, HeartbeatMeasuresRoundTrip) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  rig.c.cfg.limits.heartbeat = 20ms;

  auto clientDone = asio::co_spawn(rig.control(), testsupport::serveOneSession(rig.c), asio::use_future);
  std::optional<std::chrono::nanoseconds> measured;
  rig.run(s, [&]() -> asio::awaitable<void> {
    ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
    if (!conn) co_return;
    auto& sc = *conn;
    for (int i = 0; i < 2; ++i) {
      auto ping = co_await sc.readLine();
      EXPECT_EQ(ping ? *ping : ping.error().text(), "{\"type\":\"ping\"}");
    }
    EXPECT_GT(rig.c.stats.pingSent.load(), 0);
    co_await sc.sendRaw("{\"type\":\"pong\"}\n");
    // The -1 of a fresh connection is replaced by the measurement.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && !measured; ++i) {
      auto session = rig.c.session.load();
      if (!session) break;
      if (auto v = session->pingCh.tryReceive(); v && *v >= 0ns) measured = *v;
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    sc.close();
  }());
  ASSERT_EQ(clientDone.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(clientDone.get().text(), "EOF");
  ASSERT_TRUE(measured);
  EXPECT_LT(*measured, 5s);
  EXPECT_TRUE(rig.drain());
}

// A tear-down started from outside while the loop waits: the loop ends with
// the end-of-stream error, the session tasks end and no task is left.
TEST(ControlSession, TearDownWhileServing) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  rig.c.cfg.limits.heartbeat = 10ms;

  std::shared_ptr<ScriptedConn> sc;
  velmora::controlSessionPtr session;
  rig.run(s, [&]() -> asio::awaitable<void> {
    auto connected = asio::co_spawn(rig.control(), connectSession(rig.c), asio::use_awaitable);
    auto script = [&]() -> asio::awaitable<void> {
      sc = co_await server.registerClient(testsupport::registeredReply());
    };
    session = co_await (std::move(connected) && script());
  }());
  ASSERT_TRUE(sc);
  ASSERT_TRUE(session);

  auto loop = asio::co_spawn(rig.control(), velmora::receiveLoop(rig.c, session), asio::use_future);
  rig.run(rig.control(), velmora::closeControl(rig.c, session));
  EXPECT_TRUE(session->done.closed());
  EXPECT_TRUE(session->trafficQuit.closed());
  EXPECT_EQ(session->controlWorkers.size(), 0);
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  const async::Error lost = loop.get();
  EXPECT_EQ(lost.text(), "EOF");
  EXPECT_TRUE(velmora::isEOF(lost));
  // The client still names the closed session until the next one.
  EXPECT_EQ(rig.c.session.load(), session);

  // A second call finds the session already torn down.
  rig.run(rig.control(), velmora::closeControl(rig.c, session));

  // Only heartbeats were sent after registration, and the connection ended.
  auto rest = rig.run(s, sc->readToEnd());
  ASSERT_TRUE(rest);
  for (std::size_t at = 0; at < rest->size();) {
    const auto nl = rest->find('\n', at);
    ASSERT_NE(nl, std::string::npos) << *rest;
    EXPECT_EQ(rest->substr(at, nl - at), "{\"type\":\"ping\"}");
    at = nl + 1;
  }
  EXPECT_TRUE(rig.drain());
}

// Broken input ends the loop with the decoder's error, not with "EOF", so the
// supervisor logs what went wrong.
TEST(ControlSession, MalformedMessageEndsLoopWithItsError) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);

  auto clientDone = asio::co_spawn(rig.control(), testsupport::serveOneSession(rig.c), asio::use_future);
  rig.run(s, [&]() -> asio::awaitable<void> {
    ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
    if (!conn) co_return;
    co_await conn->sendRaw("{\"type\":\"ping\",}\n");
    co_await conn->readToEnd();
  }());
  ASSERT_EQ(clientDone.wait_for(5s), std::future_status::ready);
  const async::Error lost = clientDone.get();
  EXPECT_TRUE(lost);
  EXPECT_FALSE(velmora::isEOF(lost)) << lost.text();
  EXPECT_TRUE(rig.drain());
}

// A server that takes "register" and then says nothing, or only part of its
// reply, fails the attempt at the registration deadline instead of holding
// the client for good; nothing of the attempt is left.
class RegistrationStalls : public ::testing::TestWithParam<const char*> {};

TEST_P(RegistrationStalls, FailsAtTheDeadline) {
  const std::string sent = GetParam();
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  rig.c.cfg.limits.registration = 300ms;

  const auto start = std::chrono::steady_clock::now();
  auto result = rig.run(s, [&]() -> asio::awaitable<std::tuple<async::Error, std::string>> {
    auto script = [&]() -> asio::awaitable<std::string> {
      ConnPtr conn = co_await server.registerClient(std::nullopt);
      if (!conn) co_return "no registration";
      co_await conn->sendRaw(sent);
      co_return co_await conn->readToEnd();
    };
    co_return co_await (asio::co_spawn(rig.control(), connectError(rig.c), asio::use_awaitable) && script());
  }());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  auto& [err, rest] = *result;
  EXPECT_TRUE(err);
  EXPECT_EQ(rest, "");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(rig.c.session.load(), nullptr);
  EXPECT_TRUE(rig.drain());
}

INSTANTIATE_TEST_SUITE_P(Replies, RegistrationStalls, ::testing::Values("", "{\"type\":\"regis"),
                         [](const auto& info) { return std::string(*info.param ? "PartialReply" : "Silent"); });

// A server that stops reading: the client's answers pile up until one
// misses its write deadline, and then the connection closes, which ends the
// session so the supervisor can dial again, rather than a session that
// goes on reading while every reply is lost.
TEST(ControlSession, ServerThatStopsReadingEndsTheSession) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server);
  rig.c.cfg.limits.controlWrite = 200ms;

  auto clientDone = asio::co_spawn(rig.control(), testsupport::serveOneSession(rig.c), asio::use_future);
  rig.run(s, [&]() -> asio::awaitable<void> {
    ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
    if (!conn) co_return;
    // Pings by the megabyte, never reading a pong back.
    std::string burst;
    for (int i = 0; i < 65536; ++i) burst += "{\"type\":\"ping\"}\n";
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) cut = static_cast<bool>(co_await conn->sendRaw(burst));
    EXPECT_TRUE(cut) << "the client read everything and never closed";
    conn->close();
  }(), 30s * testsupport::kSanitizedSlowdown);
  ASSERT_EQ(clientDone.wait_for(20s * testsupport::kSanitizedSlowdown), std::future_status::ready);
  clientDone.get();
  EXPECT_TRUE(rig.drain());
}

}  // namespace
