// The development server's side of HTTP tunnels: the public HTTP front and
// its routing by Host, streamed mode (an "http_stream" per public
// connection, matched by its data connection and relayed raw), buffered
// mode (an "http_request" per public request, answered from the
// "http_response"), and the connector WebSocket on the server's TLS port.
// The client is scripted message by message; public peers are plain TCP.
#include "async/socket_conn.hpp"
#include "devserver_fixture.hpp"
#include "scripted_client.hpp"
#include "tunnel/message.hpp"
#include "tunnel/message_codec.hpp"
#include "tunnel/websocket_conn.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using testsupport::endOf;
using testsupport::expectBytes;
using testsupport::expectClosed;
using testsupport::readBytes;
using testsupport::registerMessage;
using testsupport::ScriptedClientConn;
using testsupport::streamHello;

using Response = http::response<http::string_body>;

// An empty subdomain asks the server to make one up, and the Key stays empty to match a server
// without a token. The client id matters as much as the name: the server lets the same id take a
// subdomain back but refuses it to another, so tests with two tunnels pass a second id.
tunnel::Message httpRegister(std::string subdomain = "", std::string clientId = "client-1") {
  auto m = registerMessage("", std::move(clientId), "http");
  m.Subdomain = std::move(subdomain);
  return m;
}

// The fields go into HeaderValues, where one name can carry several values, and Headers stays
// empty. A caller that does not know the request's id yet passes "" and fills ID in before
// sending.
tunnel::Message httpResponse(const std::string& id, std::int64_t status, std::string body,
                             std::map<std::string, std::vector<std::string>> fields = {}) {
  tunnel::Message m;
  m.Type = "http_response";
  m.ID = id;
  m.StatusCode = status;
  m.HeaderValues = std::move(fields);
  m.Body.assign(body.begin(), body.end());
  return m;
}

// `more` is placed right before the blank line that ends the head, so it must hold whole field
// lines, each with its own CRLF, such as "Connection: close\r\n".
std::string get(const std::string& host, const std::string& path = "/", const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "\r\n";
}

