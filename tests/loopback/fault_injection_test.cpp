// Faults injected into a serving client: the control connection broken in
// every way a peer or the network can break it, data connections that fail,
// a flood of work for a dead local service, and a server restarted under
// load. In each case the client reconnects or keeps serving, a forwarded
// connection that stays up through the fault loses no byte, and the process
// holds no more descriptors afterwards than before.
#include "client_rig.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "local_tcp_service.hpp"
#include "open_descriptors.hpp"
#include "scripted_server.hpp"
#include "scripted_session_test.hpp"
#include "supervised_dev_server_test.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
// sized delete for a mismatched pair once a lambda coroutine is inlined into
// a test body; both halves are Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::LocalTcpService;
using testsupport::ScriptedConn;
using ConnPtr = std::shared_ptr<ScriptedConn>;

// Byte `i` of a survivor's stream, not periodic in any block size the path
// uses.
std::string faultPattern(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((from + i) * 131 + ((from + i) >> 11)) & 0xff);
  return s;
}

tunnel::Message proxyAnnouncement(std::string id) {
  tunnel::Message m;
  m.Type = "proxy";
  m.ID = std::move(id);
  return m;
}

// A client under its supervisor, registered with a scripted server, with
// one forwarded connection (the survivor) to a local echo service that is
// meant to outlive every fault of the control connection.
class FaultSession : public testsupport::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    rig.c.cfg.protocol = "tcp";
    rig.c.cfg.localAddr = echo.address();
    rig.c.cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 5ms; };
    registered = testsupport::registeredReply(40000);
    registered.ClientID = "srv-1";
    // The supervisor, not one session: every fault here ends in a reconnect.
    session = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    rig.run(s, [this]() -> asio::awaitable<void> {
      control = co_await server->registerClient(registered);
      if (!control) co_return;
      co_await control->send(proxyAnnouncement("survivor"));
      auto accepted = co_await server->accept();
      if (!accepted) co_return ADD_FAILURE() << accepted.error().text();
      survivor = *accepted;
      auto hello = co_await survivor->readLine();
      EXPECT_TRUE(hello) << hello.error().text();
      co_await exchangeOnSurvivor();
    }());
    ASSERT_TRUE(control && survivor) << "no session to inject faults into";
  }

  void TearDown() override {
    rig.c.exitFlag.store(1);
    if (control) control->close();
    if (session.valid()) {
      ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
      session.get();
    }
    if (survivor) survivor->close();
    EXPECT_TRUE(rig.drain());
  }

  // Sends the next 64 KiB of the survivor's stream and checks that exactly
  // those bytes come back from the echo service.
  asio::awaitable<void> exchangeOnSurvivor() {
    const std::string out = faultPattern(carried, 64 * 1024);
    co_await survivor->sendRaw(out);
    auto back = co_await survivor->readBytes(out.size());
    EXPECT_TRUE(back && *back == out) << "the survivor lost or changed bytes after " << carried;
    if (back && *back == out) carried += out.size();
  }

  // The session serves: a ping is answered.
  asio::awaitable<void> expectServing() {
    co_await control->sendRaw("{\"type\":\"ping\"}\n");
    auto pong = co_await control->readLine();
    EXPECT_EQ(pong ? *pong : pong.error().text(), "{\"type\":\"pong\"}");
  }

  std::size_t count(const std::string& line) {
    const auto l = rig.lines();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }

  LocalTcpService echo{LocalTcpService::Mode::echo};
  ConnPtr control;
  ConnPtr survivor;
  std::size_t carried = 0;
};

// ---------------------------------------------------------------------------
// Control connection faults: the client reconnects and the survivor goes on.

enum class faultAt {
  serving,   // sent on a registered session
  replying,  // sent as the answer to the next "register"
};

struct controlFault {
  std::string name;
  faultAt at;
  std::function<std::string()> bytes;
  bool serverCloses;  // false: the client must give up on its own
};

void PrintTo(const controlFault& f, std::ostream* os) { *os << f.name; }

std::string wrongTypeFor(const std::string& key, const std::string& value) {
  return "{\"type\":\"ping\",\"" + key + "\":" + value + "}\n";
}

// One byte more than a control message may take.
std::string overBudgetMessage() {
  constexpr std::size_t kBudget = 20 * 1024 * 1024;
  const std::string head = "{\"type\":\"ping\",\"payload\":\"";
  const std::string tail = "\"}";
  return head + std::string(kBudget + 1 - head.size() - tail.size(), 'x') + tail + "\n";
}

