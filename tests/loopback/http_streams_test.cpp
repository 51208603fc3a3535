// HTTP streams over loopback: a scripted server registers a streaming HTTP
// tunnel, announces streams on a real control session and takes their data
// connections over real TLS (or over the WebSocket connector); an echoing
// loopback listener stands for the origin.
#include "client_rig.hpp"
#include "session_service.hpp"
#include "http/http_service.hpp"
#include "run_coro.hpp"
#include "http/http_streams.hpp"
#include "loopback_tls_server.hpp"
#include "loopback_ws_server.hpp"
#include "scripted_server.hpp"
#include "scripted_session_test.hpp"
#include "test_certs.hpp"
#include "tunnel/message_codec.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ClientRig;
using testsupport::LoopbackTLSServer;
using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

// The registration reply hands this key to the client, and streamMsg, cancelMsg and helloLine use
// it by default, so a test that wants a mismatch passes its own. It has 39 characters; swapping
// the last one for "X" gives a wrong key of equal length, and dropping the first gives a shorter
// one. helloLine pastes it into JSON as it is, so it must hold nothing that needs escaping.
const std::string kKey = "stream-key-0123456789-0123456789-abcdef";

using testsupport::pauseFor;

// The default client ID must equal the ClientID that registeredForStreams assigns; a message
// naming another one, such as "srv-2", is expected to be ignored.
tunnel::Message streamMsg(std::string id, std::string key = kKey, std::string clientID = "srv-1") {
  tunnel::Message m;
  m.Type = "http_stream";
  m.ID = std::move(id);
  m.ClientID = std::move(clientID);
  m.StreamKey = std::move(key);
  return m;
}

// Carries no ClientID: a cancel is matched by the stream's ID and key.
tunnel::Message cancelMsg(std::string id, std::string key = kKey) {
  tunnel::Message m;
  m.Type = "http_stream_cancel";
  m.ID = std::move(id);
  m.StreamKey = std::move(key);
  return m;
}

// Compared as text, so the field order matters as well as the values: type, client_id, id,
// stream_key. There is no newline at the end, since the line readers here return a line without
// it.
std::string helloLine(const std::string& id) {
  return R"({"type":"http_stream","client_id":"srv-1","id":")" + id + R"(","stream_key":")" + kKey + R"("})";
}

// Fields not set here stay as registeredReply gave them. The capability and the stream key belong
// together: the client is offered streams by the one and checks announcements against the other.
tunnel::Message registeredForStreams() {
  tunnel::Message ok = testsupport::registeredReply();
  ok.ClientID = "srv-1";
  ok.Protocol = "http";
  ok.Capabilities = {"http-stream-v1"};
  ok.StreamKey = kKey;
  return ok;
}

class HTTPStreams : public testsupport::ScriptedSessionTest {
 protected:
  // The base class must set up first, because its rig is configured here. The session is not
  // started yet, so a test can still change the configuration or the registration reply before it
  // calls startSession.
  void SetUp() override {
    ScriptedSessionTest::SetUp();
    rig.c.cfg.protocol = "http";
    rig.c.cfg.localAddr = origin.address();
    registered = registeredForStreams();
  }

  // Announces a stream and takes its data connection, checking the hello.
  asio::awaitable<std::shared_ptr<ScriptedConn>> openStream(ScriptedConn& control, const std::string& id) {
    co_await control.send(streamMsg(id));
    auto data = co_await server->accept();
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so a failure
    // is recorded by hand and reported to the caller as nullptr. A wrong hello below is recorded
    // too, but the connection is still returned.
    if (!data) {
      ADD_FAILURE() << id << ": " << data.error().text();
      co_return nullptr;
    }
    auto hello = co_await (*data)->readLine();
    EXPECT_EQ(hello ? *hello : hello.error().text(), helloLine(id));
    co_return *data;
  }

  // The control messages are served in order: a pong right after means
  // nothing was sent for what came before the ping.
  static asio::awaitable<void> expectNothingSent(ScriptedConn& control) {
    tunnel::Message ping;
    ping.Type = "ping";
    co_await control.send(ping);
    auto next = co_await control.readMessage();
    // Had the client answered an earlier message, that answer would be read here in place of the
    // pong, and the failure text would show it in encoded form.
    EXPECT_TRUE(next && next->Type == "pong") << (next ? tunnel::EncodeMessage(*next) : next.error().text());
  }