// One response read off a public connection; nothing if none came in time.
asio::awaitable<std::optional<Response>> readResponse(async::StreamConnPtr conn, boost::beast::flat_buffer& buf,
                                                      bool toHead = false) {
  // The parser is new for each response while the buffer is the caller's: a read can take in bytes
  // past the end of this response, and they are needed by the next read on the same connection.
  http::response_parser<http::string_body> parser;
  // The answer to a HEAD request may give a length without a body following it. With
  // Content-Length: 1234 the parser would wait for 1234 bytes that do not come, so toHead makes it
  // stop after the head.
  parser.skip(toHead);
  parser.body_limit(64 * 1024 * 1024);
  conn->setReadDeadline(async::Clock::now() + testsupport::kReplyWait);
  // as_tuple turns a failure into a value instead of an exception, so a timeout, an early close
  // and a malformed answer all end as an empty result.
  auto [ec, n] = co_await http::async_read(*conn, buf, parser, asio::as_tuple(asio::use_awaitable));
  // Cleared on failure too, so that a deadline set for this response does not cut off a later read
  // on the same connection.
  conn->setReadDeadline(async::kNoDeadline);
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

// Each test starts the server with its options before it enters run(), where the scripted client
// and the public peers act as coroutines. A test that goes through several option sets stops the
// server before starting the next one.
class DevServerHTTPTest : public testsupport::DevServerFixture {
 protected:
  // Replaces whatever capabilities `o` had and keeps its other options, such as a shortened
  // dataTimeout. The client must list the same capability when it registers, or the tunnel is
  // buffered.
  void startStreaming(devserver::Options o = {}) {
    o.capabilities = {"http-stream-v1"};
    start(o);
  }

  asio::awaitable<std::shared_ptr<async::TcpConn>> publicConn() { return client->connectPublic(info.httpPort); }

  // Sends `request` on a fresh public connection and reads the one answer.
  asio::awaitable<std::optional<Response>> ask(std::string request) {
    auto pub = co_await publicConn();
    // The ASSERT macros contain a plain `return`, which a coroutine does not allow. The coroutines
    // here therefore use EXPECT and then leave by co_return or continue before a missing value is
    // dereferenced.
    EXPECT_TRUE(pub);
    if (!pub) co_return std::nullopt;
    co_await pub->writeAll(asio::buffer(request));
    // Local, because only one answer is read from this connection; anything after it is dropped
    // with the buffer.
    boost::beast::flat_buffer buf;
    co_return co_await readResponse(pub, buf);
  }

  // The next control message of `type`, skipping others.
  asio::awaitable<std::optional<tunnel::Message>> nextOfType(ScriptedClientConn& ctl, const std::string& type,
                                                             std::chrono::milliseconds within = testsupport::kReplyWait) {
    // `within` limits the wait for each message, not the whole search, so skipped messages extend
    // the total time. Skipped messages are gone: a later call for their type does not find them.
    for (;;) {
      auto m = co_await ctl.next(within);
      if (!m) co_return std::nullopt;
      if (m->Type == type) co_return *m;
    }
  }
};

// Expects `got` to be a response with `status` whose body contains `text`.
void expectAnswer(const std::optional<Response>& got, unsigned status, const std::string& text) {
  // ASSERT works here because this is a plain void function. It leaves only this helper, which
  // keeps the lines below from reading an empty optional, and the calling test goes on.
  ASSERT_TRUE(got) << "no response";
  EXPECT_EQ(got->result_int(), status) << got->body();
  EXPECT_NE(got->body().find(text), std::string::npos) << got->body();
}

// Streaming needs the capability on both sides; if either lacks it, the tunnel still registers but
// gets no stream key and an empty capability list. The options differ between cases, so each case
// has a server of its own.
TEST_F(DevServerHTTPTest, RegistrationAnnouncesHostAndMode) {
  struct Case {
    const char* name;
    bool serverStreams;
    std::vector<std::string> clientCaps;
    std::string subdomain;
    std::string localURL;
    std::string wantSubdomain;  // empty: a made-up one
    // Also decides whether the reply must list the capability, since the two are granted together.
    bool wantStreamKey;
    std::string wantLocalURL;
  };
  const std::vector<Case> cases = {
      {"both stream", true, {"http-stream-v1"}, "shop", "", "shop", true, ""},
      {"server buffered only", false, {"http-stream-v1"}, "shop", "", "shop", false, ""},
      {"client buffered only", true, {}, "shop", "", "shop", false, ""},
      {"no subdomain asked", true, {"http-stream-v1"}, "", "", "", true, ""},
      {"subdomain in capitals", true, {"http-stream-v1"}, "Shop", "", "shop", true, ""},
      {"origin URL made canonical", true, {"http-stream-v1"}, "web", "HTTP://LocalHost:80", "web", true,
       "http://localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Options o;
    // Written with capitals on purpose: the reply and the public host must carry it as
    // "dev.example".
    o.baseDomain = "Dev.Example";
    if (c.serverStreams) o.capabilities = {"http-stream-v1"};
    start(o);
    run([&]() -> asio::awaitable<void> {
      auto reg = httpRegister(c.subdomain);
      reg.Capabilities = c.clientCaps;
      reg.LocalURL = c.localURL;
      auto [ctl, reply] = co_await client->registered(reg);
      if (c.wantSubdomain.empty()) {
        // A made-up name differs from run to run, so only its form is checked: a "t" and eight
        // lower-case hex digits.
        EXPECT_TRUE(std::regex_match(reply.Subdomain, std::regex("^t[0-9a-f]{8}$"))) << reply.Subdomain;
      } else {
        EXPECT_EQ(reply.Subdomain, c.wantSubdomain);
      }
      EXPECT_EQ(reply.BaseDomain, "dev.example");
      // Built from the name in the reply rather than the one asked for, so it holds for made-up
      // names as well. For "shop" it is "shop.dev.example:" and the port of the HTTP front.
      EXPECT_EQ(reply.PublicHost, reply.Subdomain + ".dev.example:" + std::to_string(info.httpPort));
      EXPECT_EQ(reply.Protocol, "http");
      // An HTTP tunnel has no public port of its own: the tunnels share the front's port and are
      // told apart by Host.
      EXPECT_EQ(reply.RemotePort, 0);
      if (c.wantStreamKey) {
        EXPECT_TRUE(std::regex_match(reply.StreamKey, std::regex("^[0-9a-f]{64}$"))) << reply.StreamKey;
        EXPECT_EQ(reply.Capabilities, std::vector<std::string>{"http-stream-v1"});
      } else {
        EXPECT_EQ(reply.StreamKey, "");
        EXPECT_TRUE(reply.Capabilities.empty());
      }
      EXPECT_EQ(reply.LocalURL, c.wantLocalURL);
    });
    server->stop();
  }
}

// A refused registration gets an "error" message with the reason, and then its connection is
// closed.
TEST_F(DevServerHTTPTest, RegistrationRefusals) {
  startStreaming();
  run([&]() -> asio::awaitable<void> {
    // Stays open while the cases run, which is what makes "shop" taken for client-2 and makes the
    // last case a takeover from a live connection.
    auto [first, firstReply] = co_await client->registered(httpRegister("shop", "client-1"));
    struct Case {
      const char* name;
      tunnel::Message reg;
      std::string error;  // empty: registered
    };
    // The subdomain is valid and free, so the URL's scheme is the only thing left to refuse.
    auto withURL = httpRegister("web");
    withURL.LocalURL = "ftp://localhost";
    const std::vector<Case> cases = {
        {"another client's subdomain", httpRegister("shop", "client-2"), "subdomain shop is in use"},
        {"underscore", httpRegister("my_shop"), "invalid subdomain \"my_shop\""},
        {"leading hyphen", httpRegister("-shop"), "invalid subdomain \"-shop\""},
        {"two labels", httpRegister("a.b"), "invalid subdomain \"a.b\""},
        {"origin URL that is no origin", withURL, "invalid local_url: "},
        // A reconnect whose old control connection is still open takes its name back.
        {"same client again", httpRegister("shop", "client-1"), ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto p = co_await client->dial();
      EXPECT_TRUE(p);
      if (!p) co_return;
      // Sent over a bare connection rather than through registered(), because in most cases the
      // reply wanted here is an error.
      co_await p->send(c.reg);
      auto reply = co_await p->next();
      EXPECT_TRUE(reply);
      if (!reply) continue;
      if (c.error.empty()) {
        EXPECT_EQ(reply->Type, "registered") << reply->Error;
        continue;
      }
      EXPECT_EQ(reply->Type, "error");
      // rfind with position 0 tests for a prefix. The local_url case needs this, since its
      // expected text stops where the particular reason begins.
      EXPECT_EQ(reply->Error.rfind(c.error, 0), 0u) << reply->Error;
      co_await expectClosed(*p->conn, "refused registration");
    }
  });
}

// The front answers these requests itself. It tells a name it does not know (404) from one whose
// client has left (502), and a head it cannot use (400) from one that is too long (431).
TEST_F(DevServerHTTPTest, FrontAnswersWhatNoTunnelServes) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto [gone, goneReply] = co_await client->registered(httpRegister("gone", "client-9"));
    gone.conn->close();
    // The close takes a moment to reach the server. Without this wait the request for "gone" could
    // still find the tunnel connected and would not get the 502.
    const bool away = co_await eventually([&] { return server->connectionCount() == 0; });
    EXPECT_TRUE(away);

    struct Case {
      const char* name;
      std::string request;
      unsigned status;
      std::string text;
    };
    // Host is matched without its port and without regard to case, so "GONE.localhost:1234" finds
    // the tunnel "gone". The last head exceeds the limit through one field of 70,000 bytes,
    // against 65,536 allowed for the whole head.
    const std::vector<Case> cases = {
        {"unknown host", get("nobody.localhost"), 404, "no tunnel is registered for nobody.localhost"},
        {"the bare domain", get("localhost:8080"), 404, "no tunnel is registered for localhost"},
        {"tunnel whose client left", get("GONE.localhost:1234"), 502, "the tunnel for gone.localhost is not connected"},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "no Host"},
        {"not HTTP", "hello\r\n\r\n", 400, "malformed"},
        {"head too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431,
         "request head larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto res = co_await ask(c.request);
      expectAnswer(res, c.status, c.text);
      if (res) {
        // After an answer of its own the front does not offer the connection for another request.
        EXPECT_FALSE(res->keep_alive());
      }
    }
  });
}

