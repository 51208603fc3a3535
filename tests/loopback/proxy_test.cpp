// TCP forwarding over loopback: a scripted server announces public
// connections on a real control session and takes the TLS data connections;
// a plain TCP listener stands for the local service.
#include "client_rig.hpp"
#include "async/tuple_token.hpp"
#include "scripted_server.hpp"
#include "scripted_session_test.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <ostream>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

using async::kTok;

// The local service: accepts on 127.0.0.1:0 on the script's strand.
class localService {
 public:
  explicit localService(asio::any_io_executor ex) : acc_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

  asio::awaitable<std::optional<tcp::socket>> accept(std::chrono::milliseconds timeout = 5s) {
    asio::steady_timer t(acc_.get_executor(), timeout);
    auto r = co_await (acc_.async_accept(kTok) || t.async_wait(kTok));
    if (r.index() != 0) co_return std::nullopt;
    auto [ec, sock] = std::move(std::get<0>(r));
    if (ec) co_return std::nullopt;
    co_return std::move(sock);
  }

 private:
  tcp::acceptor acc_;
};

// A free port with nothing listening on it.
std::string deadAddress() {
  asio::io_context tmp;
  tcp::acceptor probe(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
}

tunnel::Message proxyRequest(std::string id) {
  tunnel::Message m;
  m.Type = "proxy";
  m.ID = std::move(id);
  return m;
}

// A client registered with the scripted server, serving in the background
// until the script closes the control connection.
class ProxyTest : public testsupport::ScriptedSessionTest {
 protected:
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    rig.c.cfg.protocol = "tcp";
    // Under the server-assigned ID "srv-1".
    registered = testsupport::registeredReply(40000);
    registered.ClientID = "srv-1";
  }

  void startSession(const std::string& localAddr) {
    rig.c.cfg.localAddr = localAddr;
    ScriptedSessionTest::startSession();
  }
};

TEST_F(ProxyTest, LocalServiceDownIsReported) {
  const std::string local = deadAddress();
  startSession(local);
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(proxyRequest("p-1"));
    auto report = co_await control->readMessage();
    if (!report) co_return ADD_FAILURE() << report.error().text();
    EXPECT_EQ(report->Type, "proxy_error");
    EXPECT_EQ(report->ID, "p-1");
    EXPECT_NE(report->Error.find(local), std::string::npos) << report->Error;
    EXPECT_TRUE(rig.logged("[client] không kết nối được backend " + local + ": " + report->Error));
  }());
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 0u);
  endSession(control);
}

TEST_F(ProxyTest, ServerDataPortUnreachableIsReported) {
  localService local(s);
  startSession(local.address());
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    server->stopListening();
    co_await control->send(proxyRequest("p-2"));
    auto backend = co_await local.accept();
    if (!backend) co_return ADD_FAILURE() << "no local connection";
    auto report = co_await control->readMessage();
    if (!report) co_return ADD_FAILURE() << report.error().text();
    EXPECT_EQ(report->Type, "proxy_error");
    EXPECT_EQ(report->ID, "p-2");
    EXPECT_TRUE(rig.logged("[client] không connect server cho proxy: " + report->Error));
    // The local connection that was opened for it is closed again.
    char byte;
    auto [ec, n] = co_await asio::async_read(*backend, asio::buffer(&byte, 1), kTok);
    EXPECT_EQ(ec, asio::error::eof);
  }());
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  endSession(control);
}

class ProxySplice : public ProxyTest, public ::testing::WithParamInterface<bool> {};