  // Bytes sent down the stream come back from the echoing origin.
  static asio::awaitable<void> expectEcho(ScriptedConn& data, std::string text) {
    co_await data.sendRaw(text);
    auto back = co_await data.readBytes(text.size());
    EXPECT_EQ(back ? *back : back.error().text(), text);
  }

  // Zero means either an empty table or no HTTP service at all, so a wait for zero is also
  // satisfied once the service is gone.
  std::size_t streamsInTable() {
    auto service = testsupport::serviceOf<velmora::httpService>(rig.c);
    return service ? service->streamCount() : 0;
  }

  LoopbackTLSServer origin{LoopbackTLSServer::Mode::plain};
};

// Raw bytes both ways, counted by direction; a cancel with the wrong key or
// for an unknown ID changes nothing; the end of the data connection ends the
// origin connection and the stream's entry.
TEST_F(HTTPStreams, RelaysRawBytesAndCountsThem) {
  startSession();
  std::shared_ptr<ScriptedConn> control;
  // The lambda is called at once and its coroutine refers to the captures through the closure.
  // That temporary lives until the end of the full expression, so it outlasts the coroutine only
  // because rig.run waits for it inside the same expression. The control connection is declared
  // outside, since endSession needs it afterwards.
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    auto data = co_await openStream(*control, "s-1");
    if (!data) co_return;
    // The head takes 60 bytes and the filler 200000, so 200060 bytes go each way. The origin
    // echoes without parsing HTTP, so an equal answer shows that nothing was altered or added on
    // the way.
    const std::string request = "GET /events HTTP/1.1\r\nHost: app.test\r\nUpgrade: websocket\r\n\r\n" +
                                std::string(200000, 'q');
    co_await expectEcho(*data, request);
    EXPECT_EQ(rig.c.stats.bytesDown.load(), request.size());
    // Down is toward the origin and up is back to the server. The echo makes both 200060; the
    // hello line that the client wrote on the same data connection is not part of the count.
    EXPECT_EQ(rig.c.stats.bytesUp.load(), request.size());
    EXPECT_EQ(rig.c.stats.activeSessions.load(), 1);
    EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);

    // The first cancel has a live ID with a wrong key, the second the right key with an unknown
    // ID, so each tests one of the two conditions by itself. The echo that follows proves the
    // stream survived both.
    co_await control->send(cancelMsg("s-1", kKey.substr(0, kKey.size() - 1) + "X"));
    co_await control->send(cancelMsg("s-unknown"));
    co_await expectNothingSent(*control);
    co_await expectEcho(*data, "still relaying");

    data->close();
    auto ended = origin.waitRecords(1);
    EXPECT_EQ(ended.size(), 1u) << "origin connection left open";
    while (rig.c.stats.activeSessions.load() != 0 || streamsInTable() != 0) co_await pauseFor(2ms);
    EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  }());
  endSession(control);
}

TEST_F(HTTPStreams, MessagesThatFailAdmissionAreIgnoredWithoutAReply) {
  struct Case {
    const char* name;
    tunnel::Message msg;
  };
  // Each message departs from a valid announcement in one respect, so a reply or a data connection
  // points to the one check that let it through. The last case depends on "s-1" being opened
  // before the loop.
  const Case cases[] = {
      {"wrong key of the same length", streamMsg("s-a", kKey.substr(0, kKey.size() - 1) + "X")},
      {"shorter key", streamMsg("s-b", kKey.substr(1))},
      {"another client's ID", streamMsg("s-c", kKey, "srv-2")},
      {"empty ID", streamMsg("", kKey)},
      {"an ID in use", streamMsg("s-1")},
  };
  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    auto first = co_await openStream(*control, "s-1");
    if (!first) co_return;
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      co_await control->send(tc.msg);
      co_await expectNothingSent(*control);
      // The pong shows that no reply was sent, but a data connection could still be on its way, so
      // the listener is watched for another 200 ms. The five cases therefore take about a second.
      auto extra = co_await server->accept(200ms);
      EXPECT_FALSE(extra) << "a data connection was opened";
    }
    co_await expectEcho(*first, "the first stream goes on");
    EXPECT_EQ(origin.waitRecords(0, 0ms).size(), 0u) << "an origin connection ended early";
  }());
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 1u);
  endSession(control);
}