// A public connection is held while its stream is announced on the control connection, and a data
// connection claims it by sending the announced message back. From then on the two are joined byte
// for byte, until one side closes.
TEST_F(DevServerHTTPTest, StreamIsAnnouncedMatchedAndRelayedRaw) {
  startStreaming();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
    // A second real tunnel, so that the mismatches below can include a key and client id that are
    // valid, but for another tunnel.
    auto [other, otherReg] = co_await client->registered(httpRegister("other", "client-2"));
    auto pub = co_await publicConn();
    EXPECT_TRUE(pub);
    if (!pub) co_return;
    // The head and the start of a body; the rest follows while the stream connects.
    const std::string head = "POST /upload?x=1 HTTP/1.1\r\nHost: shop.localhost\r\nContent-Length: 10\r\n\r\n";
    // Five of the ten body bytes. The announcement must come without waiting for the rest, and the
    // server has to keep what it has read so far for the data connection.
    co_await pub->writeAll(asio::buffer(head + "01234"));
    // Uses next() and not nextOfType(): nothing else may come before the announcement.
    auto announce = co_await ctl.next();
    EXPECT_TRUE(announce);
    if (!announce) co_return;
    EXPECT_EQ(announce->Type, "http_stream");
    EXPECT_TRUE(std::regex_match(announce->ID, std::regex("^[0-9a-f]{32}$"))) << announce->ID;
    tunnel::Message want = streamHello(reg.StreamKey, reg.ClientID, announce->ID);
    // Compares the whole message, so a field that is set beyond these also fails. The same `want`
    // later serves as the client's hello.
    EXPECT_EQ(*announce, want);
    // Sent while nobody has claimed the stream yet; these bytes must follow the first five, in
    // order.
    co_await pub->writeAll(asio::buffer(std::string("56789")));

    std::string flipped = reg.StreamKey;
    // Changes one digit to another hex digit, so the key keeps its length and form and differs
    // only in value.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    struct Case {
      const char* name;
      tunnel::Message hello;
    };
    // Key, client id and stream id must all fit together. Each case gets at least one of them
    // wrong, and its connection is closed without an answer.
    const std::vector<Case> mismatched = {
        {"wrong stream key", streamHello(flipped, reg.ClientID, announce->ID)},
        {"no stream key", streamHello("", reg.ClientID, announce->ID)},
        {"the proxy key", streamHello(reg.Key, reg.ClientID, announce->ID)},
        {"wrong client id", streamHello(reg.StreamKey, "client-2", announce->ID)},
        {"another tunnel's key and id", streamHello(otherReg.StreamKey, otherReg.ClientID, announce->ID)},
        {"unknown id", streamHello(reg.StreamKey, reg.ClientID, "0123456789abcdef0123456789abcdef")},
    };
    for (const auto& c : mismatched) {
      SCOPED_TRACE(c.name);
      auto data = co_await client->dial();
      EXPECT_TRUE(data);
      if (!data) continue;
      co_await data->send(c.hello);
      co_await expectClosed(*data->conn, "mismatched stream connection");
    }
    // The failed attempts must not use up the stream: it is still there for the right hello.
    EXPECT_EQ(server->waitingStreamCount(), 1u);

    auto data = co_await client->dial();
    co_await data->send(want);
    // Exactly what the public peer sent, head untouched.
    co_await expectBytes(*data->conn, head + "0123456789", "data");
    // Keep-alive and anything else: raw bytes both ways, as many exchanges
    // as the peers make.
    for (int i = 0; i < 3; ++i) {
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
      co_await data->sendRaw(answer);
      co_await expectBytes(*pub, answer, "pub");
      // The Host names no tunnel here, yet the request arrives: only the first head picks the
      // tunnel, and what follows is passed on without being read as HTTP.
      const std::string next = get("whatever.example", "/" + std::to_string(i));
      co_await pub->writeAll(asio::buffer(next));
      co_await expectBytes(*data->conn, next, "data");
    }
    EXPECT_EQ(server->waitingStreamCount(), 0u);
    // Claimed once: the same hello again finds nothing.
    auto again = co_await client->dial();
    co_await again->send(want);
    co_await expectClosed(*again->conn, "second claim of one stream");

    pub->close();
    co_await expectClosed(*data->conn, "stream after the public peer left");
  });
}