// Bytes go both ways and are counted by direction; when either side ends,
// the other is closed too, and the pair stops counting as active.
TEST_P(ProxySplice, CarriesCountsAndEndsWithEitherSide) {
  const bool publicSideCloses = GetParam();
  localService local(s);
  startSession(local.address());
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    // Blanks around the identifier are the server's business: it comes back as sent.
    co_await control->send(proxyRequest("  p 3\t"));
    auto backend = co_await local.accept();
    if (!backend) co_return ADD_FAILURE() << "no local connection";
    auto accepted = co_await server->accept();
    if (!accepted) co_return ADD_FAILURE() << accepted.error().text();
    auto data = *accepted;
    auto hello = co_await data->readLine();
    EXPECT_EQ(hello ? *hello : hello.error().text(),
              "{\"type\":\"proxy\",\"key\":\"proxy-key\",\"client_id\":\"srv-1\",\"id\":\"  p 3\\t\"}");

    const std::string down(300, 'd');
    co_await data->sendRaw(down);
    std::string got(down.size(), '\0');
    auto [rec, rn] = co_await asio::async_read(*backend, asio::buffer(got), kTok);
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, down);

    const std::string up(100000, 'u');
    auto [wec, wn] = co_await asio::async_write(*backend, asio::buffer(up), kTok);
    EXPECT_FALSE(wec);
    auto carried = co_await data->readBytes(up.size());
    EXPECT_TRUE(carried && *carried == up);

    EXPECT_EQ(rig.c.stats.bytesUp.load(), up.size());
    EXPECT_EQ(rig.c.stats.bytesDown.load(), down.size());
    EXPECT_EQ(rig.c.stats.activeSessions.load(), 1);
    EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);

    if (publicSideCloses) {
      data->close();
      char byte;
      auto [ec, n] = co_await asio::async_read(*backend, asio::buffer(&byte, 1), kTok);
      EXPECT_EQ(ec, asio::error::eof);
    } else {
      backend->shutdown(tcp::socket::shutdown_send);
      const std::string rest = co_await data->readToEnd();
      EXPECT_EQ(rest, "");
    }
  }());
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  endSession(control);
}

INSTANTIATE_TEST_SUITE_P(Sides, ProxySplice, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PublicSideCloses" : "LocalSideCloses"; });

class ProxyStop : public ProxyTest, public ::testing::WithParamInterface<bool> {};

// Stopping the client's tasks ends a pair whether it was already copying or
// still opening its data connection: both sockets are closed, the pair no
// longer counts as active, and no task of it is left running.
TEST_P(ProxyStop, ClosesBothSidesAndLeavesNoTask) {
  const bool whileCopying = GetParam();
  localService local(s);
  startSession(local.address());
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(proxyRequest("p-4"));
    auto backend = co_await local.accept();
    if (!backend) co_return ADD_FAILURE() << "no local connection";
    if (!whileCopying) rig.c.tasks.stop();
    auto accepted = co_await server->accept();
    if (!accepted) co_return ADD_FAILURE() << accepted.error().text();
    auto data = *accepted;
    auto hello = co_await data->readLine();
    EXPECT_TRUE(hello) << hello.error().text();

    if (whileCopying) {
      co_await data->sendRaw("ping");
      std::string got(4, '\0');
      auto [rec, rn] = co_await asio::async_read(*backend, asio::buffer(got), kTok);
      EXPECT_FALSE(rec) << rec.message();
      EXPECT_EQ(got, "ping");
      rig.c.tasks.stop();
    }
    char byte;
    auto [ec, n] = co_await asio::async_read(*backend, asio::buffer(&byte, 1), kTok);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(co_await data->readToEnd(), "");
  }());
  EXPECT_TRUE(ClientRig::eventually([&] { return rig.c.stats.activeSessions.load() == 0; }));
  EXPECT_TRUE(rig.c.tasks.joinFor(5s));
  endSession(control);
}

INSTANTIATE_TEST_SUITE_P(When, ProxyStop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WhileCopying" : "BeforeTheDataConnection"; });

struct ignoredCase {
  std::string name;
  std::string protocol;
  std::string id;
  std::string wantLog;  // empty: nothing logged
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const ignoredCase& c, std::ostream* os) { *os << c.name; }

class ProxyIgnored : public ProxyTest, public ::testing::WithParamInterface<ignoredCase> {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    rig.c.cfg.protocol = GetParam().protocol;
  }
};

// No connection is opened and nothing is sent back.
TEST_P(ProxyIgnored, OpensNothingAndSendsNothing) {
  const auto& tc = GetParam();
  localService local(s);
  startSession(local.address());
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(proxyRequest(tc.id));
    const auto backend = co_await local.accept(100ms);
    EXPECT_FALSE(backend);
    const auto data = co_await server->accept(std::chrono::milliseconds(1));
    EXPECT_FALSE(data);
    // The session goes on serving after the ignored request.
    co_await control->sendRaw("{\"type\":\"ping\"}\n");
    auto next = co_await control->readLine();
    EXPECT_EQ(next ? *next : next.error().text(), "{\"type\":\"pong\"}");
  }());
  if (!tc.wantLog.empty()) {
    EXPECT_TRUE(rig.waitForLine(tc.wantLog));
  }
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 0u);
  endSession(control);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyIgnored,
    ::testing::Values(ignoredCase{"UDPTunnel", "udp", "p-5", "[client] bỏ qua proxy TCP vì tunnel đang ở chế độ UDP"},
                      ignoredCase{"BlankID", "tcp", " \t ", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
