// Faults injected into a serving client: the control connection broken in
// every way a peer or the network can break it. In each case the client
// reconnects, a forwarded connection that stays up through the fault loses
// no byte, and the process holds no more descriptors afterwards than before.
#include "client_rig.hpp"
#include "control/supervisor.hpp"
#include "core/server.hpp"
#include "local_tcp_service.hpp"
#include "open_descriptors.hpp"
#include "scripted_server.hpp"
#include "test_certs.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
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
using testsupport::descriptorsBackTo;
using testsupport::openDescriptors;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;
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
class FaultSession : public ::testing::Test {
 protected:
  void SetUp() override {
    s = rig.peers();
    server.emplace(s);
    rig.c.cfg.serverAddr = server->address();
    rig.c.cfg.certFingerprint = server->pin();
    rig.c.cfg.protocol = "tcp";
    rig.c.cfg.clientID = "client-box";
    rig.c.cfg.localAddr = echo.address();
    rig.c.cfg.limits.reconnectPause = [](int) -> std::chrono::nanoseconds { return 5ms; };
    supervisor = asio::co_spawn(rig.control(), velmora::supervise(rig.c), asio::use_future);
    rig.run(s, [this]() -> asio::awaitable<void> {
      control = co_await registerNext();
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
    if (supervisor.valid()) {
      ASSERT_EQ(supervisor.wait_for(10s), std::future_status::ready);
      supervisor.get();
    }
    if (survivor) survivor->close();
    EXPECT_TRUE(rig.drain());
  }

  // Accepts the next control connection and registers it.
  asio::awaitable<ConnPtr> registerNext() {
    auto conn = co_await server->accept();
    if (!conn) {
      ADD_FAILURE() << conn.error().text();
      co_return nullptr;
    }
    auto reg = co_await (*conn)->readMessage();
    if (!reg || reg->Type != "register") {
      ADD_FAILURE() << "expected a registration";
      co_return nullptr;
    }
    tunnel::Message ok = testsupport::registeredReply(40000);
    ok.ClientID = "srv-1";
    co_await (*conn)->send(ok);
    co_return *conn;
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

  ClientRig rig;
  LocalTcpService echo{LocalTcpService::Mode::echo};
  asio::any_io_executor s;
  std::optional<ScriptedServer> server;
  std::future<async::Error> supervisor;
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
  const std::size_t before = openDescriptors();
  rig.run(s, [&]() -> asio::awaitable<void> {
    ConnPtr faulty = control;
    if (f.at == faultAt::replying) {
      // A clean drop first, so the fault meets the next registration.
      control->close();
      auto next = co_await server->accept();
      if (!next) co_return ADD_FAILURE() << next.error().text();
      faulty = *next;
      auto reg = co_await faulty->readMessage();
      EXPECT_TRUE(reg && reg->Type == "register");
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
    control = co_await registerNext();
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
  EXPECT_TRUE(descriptorsBackTo(before));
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

}  // namespace
