// The reconnect supervisor against a scripted server: what a reconnect sends,
// which failures count toward the limit of ten, the pauses it takes, and the
// stop request.
#include "client_rig.hpp"
#include "scripted_server.hpp"
#include "control/supervisor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// sized delete for a mismatched pair once a lambda coroutine is inlined into
// a test body; both halves are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::ScriptedServer;
using ConnPtr = std::shared_ptr<testsupport::ScriptedConn>;

void pointAt(velmora::config& c, const std::string& address, const std::string& pin) {
  c.serverAddr = address;
  c.certFingerprint = pin;
  c.protocol = "tcp";
  c.clientID = "client-box";
  c.localAddr = "localhost:3000";
}

// Records the pauses asked for and keeps them short.
struct pauseLog {
  std::mutex mu;
  std::vector<int> calls;

  // Makes the client's supervisor pause through this log.
  void attach(velmora::client& c) {
    c.cfg.limits.reconnectPause = [this](int n) -> std::chrono::nanoseconds {
      std::lock_guard g(mu);
      calls.push_back(n);
      return 2ms;
    };
  }
  std::vector<int> taken() {
    std::lock_guard g(mu);
    return calls;
  }
};

std::vector<int> upTo(int n) {
  std::vector<int> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Refuses one registration and waits for the client to hang up.
asio::awaitable<void> refuseOnce(ScriptedServer& server, std::string text) {
  tunnel::Message no;
  no.Type = "error";
  no.Error = std::move(text);
  ConnPtr conn = co_await server.registerClient(no);
  if (conn) co_await conn->readToEnd();
}

// After a session, the next "register" carries what the server handed out:
// its client ID, its subdomain and the origin's address.
TEST(Supervisor, ReconnectCarriesAssignedIdentity) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server.address(), server.pin());
  rig.c.cfg.protocol = "http";
  rig.c.cfg.subdomain = "wanted";
  pauseLog pauses;
  pauses.attach(rig.c);

  auto sup = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
  rig.run(s, [&]() -> asio::awaitable<void> {
    tunnel::Message ok = testsupport::registeredReply();
    ok.ClientID = "srv-7";
    ok.Subdomain = "assigned";
    ok.LocalURL = "http://127.0.0.1:3000";
    ok.Capabilities = {"http-stream-v1"};
    ok.StreamKey = std::string(32, 'k');
    auto first = co_await server.registerClient(ok);
    if (!first.conn) co_return;
    EXPECT_EQ(first.message.ClientID, "client-box");
    EXPECT_EQ(first.message.Subdomain, "wanted");
    first.conn->close();

    auto second = co_await server.registerClient(ok);
    if (!second.conn) co_return;
    EXPECT_EQ(second.message.ClientID, "srv-7");
    EXPECT_EQ(second.message.Subdomain, "assigned");
    EXPECT_EQ(second.message.Target, "127.0.0.1:3000");
    EXPECT_EQ(second.message.LocalURL, "");
    // A stop request is honoured after the tear-down, without a pause.
    rig.c.exitFlag.store(1);
    second.conn->close();
  }());
  ASSERT_EQ(sup.wait_for(5s), std::future_status::ready);
  const async::Error err = sup.get();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(pauses.taken(), std::vector<int>{1});

  const auto lines = rig.linesExcept(testsupport::kPinLogLine);
  // Only the first end is a loss: the second came after the stop request.
  EXPECT_EQ(countLines(lines, "[client] control lỗi: EOF"), 1u);
  EXPECT_EQ(countLines(lines, "[client] thử reconnect control..."), 1u);
  EXPECT_TRUE(rig.drain());
}

// Nine refusals, a session, then ten refusals: the session resets the count,
// the pauses back off by failure number, and the tenth refusal in a row ends
// the supervisor with its error wrapped and no tenth pause.
TEST(Supervisor, GivesUpAfterTenConsecutiveFailures) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server.address(), server.pin());
  pauseLog pauses;
  pauses.attach(rig.c);

  auto sup = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
  rig.run(
      s,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 9; ++i) co_await refuseOnce(server, "nope");
        ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
        if (!conn) co_return;
        conn->close();
        for (int i = 0; i < 10; ++i) co_await refuseOnce(server, "nope");
      }(),
      20s);
  ASSERT_EQ(sup.wait_for(5s), std::future_status::ready);
  const async::Error err = sup.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "connector stopped after 10 failed reconnect attempts: registration failed: nope");

  std::vector<int> want = upTo(9);
  want.push_back(1);
  for (int n : upTo(9)) want.push_back(n);
  EXPECT_EQ(pauses.taken(), want);
  const auto lines = rig.linesExcept(testsupport::kPinLogLine);
  EXPECT_EQ(countLines(lines, "[client] kết nối control thất bại: registration failed: nope"), 19u);
  EXPECT_EQ(countLines(lines, "[client] thử reconnect control..."), 1u);
  EXPECT_TRUE(rig.drain());
}