// A stream can end before it is claimed because the public peer leaves or because dataTimeout
// passes. Either way the client is told to cancel it, and a hello that comes afterwards is turned
// away.
TEST_F(DevServerHTTPTest, StreamThatDoesNotConnectIsCancelled) {
  struct Case {
    const char* name;
    bool publicLeaves;  // otherwise the time limit passes
  };
  const std::vector<Case> cases = {{"public peer leaves", true}, {"time limit passes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Options o;
    // Five seconds keeps the time limit out of the case where the peer leaves, so the cancel there
    // comes from the close. The 100 ms turn up again in the text of the 504.
    o.dataTimeout = c.publicLeaves ? 5s : 100ms;
    startStreaming(o);
    run([&]() -> asio::awaitable<void> {
      auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
      auto pub = co_await publicConn();
      EXPECT_TRUE(pub);
      if (!pub) co_return;
      co_await pub->writeAll(asio::buffer(get("shop.localhost")));
      auto announce = co_await nextOfType(ctl, "http_stream");
      EXPECT_TRUE(announce);
      if (!announce) co_return;
      if (c.publicLeaves) {
        pub->close();
      } else {
        boost::beast::flat_buffer buf;
        auto res = co_await readResponse(pub, buf);
        expectAnswer(res, 504, "the tunnel client did not open the stream within 100 ms");
      }
      auto cancel = co_await nextOfType(ctl, "http_stream_cancel");
      EXPECT_TRUE(cancel);
      if (cancel) {
        tunnel::Message want;
        want.Type = "http_stream_cancel";
        want.ID = announce->ID;
        want.StreamKey = reg.StreamKey;
        // Whole-message comparison: a cancel carries the id and the stream key and nothing more.
        EXPECT_EQ(*cancel, want);
      }
      EXPECT_EQ(server->waitingStreamCount(), 0u);
      auto late = co_await client->dial();
      // Key, client id and stream id are all correct, so the connection can only be refused
      // because the stream is no longer waiting.
      co_await late->send(streamHello(reg.StreamKey, reg.ClientID, announce->ID));
      co_await expectClosed(*late->conn, "late stream connection");
    });
    server->stop();
  }
}

// An "http_stream_error" ends the waiting stream at once, and its text is passed on in the public
// answer. It counts only when it comes from the control connection of the tunnel that owns the
// stream.
TEST_F(DevServerHTTPTest, StreamTheClientCannotOpenAnswers502) {
  startStreaming();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
    auto [other, otherReg] = co_await client->registered(httpRegister("other", "client-2"));
    auto pub = co_await publicConn();
    co_await pub->writeAll(asio::buffer(get("shop.localhost")));
    auto announce = co_await nextOfType(ctl, "http_stream");
    EXPECT_TRUE(announce);
    if (!announce) co_return;
    tunnel::Message err;
    err.Type = "http_stream_error";
    err.ID = announce->ID;
    err.StreamKey = reg.StreamKey;
    // Only sample text, nothing is dialled; it must appear unchanged at the end of the 502.
    err.Error = "dial tcp 127.0.0.1:1: connection refused";
    // Another tunnel cannot fail it by naming its id.
    co_await other.send(err);
    // Waits until the server has seen the foreign error. Otherwise the count below could be 1
    // merely because the message had not arrived yet.
    const bool reported = co_await eventually([&] { return seenOfType("http_stream_error").size() == 1; });
    EXPECT_TRUE(reported);
    EXPECT_EQ(server->waitingStreamCount(), 1u);

    // The very same message, now from the owner, so the sender is the only difference between
    // being ignored and taking effect.
    co_await ctl.send(err);
    boost::beast::flat_buffer buf;
    auto res = co_await readResponse(pub, buf);
    expectAnswer(res, 502, "the tunnel client could not open the stream: dial tcp 127.0.0.1:1: connection refused");
    EXPECT_EQ(server->waitingStreamCount(), 0u);
  });
}