std::vector<controlFault> controlFaults() {
  std::vector<controlFault> v = {
      {"CutInsideAMessage", faultAt::serving, [] { return std::string("{\"type\":\"proxy\",\"id\":\"p-"); }, true},
      {"CutBeforeTheReply", faultAt::replying, [] { return std::string(); }, true},
      {"CutInsideTheReply", faultAt::replying,
       [] { return std::string("{\"type\":\"registered\",\"key\":\"proxy-k"); }, true},
      {"ReplyWithWrongType", faultAt::replying,
       [] { return std::string("{\"type\":\"registered\",\"remote_port\":\"40000\"}\n"); }, true},
      {"MessageOverTheBudget", faultAt::serving, overBudgetMessage, false},
      {"NotJSON", faultAt::serving, [] { return std::string("\x16\x03\x01 garbage\n"); }, false},
      {"TypeNotText", faultAt::serving, [] { return std::string("{\"type\":7}\n"); }, false},
  };
  // Every field of the record with a value of another JSON type.
  const std::vector<std::string> texts = {"key",        "auth_token", "client_id", "target",     "id",
                                          "error",      "version",    "protocol",  "remote_addr", "payload",
                                          "subdomain",  "method",     "path",      "local_url",  "stream_key",
                                          "udp_secret", "base_domain", "public_host"};
  for (const auto& k : texts) {
    v.push_back({"TextField_" + k, faultAt::serving, [k] { return wrongTypeFor(k, "7"); }, false});
  }
  const std::vector<std::pair<std::string, std::string>> others = {
      {"remote_port", "\"40000\""}, {"status_code", "\"200\""},   {"headers", "[\"a\"]"},
      {"headers", "{\"a\":1}"},     {"header_values", "{\"a\":\"b\"}"}, {"header_values", "{\"a\":[1]}"},
      {"capabilities", "\"x\""},     {"capabilities", "[1]"},       {"body", "7"},
      {"body", "\"not base64!\""},
  };
  for (std::size_t i = 0; i < others.size(); ++i) {
    const std::string k = others[i].first, value = others[i].second;
    v.push_back({"Field_" + k + "_" + std::to_string(i), faultAt::serving, [k, value] { return wrongTypeFor(k, value); },
                 false});
  }
  return v;
}

class ControlFault : public FaultSession, public ::testing::WithParamInterface<controlFault> {};

TEST_P(ControlFault, ClientReconnectsAndTheSurvivorLosesNoByte) {
  const auto& f = GetParam();
  const auto before = testsupport::openDescriptors();
  rig.run(s, [&]() -> asio::awaitable<void> {
    ConnPtr faulty = control;
    if (f.at == faultAt::replying) {
      // A clean drop first, so the fault meets the next registration.
      control->close();
      faulty = co_await server->registerClient(std::nullopt);
      if (!faulty) co_return;
    }
    const std::string bytes = f.bytes();
    if (!bytes.empty()) co_await faulty->sendRaw(bytes);
    if (f.serverCloses) {
      faulty->close();
    } else {
      // The client ends the connection itself.
      co_await faulty->readToEnd();
      faulty->close();
    }
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await expectServing();
    co_await exchangeOnSurvivor();
  }(), 20s);

  if (f.at == faultAt::replying) {
    EXPECT_TRUE(rig.waitForPrefix("[client] kết nối control thất bại: ")) << "the failed registration was not logged";
  } else {
    const auto why = rig.waitForPrefix("[client] control lỗi: ");
    ASSERT_TRUE(why);
    // A broken message is not the peer's orderly end.
    EXPECT_NE(*why, "[client] control lỗi: EOF");
  }
  EXPECT_GE(count("[client] thử reconnect control..."), 1u);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 1);
  EXPECT_EQ(echo.openConnections(), 1);
  EXPECT_TRUE(testsupport::descriptorsBackTo(before));
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFault, ::testing::ValuesIn(controlFaults()),
                         [](const auto& info) { return info.param.name; });

// A message of exactly the budget is still a message: the session goes on.
TEST_F(FaultSession, MessageOfExactlyTheBudgetIsServed) {
  constexpr std::size_t kBudget = 20 * 1024 * 1024;
  const std::string head = "{\"type\":\"ping\",\"payload\":\"";
  const std::string tail = "\"}";
  const std::string message = head + std::string(kBudget - head.size() - tail.size(), 'x') + tail + "\n";
  rig.run(s, [&]() -> asio::awaitable<void> {
    co_await control->sendRaw(message);
    auto pong = co_await control->readLine();
    EXPECT_EQ(pong ? *pong : pong.error().text(), "{\"type\":\"pong\"}");
    co_await expectServing();
    co_await exchangeOnSurvivor();
  }(), 20s);
  EXPECT_EQ(count("[client] thử reconnect control..."), 0u);
}

// ---------------------------------------------------------------------------
// Work the client cannot do: it says so for each piece and keeps serving.

TEST_F(FaultSession, FloodOfProxyRequestsForADeadLocalService) {
  echo.stopListening();
  const auto before = testsupport::openDescriptors();
  constexpr int kFlood = 1000;
  rig.run(s, [&]() -> asio::awaitable<void> {
    std::string burst;
    for (int i = 0; i < kFlood; ++i) burst += "{\"type\":\"proxy\",\"id\":\"dead-" + std::to_string(i) + "\"}\n";
    co_await control->sendRaw(burst);
    std::set<std::string> reported;
    for (int i = 0; i < kFlood; ++i) {
      auto m = co_await control->readMessage();
      if (!m) co_return ADD_FAILURE() << "after " << i << " reports: " << m.error().text();
      EXPECT_EQ(m->Type, "proxy_error");
      reported.insert(m->ID);
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(kFlood));
    co_await expectServing();
    co_await exchangeOnSurvivor();
  }(), 60s);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 1);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  EXPECT_EQ(count("[client] thử reconnect control..."), 0u);
  EXPECT_TRUE(testsupport::descriptorsBackTo(before));
}