// A server that cannot be reached counts like a refusal.
TEST(Supervisor, UnreachableServerCountsAsFailure) {
  ClientRig rig;
  std::string address;
  {
    // A port that was just free: nothing listens there now.
    asio::io_context tmp;
    asio::ip::tcp::acceptor probe(tmp, {asio::ip::make_address("127.0.0.1"), 0});
    address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  pointAt(rig.c.cfg, address, std::string(64, '0'));
  pauseLog pauses;
  pauses.attach(rig.c);

  auto err = rig.run(rig.control(), velmora::supervise(rig.c));
  ASSERT_TRUE(err);
  ASSERT_TRUE(*err);
  const std::string prefix = "connector stopped after 10 failed reconnect attempts: ";
  ASSERT_EQ(err->text().rfind(prefix, 0), 0u) << err->text();
  const std::string cause = err->text().substr(prefix.size());
  EXPECT_NE(cause.find(address), std::string::npos) << cause;
  EXPECT_EQ(pauses.taken(), upTo(9));
  EXPECT_EQ(countLines(rig.lines(), "[client] kết nối control thất bại: " + cause), 10u);
  EXPECT_TRUE(rig.drain());
}

// The program's entry blocks its thread on the supervisor and returns when a
// stop was requested.
TEST(Supervisor, RunReturnsAfterStopRequest) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server.address(), server.pin());

  auto script = asio::co_spawn(
      s,
      [&]() -> asio::awaitable<void> {
        ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
        if (!conn) co_return;
        rig.c.exitFlag.store(1);
        conn->close();
      },
      asio::use_future);
  const async::Error err = velmora::run(rig.c);
  EXPECT_FALSE(err) << err.text();
  ASSERT_EQ(script.wait_for(5s), std::future_status::ready);
  script.get();
  EXPECT_TRUE(rig.drain());
}

// A server that registers the client and hangs up at once, again and again:
// each brief session grows the next pause as a failed attempt would, and a
// session that lasts starts the count again. The pauses are the recorded
// attempt numbers, each made that many times 30 ms long, so the gaps the
// server sees between registrations grow with them.
TEST(Supervisor, FlappingServerGetsGrowingPauses) {
  ClientRig rig;
  auto s = rig.peers();
  ScriptedServer server(s);
  pointAt(rig.c.cfg, server.address(), server.pin());
  rig.c.cfg.limits.briefSession = 1500ms;
  constexpr auto kStep = 30ms;
  std::mutex mu;
  std::vector<int> pauses;
  rig.c.cfg.limits.reconnectPause = [&](int n) -> std::chrono::nanoseconds {
    std::lock_guard g(mu);
    pauses.push_back(n);
    return n * kStep;
  };

  // Sessions in order: four brief, one that outlasts the brief bound, two
  // brief, then the last, which ends with a stop request.
  const std::vector<std::chrono::milliseconds> holds{0ms, 0ms, 0ms, 0ms, 2000ms, 0ms, 0ms};
  std::vector<std::chrono::steady_clock::time_point> ended, registered;
  auto sup = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
  rig.run(
      s,
      [&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i <= holds.size(); ++i) {
          ConnPtr conn = co_await server.registerClient(testsupport::registeredReply());
          if (!conn) co_return ADD_FAILURE() << "session " << i;
          registered.push_back(std::chrono::steady_clock::now());
          if (i == holds.size()) {
            // The client sees the stop request when this session ends and
            // leaves without another pause.
            rig.c.exitFlag.store(1);
            conn->close();
            co_await conn->readToEnd();
            break;
          }
          if (holds[i] > 0ms) {
            asio::steady_timer t(s, holds[i]);
            co_await t.async_wait(asio::use_awaitable);
          }
          conn->close();
          ended.push_back(std::chrono::steady_clock::now());
        }
      }(),
      30s);
  ASSERT_EQ(sup.wait_for(5s), std::future_status::ready);
  const async::Error err = sup.get();
  EXPECT_FALSE(err) << err.text();
  {
    std::lock_guard g(mu);
    EXPECT_EQ(pauses, (std::vector<int>{1, 2, 3, 4, 1, 1, 2}));
  }
  // Between a hang-up and the next registration lies at least the pause
  // asked for.
  ASSERT_EQ(registered.size(), holds.size() + 1);
  for (std::size_t i = 0; i + 1 < registered.size() && i < pauses.size(); ++i) {
    EXPECT_GE(registered[i + 1] - ended[i], pauses[i] * kStep) << "after session " << i;
  }
  EXPECT_EQ(rig.c.health.read().registrations, holds.size() + 1);
  EXPECT_TRUE(rig.drain());
}

}  // namespace