TEST_F(DevServerHTTPTest, ControlLossAnswersWaitingStreams) {
  startStreaming();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
    auto pub = co_await publicConn();
    co_await pub->writeAll(asio::buffer(get("shop.localhost")));
    auto announce = co_await nextOfType(ctl, "http_stream");
    EXPECT_TRUE(announce);
    // Closed while the public request waits for its stream. The peer gets a 502 that names the
    // cause, not the 504 of a time limit.
    ctl.conn->close();
    boost::beast::flat_buffer buf;
    auto res = co_await readResponse(pub, buf);
    expectAnswer(res, 502, "the tunnel client went away");
    // New connections to the name are told the tunnel is away.
    auto again = co_await ask(get("shop.localhost"));
    // 502 and not 404: the name stays known after its client has gone.
    expectAnswer(again, 502, "is not connected");
  });
}

// Without the streaming capability the server reads each public request whole, sends it as one
// message and builds the public answer from the reply with the same id. Fields that concern one
// hop are dropped in both directions, and the public connection can serve several requests.
TEST_F(DevServerHTTPTest, BufferedRequestsAreCarriedWholeBothWays) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
    EXPECT_EQ(reg.StreamKey, "");
    auto pub = co_await publicConn();
    const std::string body(100'000, 'b');
    // Mixes what the conversion must handle: an escaped slash, names in different case, a name
    // given twice, and a field that Connection declares to be for this hop only.
    const std::string request =
        "PUT /a%2Fb?q=1&r=2 HTTP/1.1\r\nHost: shop.localhost:80\r\n"
        "x-one: 1\r\nX-Many: a\r\nx-many: b\r\nConnection: keep-alive, X-Hop\r\nX-Hop: dropped\r\n"
        "Keep-Alive: timeout=5\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await pub->writeAll(asio::buffer(request));
    auto req = co_await nextOfType(ctl, "http_request");
    EXPECT_TRUE(req);
    if (!req) co_return;
    EXPECT_TRUE(std::regex_match(req->ID, std::regex("^[0-9a-f]{32}$"))) << req->ID;
    EXPECT_EQ(req->Method, "PUT");
    // The path stays escaped. Decoding "%2F" would turn one path segment "a/b" into two.
    EXPECT_EQ(req->Path, "/a%2Fb?q=1&r=2");
    EXPECT_EQ(std::string(req->Body.begin(), req->Body.end()), body);
    // Names in canonical form; what only concerns this hop stays here.
    const std::map<std::string, std::string> wantHeaders = {
        {"Host", "shop.localhost:80"}, {"X-Many", "a"}, {"X-One", "1"}};
    const std::map<std::string, std::vector<std::string>> wantValues = {
        {"Host", {"shop.localhost:80"}}, {"X-Many", {"a", "b"}}, {"X-One", {"1"}}};
    // Headers keeps the first value of each name and HeaderValues keeps them all: X-Many is "a" in
    // one and {"a", "b"} in the other. Connection, X-Hop, Keep-Alive and Content-Length must be in
    // neither.
    EXPECT_EQ(req->Headers, wantHeaders);
    EXPECT_EQ(req->HeaderValues, wantValues);

    const std::string down(200'000, 'd');
    // Built apart from the co_await: GCC 12 cannot hold these braced lists in a coroutine frame.
    const auto created = httpResponse(req->ID, 201, down,
                                   {{"Set-Cookie", {"a=1", "b=2"}},
                                    {"Content-Length", {"999"}},
                                    {"Transfer-Encoding", {"chunked"}},
                                    {"Connection", {"close"}}});
    co_await ctl.send(created);
    // Used for both responses on this connection, as the first read may already hold bytes of the
    // second.
    boost::beast::flat_buffer buf;
    auto res = co_await readResponse(pub, buf);
    EXPECT_TRUE(res);
    if (!res) co_return;
    EXPECT_EQ(res->result_int(), 201u);
    EXPECT_TRUE(res->body() == down) << res->body().size();
    std::vector<std::string> cookies;
    // The cookies must arrive as two fields in their order, not joined into one value.
    for (auto [f, end] = res->equal_range("Set-Cookie"); f != end; ++f) cookies.emplace_back(f->value());
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    // The length comes from the 200,000 bytes of the body, not from the 999 in the client's
    // message, which would make the peer stop reading early.
    EXPECT_EQ((*res)[http::field::content_length], std::to_string(down.size()));
    // The "Connection: close" in the client's message was about its own hop, so it must not end
    // the public connection.
    EXPECT_TRUE(res->keep_alive());

    // The connection serves the next request the same way; a reply that
    // arrives for an id nobody waits for is ignored.
    co_await ctl.send(httpResponse("0123456789abcdef0123456789abcdef", 200, "stray"));
    co_await pub->writeAll(asio::buffer(get("shop.localhost", "/second", "Connection: close\r\n")));
    auto second = co_await nextOfType(ctl, "http_request");
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_EQ(second->Method, "GET");
    EXPECT_TRUE(second->Body.empty());
    const auto moved = httpResponse(second->ID, 302, "", {{"Location", {"/elsewhere"}}});
    co_await ctl.send(moved);
    auto res2 = co_await readResponse(pub, buf);
    EXPECT_TRUE(res2);
    if (!res2) co_return;
    EXPECT_EQ(res2->result_int(), 302u);
    EXPECT_EQ((*res2)[http::field::location], "/elsewhere");
    // This time the public peer asked for the close itself, so the answer says so and the
    // connection ends after it.
    EXPECT_FALSE(res2->keep_alive());
    co_await expectClosed(*pub, "public connection after Connection: close");

    // A HEAD answer keeps the origin's length and carries no body.
    auto headPub = co_await publicConn();
    const std::string headRequest = "HEAD / HTTP/1.1\r\nHost: shop.localhost\r\n\r\n";
    co_await headPub->writeAll(asio::buffer(headRequest));
    auto head = co_await nextOfType(ctl, "http_request");
    EXPECT_TRUE(head);
    if (!head) co_return;
    // The opposite of the PUT above: here the client's Content-Length must be kept, because a body
    // that is empty for HEAD says nothing about the length.
    const auto headReply = httpResponse(head->ID, 200, "", {{"Content-Length", {"1234"}}});
    co_await ctl.send(headReply);
    boost::beast::flat_buffer headBuf;
    auto res3 = co_await readResponse(headPub, headBuf, true);
    EXPECT_TRUE(res3);
    if (!res3) co_return;
    EXPECT_EQ((*res3)[http::field::content_length], "1234");
  });
}