TEST_F(HTTPStreams, OutsideAnHTTPTunnelStreamsAreIgnored) {
  rig.c.cfg.protocol = "tcp";
  // Both the client's configuration and the server's reply say tcp. The reply still offers the
  // stream capability and a valid key, so the protocol is the one thing that keeps the
  // announcement from being served.
  registered.Protocol = "tcp";
  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(streamMsg("s-1"));
    co_await expectNothingSent(*control);
    auto extra = co_await server->accept(200ms);
    EXPECT_FALSE(extra) << "a data connection was opened";
  }());
  endSession(control);
}

TEST_F(HTTPStreams, SixtyFourAtOnceAndTheNextIsRefusedUntilOneEnds) {
  startSession();
  std::shared_ptr<ScriptedConn> control;
  std::vector<std::shared_ptr<ScriptedConn>> open;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    for (std::size_t i = 0; i < velmora::kMaxHTTPStreams; ++i) {
      auto data = co_await openStream(*control, "s-" + std::to_string(i));
      if (!data) co_return;
      // Holding the connections keeps the streams alive; letting one go could free a place before
      // the limit is tested.
      open.push_back(data);
    }
    co_await control->send(streamMsg("s-over"));
    auto refusal = co_await control->readMessage();
    if (!refusal) co_return ADD_FAILURE() << refusal.error().text();
    // The refusal comes on the control connection, with no data connection opened for it. The
    // whole encoded line is compared, so a change in field order or wording shows here too.
    EXPECT_EQ(tunnel::EncodeMessage(*refusal),
              R"({"type":"http_stream_error","id":"s-over","error":"connector capacity exceeded","stream_key":")" + kKey +
                  "\"}\n");
    // The last hello is out; its count follows the write's completion.
    for (int i = 0; i < 500 && rig.c.stats.activeSessions.load() != 64; ++i) co_await pauseFor(2ms);
    // The literal 64 is independent of kMaxHTTPStreams, which drives the loop above; changing the
    // limit means changing this number as well. The wait before it is bounded at 500 times 2 ms,
    // about one second.
    EXPECT_EQ(rig.c.stats.activeSessions.load(), 64);

    // Room again once a worker has ended; until then its entry still counts.
    open.front()->close();
    while (streamsInTable() == velmora::kMaxHTTPStreams) co_await pauseFor(2ms);
    auto next = co_await openStream(*control, "s-next");
    if (next) open.push_back(next);
  }(), 30s);
  endSession(control);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
}

// The origin takes the TCP connection but never answers the TLS handshake,
// so the dial is in progress when the cancel arrives.
TEST_F(HTTPStreams, ACancelDuringTheOriginDialAbortsItSilently) {
  LoopbackTLSServer silent(LoopbackTLSServer::Mode::silent);
  // The dial limit must stay well above the 3 s allowed for the record below. With a shorter one,
  // the dial could end by its own timeout and the test would pass without the cancel having done
  // anything.
  rig.c.cfg.limits.dial = 10s;
  // The URL in the server's reply takes the place of the local address set in SetUp, and its https
  // scheme makes the client start the handshake that this origin leaves unanswered.
  registered.LocalURL = "https://" + silent.address();
  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(streamMsg("s-1"));
    co_await pauseFor(200ms);
    EXPECT_EQ(streamsInTable(), 1u);
    co_await control->send(cancelMsg("s-1"));
    co_await expectNothingSent(*control);
  }());
  auto records = silent.waitRecords(1, 3s);
  ASSERT_EQ(records.size(), 1u) << "the origin dial was not abandoned";
  EXPECT_TRUE(records[0].clientClosed);
  // The origin may see the close before the client has removed the entry, so the table is polled.
  // The second run then looks for a late error report or data connection.
  EXPECT_TRUE(ClientRig::eventually([&] { return streamsInTable() == 0; }));
  rig.run(s, [&]() -> asio::awaitable<void> {
    if (!control) co_return;
    co_await expectNothingSent(*control);
    auto data = co_await server->accept(100ms);
    EXPECT_FALSE(data) << "a data connection was opened after the cancel";
  }());
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 0u);
  endSession(control);
}