// Data connections the server refuses, or drops right after their hello:
// each local connection opened for them is closed again, the survivor and
// the session go on.
class DataConnectionFault : public FaultSession, public ::testing::WithParamInterface<bool> {};

TEST_P(DataConnectionFault, LocalSidesAreClosedAndTheSessionGoesOn) {
  const bool refused = GetParam();
  constexpr int kAttempts = 20;
  if (refused) server->stopListening();
  const auto before = testsupport::openDescriptors();
  rig.run(s, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAttempts; ++i) co_await control->send(proxyAnnouncement("cut-" + std::to_string(i)));
    if (refused) {
      for (int i = 0; i < kAttempts; ++i) {
        auto m = co_await control->readMessage();
        if (!m) co_return ADD_FAILURE() << m.error().text();
        EXPECT_EQ(m->Type, "proxy_error");
      }
    } else {
      for (int i = 0; i < kAttempts; ++i) {
        auto data = co_await server->accept();
        if (!data) co_return ADD_FAILURE() << data.error().text();
        auto hello = co_await (*data)->readLine();
        EXPECT_TRUE(hello) << hello.error().text();
        (*data)->reset();
      }
    }
    co_await expectServing();
    co_await exchangeOnSurvivor();
  }(), 20s);
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 1; }))
      << rig.c.stats.activeSessions.load();
  EXPECT_TRUE(ClientRig::eventually([&] { return echo.openConnections() == 1; })) << echo.openConnections();
  EXPECT_TRUE(testsupport::descriptorsBackTo(before));
}

INSTANTIATE_TEST_SUITE_P(Ways, DataConnectionFault, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refused" : "ResetAfterHello"; });

// ---------------------------------------------------------------------------
// The development server restarted while connections are carrying data.

class RestartUnderLoad : public testsupport::SupervisedDevServerTest<> {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.threads = 2;
    startBoth(o, "tcp", echo.address());
  }

  LocalTcpService echo{LocalTcpService::Mode::echo};
};

// Streams data through `port` until the connection breaks; true when every
// byte that came back was the one sent.
bool streamUntilCut(std::uint16_t port, std::atomic<std::uint64_t>& moved) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  std::size_t at = 0;
  bool intact = true;
  while (!ec) {
    const std::string out = faultPattern(at, 16 * 1024);
    asio::write(sock, asio::buffer(out), ec);
    std::string back(out.size(), '\0');
    if (!ec) asio::read(sock, asio::buffer(back), ec);
    if (ec) break;
    intact = intact && back == out;
    at += out.size();
    moved.fetch_add(out.size());
  }
  return intact;
}

// Sends `out` through `port` while reading as many bytes back; what came
// back by the end or by `within`, whichever is first.
std::string echoThrough(std::uint16_t port, const std::string& out, std::chrono::milliseconds within) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  std::string back(out.size(), '\0');
  std::size_t got = 0;
  sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(sock, asio::buffer(out), [](boost::system::error_code, std::size_t) {});
    asio::async_read(sock, asio::buffer(back), [&](boost::system::error_code, std::size_t n) { got = n; });
  });
  ioc.run_for(within);
  back.resize(got);
  return back;
}

TEST_F(RestartUnderLoad, ClientComesBackAndServesNewConnections) {
  const std::uint16_t first = rig.registeredPort(0);
  ASSERT_NE(first, 0) << "the client did not register";
  const auto before = testsupport::settledDescriptors();

  constexpr int kLoad = 6;
  std::atomic<std::uint64_t> moved{0};
  std::atomic<int> intact{0};
  std::vector<std::thread> load;
  for (int i = 0; i < kLoad; ++i) {
    load.emplace_back([&] {
      if (streamUntilCut(first, moved)) intact.fetch_add(1);
    });
  }
  const bool loaded = ClientRig::eventually([&] { return moved.load() >= 8u * 1024 * 1024; }, 20s);
  // The restart cuts every loaded connection, as all of them ran through
  // the old server; what arrived before the cut must be intact.
  const auto restarted = server->start();
  for (auto& t : load) t.join();
  ASSERT_TRUE(loaded) << moved.load();
  ASSERT_TRUE(restarted);
  EXPECT_EQ(intact.load(), kLoad);

  const std::uint16_t second = rig.registeredPort(1);
  ASSERT_NE(second, 0) << "the client did not register again";
  const std::string out = faultPattern(0, 1024 * 1024);
  const std::string back = echoThrough(second, out, 20s);
  EXPECT_TRUE(back == out) << back.size() << " of " << out.size() << " bytes came back";
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }))
      << rig.c.stats.activeSessions.load();
  EXPECT_TRUE(ClientRig::eventually([&] { return echo.openConnections() == 0; })) << echo.openConnections();
  EXPECT_TRUE(testsupport::descriptorsBackTo(before));
}

}  // namespace