// Covers what the server answers by itself in buffered mode: 413 before the client hears of the
// request, 504 when no reply comes, and 502 when the reply cannot be turned into a valid HTTP
// response.
TEST_F(DevServerHTTPTest, BufferedLimitsAndFailures) {
  devserver::Options o;
  // The limit is inclusive: a body of 1000 bytes passes and one of 1001 is refused.
  o.httpBodyLimit = 1000;
  o.httpReplyTimeout = 200ms;
  start(o);
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reg] = co_await client->registered(httpRegister("shop"));
    const auto post = [](std::size_t n) {
      return "POST / HTTP/1.1\r\nHost: shop.localhost\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
             std::string(n, 'x');
    };
    struct Case {
      const char* name;
      std::string request;
      bool reachesClient;                    // an "http_request" goes out
      // Empty together with reachesClient means the client gets the request and stays silent,
      // which leads to the reply timeout.
      std::optional<tunnel::Message> reply;  // the client's reply to it, if any
      unsigned status;
      std::string text;
    };
    // The chunk size is hexadecimal: 3e9 is 3*256 + 14*16 + 9 = 1001, one byte over the limit with
    // no Content-Length to give it away. The ids in the replies are empty here and are filled in
    // when the request arrives.
    const std::vector<Case> cases = {
        {"body at the limit", post(1000), true, httpResponse("", 200, "fine"), 200, "fine"},
        {"body over the limit", post(1001), false, std::nullopt, 413, "request body larger than 1000 bytes"},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nHost: shop.localhost\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
             std::string(1001, 'x') + "\r\n0\r\n\r\n",
         false, std::nullopt, 413, "request body larger than 1000 bytes"},
        {"no reply in time", "DELETE / HTTP/1.1\r\nHost: shop.localhost\r\n\r\n", true, std::nullopt, 504,
         "no answer from the tunnel client within 200 ms"},
        {"status that is not final", get("shop.localhost"), true, httpResponse("", 101, ""), 502,
         "invalid response from the tunnel client: status code 101"},
        {"no status", get("shop.localhost"), true, httpResponse("", 0, ""), 502, "status code 0"},
        {"field that would split", get("shop.localhost"), true,
         httpResponse("", 200, "", {{"X-A", {"1\r\nX-B: 2"}}}), 502, "value of header X-A"},
        {"field name that is no token", get("shop.localhost"), true, httpResponse("", 200, "", {{"X A", {"1"}}}),
         502, "header name \"X A\""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto pub = co_await publicConn();
      co_await pub->writeAll(asio::buffer(c.request));
      if (c.reachesClient) {
        // Refused requests never went out, so the next one the client sees
        // is this case's.
        auto req = co_await nextOfType(ctl, "http_request");
        EXPECT_TRUE(req);
        if (req) {
          // Takes the method off the raw request, as "DELETE" from "DELETE / HTTP/1.1", to check
          // that this message belongs to the current case and not to an earlier one.
          EXPECT_EQ(req->Method, c.request.substr(0, c.request.find(' ')));
        }
        if (req && c.reply) {
          // A copy, because the cases are const and the server picks the id only when the request
          // comes in.
          auto reply = *c.reply;
          reply.ID = req->ID;
          co_await ctl.send(reply);
        }
      }
      boost::beast::flat_buffer buf;
      auto res = co_await readResponse(pub, buf);
      expectAnswer(res, c.status, c.text);
    }

    // The first request on a connection picks the tunnel; a later one for
    // another host is refused rather than sent to the wrong client.
    {
      auto pub = co_await publicConn();
      co_await pub->writeAll(asio::buffer(get("shop.localhost")));
      auto first = co_await nextOfType(ctl, "http_request");
      EXPECT_TRUE(first);
      if (first) co_await ctl.send(httpResponse(first->ID, 204, ""));
      boost::beast::flat_buffer buf;
      auto ok = co_await readResponse(pub, buf);
      EXPECT_TRUE(ok && ok->result_int() == 204);
      // No tunnel is called "other", but the answer is 421 and not 404: on a connection that
      // already has its tunnel, the host is compared with that one first.
      co_await pub->writeAll(asio::buffer(get("other.localhost")));
      auto res = co_await readResponse(pub, buf);
      expectAnswer(res, 421, "this connection serves shop.localhost, not other.localhost");
    }

    // A tunnel whose client leaves while a request waits answers it at once.
    auto pub = co_await publicConn();
    co_await pub->writeAll(asio::buffer(get("shop.localhost")));
    auto req = co_await nextOfType(ctl, "http_request");
    EXPECT_TRUE(req);
    // Must happen within the 200 ms reply timeout, or the answer would be the 504 of the case
    // above instead of this 502.
    ctl.conn->close();
    boost::beast::flat_buffer buf;
    auto res = co_await readResponse(pub, buf);
    expectAnswer(res, 502, "the tunnel client went away before it answered");
  });
}