TEST_F(HTTPStreams, DialFailuresAreReportedAndCloseWhatWasOpened) {
  asio::io_context tmp;
  // Port 0 lets the system choose a free port. Closing the acceptor leaves an address on which
  // nothing listens, so a later dial to it is refused.
  asio::ip::tcp::acceptor probe(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string deadOrigin = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  startSession();
  std::shared_ptr<ScriptedConn> control;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;

    // The server's data port is gone: the origin connection already made
    // is closed again.
    server->stopListening();
    co_await control->send(streamMsg("s-data"));
    auto report = co_await control->readMessage();
    if (!report) co_return ADD_FAILURE() << report.error().text();
    EXPECT_EQ(report->Type, "http_stream_error");
    EXPECT_EQ(report->ID, "s-data");
    EXPECT_EQ(report->StreamKey, kKey);
    // Finding the server's address in the text tells a failed data connection from a failed origin
    // dial, which the second half of the test expects to name the origin instead.
    EXPECT_NE(report->Error.find(server->address()), std::string::npos) << report->Error;
  }());
  auto records = origin.waitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].clientClosed);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
  EXPECT_EQ(rig.c.stats.totalSessions.load(), 0u);
  endSession(control);

  // An origin that refuses: the dial's own text goes to the server.
  rig.c.cfg.localAddr = deadOrigin;
  // The first session must have ended before its server is replaced. The new server has its own
  // address, so pointAtServer has to follow, and the old registration is cleared before the next
  // session starts.
  server.emplace(s);
  pointAtServer();
  rig.c.reg.store(nullptr);
  startSession();
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    co_await control->send(streamMsg("s-origin"));
    auto report = co_await control->readMessage();
    if (!report) co_return ADD_FAILURE() << report.error().text();
    EXPECT_EQ(report->Type, "http_stream_error");
    EXPECT_EQ(report->ID, "s-origin");
    EXPECT_NE(report->Error.find(deadOrigin), std::string::npos) << report->Error;
  }());
  endSession(control);
}

TEST_F(HTTPStreams, ControlLossEndsEveryStreamAndLeavesNoTask) {
  startSession();
  std::shared_ptr<ScriptedConn> control;
  std::vector<std::shared_ptr<ScriptedConn>> open;
  rig.run(s, [&]() -> asio::awaitable<void> {
    control = co_await server->registerClient(registered);
    if (!control) co_return;
    for (const char* id : {"s-1", "s-2", "s-3"}) {
      auto data = co_await openStream(*control, id);
      if (!data) co_return;
      open.push_back(data);
    }
  }());
  // The session only ends once every stream task has.
  endSession(control);
  // Checked without waiting: when endSession returns, the stream tasks have already ended and
  // their entries are gone.
  EXPECT_EQ(streamsInTable(), 0u);
  EXPECT_EQ(rig.c.stats.activeSessions.load(), 0);
  EXPECT_EQ(origin.waitRecords(3).size(), 3u) << "an origin connection was left open";
  rig.run(s, [&]() -> asio::awaitable<void> {
    for (auto& data : open) co_await data->readToEnd();
  }());
}

// With a wss:// server every connection to the server is a WebSocket: the
// control connection with the auth token, a stream's with its stream key and
// the client id, a proxied connection's with the auth token and the client id.
TEST(HTTPStreamsOverTheConnector, EveryServerConnectionIsAWebSocket) {
  LoopbackTLSServer origin(LoopbackTLSServer::Mode::plain);
  auto cert = testsupport::selfSigned({"127.0.0.1"});
  // Guards both maps. One handler runs per connection and writes to them, and the control
  // connection's handler polls the echoes.
  std::mutex mu;
  std::map<std::string, std::string> firstLines;  // by message type
  std::map<std::string, std::string> echoed;
  using WebSocket = testsupport::LoopbackWSServer::WebSocket;

  // Bytes after the newline stay in buf for the caller, because stream data may arrive together
  // with the hello. When the connection ends first the result is an empty line, which the caller
  // then fails to decode.
  auto readLine = [](async::StreamConnPtr conn, std::string& buf) -> asio::awaitable<std::string> {
    char chunk[4096];
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        co_return line;
      }
      auto r = co_await conn->readSome(asio::buffer(chunk));
      buf.append(chunk, r.bytes);
      if (r.ec) co_return std::string();
    }
  };
  // One handler plays three parts, told apart by the first message: the control connection
  // registers the client and orders a stream and a proxied connection, and the other two each send
  // a text and collect its echo.
  auto session = [&](WebSocket& ws) -> asio::awaitable<void> {
    async::StreamConnPtr conn = tunnel::NewWebSocketConn(std::move(ws));
    std::string buf;
    const std::string line = co_await readLine(conn, buf);
    auto first = tunnel::DecodeMessage(line);
    if (!first) co_return;
    {
      std::lock_guard g(mu);
      firstLines[first->Type] = line;
    }
    if (first->Type == "register") {
      co_await conn->writeAll(asio::buffer(tunnel::EncodeMessage(registeredForStreams())));
      tunnel::Message proxy;
      proxy.Type = "proxy";
      proxy.ID = "p-1";
      co_await conn->writeAll(asio::buffer(tunnel::EncodeMessage(streamMsg("w-1"))));
      co_await conn->writeAll(asio::buffer(tunnel::EncodeMessage(proxy)));
      // Closing the control connection ends the session, so it stays open until both echoes are
      // stored, for at most 1000 times 5 ms, about 5 s. That is less than the 10 s the test waits
      // for the session.
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard g(mu);
          if (echoed.size() == 2) break;
        }
        co_await pauseFor(5ms);
      }
      conn->close();
      co_return;
    }
    const std::string text = "through " + first->Type;
    co_await conn->writeAll(asio::buffer(text));
    // Starts with what readLine left over, or an echo that came early would be lost.
    std::string back = buf;
    char chunk[256];
    while (back.size() < text.size()) {
      auto r = co_await conn->readSome(asio::buffer(chunk));
      back.append(chunk, r.bytes);
      if (r.ec) break;
    }
    {
      std::lock_guard g(mu);
      echoed[first->Type] = back;
    }
    conn->close();
  };
  // Declared after the maps, the mutex and the handler, so it is destroyed before them; its
  // handlers use them by reference.
  testsupport::LoopbackWSServer ws(testsupport::serverContext(cert), session);

  {
    ClientRig rig;
    rig.c.cfg.serverAddr = ws.url();
    rig.c.cfg.certFingerprint = cert.fingerprint();
    rig.c.cfg.authToken = "auth-token";
    rig.c.cfg.protocol = "http";
    // Differs from the "srv-1" in the registration reply, so the checks below show that the
    // assigned ID is sent on data connections, not the configured one.
    rig.c.cfg.clientID = "client-box";
    rig.c.cfg.localAddr = origin.address();
    auto done = asio::co_spawn(rig.control(), testsupport::serveOneSession(rig.c), asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }

  std::lock_guard g(mu);
  EXPECT_EQ(firstLines["http_stream"], helloLine("w-1"));
  EXPECT_EQ(firstLines["proxy"], R"({"type":"proxy","key":"proxy-key","client_id":"srv-1","id":"p-1"})");
  EXPECT_EQ(echoed["http_stream"], "through http_stream");
  EXPECT_EQ(echoed["proxy"], "through proxy");

  auto requests = ws.waitRequests(3);
  ASSERT_EQ(requests.size(), 3u);
  std::map<std::string, std::string> clientIDByBearer;
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/_connector/wss");
    // The uses of each token are joined, with "-;" for a request without a client ID. The stream
    // key gives "srv-1;", while the auth token is used by two connections whose order is not
    // fixed, hence the two accepted texts.
    clientIDByBearer[r.header("Authorization")] += r.has("X-Tunnel-Client-ID") ? r.header("X-Tunnel-Client-ID") + ";" : "-;";
  }
  EXPECT_EQ(clientIDByBearer["Bearer " + kKey], "srv-1;");
  // The control connection carries no client id; the proxied connection does.
  const std::string tokenUses = clientIDByBearer["Bearer auth-token"];
  EXPECT_TRUE(tokenUses == "-;srv-1;" || tokenUses == "srv-1;-;") << tokenUses;
}

}  // namespace