// The same tunnels with the client's connections wrapped in WebSockets. The bearer depends on the
// purpose: the server's token for control and proxy connections, the stream key for a stream.
TEST_F(DevServerHTTPTest, ConnectorCarriesControlAndDataConnections) {
  devserver::Options o;
  o.capabilities = {"http-stream-v1"};
  o.token = "s3cret";
  start(o);
  run([&]() -> asio::awaitable<void> {
    // An HTTP tunnel whose control and stream connections are WebSockets.
    auto reg = httpRegister("shop");
    // The registration still carries the token itself; the WebSocket's bearer does not replace it.
    reg.Key = "s3cret";
    auto [ctl, reply] = co_await client->registered(reg, true);
    EXPECT_EQ(reply.Subdomain, "shop");
    auto pub = co_await publicConn();
    co_await pub->writeAll(asio::buffer(get("shop.localhost")));
    auto announce = co_await nextOfType(ctl, "http_stream");
    EXPECT_TRUE(announce);
    if (!announce) co_return;

    // The bearer of a stream's WebSocket is its stream key.
    auto wrongBearer = co_await client->dialConnector("s3cret", reply.ClientID);
    EXPECT_TRUE(wrongBearer);
    if (wrongBearer) {
      // The upgrade was accepted, since the server cannot tell from it what the connection is for.
      // Only this hello shows that it is for a stream, and although the hello is correct, the
      // bearer does not match.
      co_await wrongBearer->send(streamHello(reply.StreamKey, reply.ClientID, announce->ID));
      co_await expectClosed(*wrongBearer->conn, "stream WebSocket with the token as bearer");
    }
    // The refused attempt has left the stream waiting, so the same announcement can still be
    // claimed.
    auto data = co_await client->dialConnector(reply.StreamKey, reply.ClientID);
    EXPECT_TRUE(data) << data.error().text();
    if (!data) co_return;
    co_await data->send(streamHello(reply.StreamKey, reply.ClientID, announce->ID));
    co_await expectBytes(*data->conn, get("shop.localhost"), "stream data");
    // More than one WebSocket message's worth each way.
    std::string big(100'000, '\0');
    // Multiplying by the odd number 7 runs through all 256 byte values before repeating, so zero
    // bytes and bytes that are not valid text are sent too, and lost or swapped bytes show up.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 1);
    std::string up, down;
    // The four run at once because a write of this size may not finish until the other end reads.
    // The lambdas are temporaries, but they live to the end of the full expression, and so until
    // the co_await is done and their captures are no longer needed.
    co_await ([&]() -> asio::awaitable<void> { co_await data->conn->writeAll(asio::buffer(big)); }() &&
              [&]() -> asio::awaitable<void> { co_await pub->writeAll(asio::buffer(big)); }() &&
              [&]() -> asio::awaitable<void> { down = co_await readBytes(*pub, big.size(), 5s); }() &&
              [&]() -> asio::awaitable<void> { up = co_await readBytes(*data->conn, big.size(), 5s); }());
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of 100,000 bytes.
    EXPECT_TRUE(down == big) << down.size();
    EXPECT_TRUE(up == big) << up.size();

    // A TCP tunnel over the connector: control and proxy data connection.
    auto tcpReg = registerMessage("s3cret", "client-tcp");
    auto [tcpCtl, tcpReply] = co_await client->registered(tcpReg, true);
    // Connecting to the tunnel's public port is what makes the server send the "proxy" message
    // with the id that the data connection must name.
    auto tcpPub = co_await client->connectPublic(static_cast<std::uint16_t>(tcpReply.RemotePort));
    auto proxy = co_await nextOfType(tcpCtl, "proxy");
    EXPECT_TRUE(tcpPub && proxy);
    if (!tcpPub || !proxy) co_return;
    auto tcpData = co_await client->dialConnector("s3cret");
    EXPECT_TRUE(tcpData);
    if (!tcpData) co_return;
    // The hello carries the key from the registration reply, while the WebSocket was opened with
    // the token as its bearer.
    co_await tcpData->send(testsupport::proxyHello(tcpReply.Key, tcpReply.ClientID, proxy->ID));
    co_await tcpData->sendRaw("over the connector");
    co_await expectBytes(*tcpPub, "over the connector", "tcp public");
  });
}

TEST_F(DevServerHTTPTest, ConnectorTakesAnEmptyToken) {
  // Without -token the client's bearer is empty, which reaches the server
  // as a bare "Bearer".
  start();
  run([&]() -> asio::awaitable<void> {
    auto [ctl, reply] = co_await client->registered(httpRegister("shop"), true);
    EXPECT_EQ(reply.Subdomain, "shop");
  });
}

// Refusals come at three points: a wrong path fails the upgrade, a wrong bearer or a text message
// closes the WebSocket after it has opened, and a request without an upgrade gets a plain HTTP
// answer.
TEST_F(DevServerHTTPTest, ConnectorRefusals) {
  devserver::Options o;
  o.token = "s3cret";
  start(o);
  run([&]() -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::string path;
      std::string want;
    };
    // The path must match exactly; even a query or a trailing slash added to the right one gives
    // 404.
    const std::vector<Case> cases = {
        {"other path", "/_connector/ws", "refused with HTTP status 404"},
        {"path with a query", "/_connector/wss?x=1", "refused with HTTP status 404"},
        {"trailing slash", "/_connector/wss/", "refused with HTTP status 404"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto ws = co_await client->dialConnector("s3cret", "", c.path);
      EXPECT_FALSE(ws);
      if (!ws) {
        EXPECT_EQ(ws.error().text().rfind(c.want, 0), 0u) << ws.error().text();
      }
    }
    // A control connection's bearer must be the server's token, as its
    // registration's is.
    auto wrong = co_await client->dialConnector("guess");
    EXPECT_TRUE(wrong);
    if (wrong) {
      // The registration has the right key, so the bearer alone is the reason for the close.
      co_await wrong->send(registerMessage("s3cret"));
      co_await expectClosed(*wrong->conn, "control WebSocket with a wrong bearer");
    }
    // Text messages are not part of the byte stream.
    auto text = co_await client->dialConnector("s3cret");
    EXPECT_TRUE(text);
    if (text) {
      // The static_cast is not checked at run time: it relies on dialConnector() making exactly
      // this type, a WebSocket over TLS over TCP, and must change along with it.
      auto& ws = static_cast<tunnel::WebSocketConn<asio::ssl::stream<asio::ip::tcp::socket>>&>(*text->conn).webSocket();
      // Applies to the messages written from here on. The payload is a valid registration, so only
      // the message type can be what the server objects to.
      ws.text(true);
      co_await ws.async_write(asio::buffer(tunnel::EncodeMessage(registerMessage("s3cret"))),
                              asio::as_tuple(asio::use_awaitable));
      co_await expectClosed(*text->conn, "control WebSocket speaking text");
    }
    // A plain HTTP request to the TLS port is no upgrade.
    auto plain = co_await client->dial();
    EXPECT_TRUE(plain);
    if (plain) {
      co_await plain->sendRaw("GET /_connector/wss HTTP/1.1\r\nHost: x\r\n\r\n");
      // Twelve bytes are just the version, a space and the status: 8 + 1 + 3.
      const std::string got = co_await readBytes(*plain->conn, 12);
      EXPECT_EQ(got, "HTTP/1.1 426");
    }
  });
  // Two of the attempts above sent a well-formed registration. Neither may have been taken in as a
  // message before its connection was closed.
  EXPECT_TRUE(seenOfType("register").empty());
}

}  // namespace
