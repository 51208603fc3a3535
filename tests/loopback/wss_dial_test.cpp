// The WebSocket connector dial over loopback: the opening request a control
// connection and a stream connection send, the TLS settings it shares with
// the TLS dial, and how each failure reads.
#include "core/client.hpp"
#include "dial_fixture.hpp"
#include "loopback_tls_server.hpp"
#include "loopback_ws_server.hpp"
#include "test_certs.hpp"
#include "transport/wss_dial.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::DialTest;
using testsupport::errorText;
using testsupport::LoopbackWSServer;

// Adds nothing to DialTest: settings(), runDial() and ioc are inherited, and the separate type
// gives these tests a suite name of their own.
class WSSDial : public DialTest {};

TEST_F(WSSDial, OpeningRequestCarriesTheCredentialsOfItsUse) {
  auto cert = testsupport::selfSigned({"127.0.0.1"});
  LoopbackWSServer server(testsupport::serverContext(cert));
  struct Case {
    const char* name;
    std::string token;
    std::string clientID;
  };
  const Case cases[] = {
      {"control connection: token only", "auth-token", ""},
      {"stream connection: stream key and client id", "stream-key-0123456789abcdef0123456789", "client-7"},
  };
  // Counts the requests expected so far, because both cases dial one server and its list keeps the
  // earlier ones: the first pass waits for 1, the second for 2, and back() is the current case's
  // request.
  std::size_t seen = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::config c = settings();
    c.serverAddr = server.url();
    c.certFingerprint = cert.fingerprint();
    auto r = runDial([&] { return velmora::dialWSS(c, tc.token, tc.clientID); });
    ASSERT_TRUE(r) << r.error().text();
    auto reqs = server.waitRequests(++seen);
    ASSERT_EQ(reqs.size(), seen);
    const auto& req = reqs.back();
    EXPECT_EQ(req.target, "/_connector/wss");
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(req.header("Authorization"), "Bearer " + tc.token);
    // Checked in both directions: an empty client id must leave the header out altogether, not
    // send it with an empty value.
    EXPECT_EQ(req.has("X-Tunnel-Client-ID"), !tc.clientID.empty());
    if (!tc.clientID.empty()) {
      EXPECT_EQ(req.header("X-Tunnel-Client-ID"), tc.clientID);
      // Looks for the exact spelling with a lower-case d, which the lookup by "X-Tunnel-Client-ID"
      // above does not pin down.
      bool canonical = false;
      for (const auto& f : req.fields) canonical |= f.first == "X-Tunnel-Client-Id";
      EXPECT_TRUE(canonical);
    }
    EXPECT_FALSE(req.has("Sec-WebSocket-Extensions")) << "compression offered";
    EXPECT_FALSE(req.has("Sec-WebSocket-Protocol"));
    // The server side wraps its WebSocket in the same adapter and echoes.
    auto conn = *r;
    testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
      // 70000 bytes cannot fit the 8192-byte buffer, so the loop needs at least nine reads, and
      // the final comparison shows whether bytes were lost between them.
      const std::string data(70000, 'd');
      co_await conn->writeAll(asio::buffer(data));
      std::string got;
      char buf[8192];
      while (got.size() < data.size()) {
        auto rr = co_await conn->readSome(asio::buffer(buf));
        if (rr.ec) break;
        got.append(buf, rr.bytes);
      }
      EXPECT_EQ(got, data);
      conn->close();
    });
    // An io_context that ran out of work stays stopped, and a later run would return at once
    // without doing anything; restart() clears that state for the next case.
    ioc.restart();
  }
}

TEST_F(WSSDial, FailuresReadAsConnectorDialFailures) {
  auto cert = testsupport::selfSigned({"127.0.0.1"});
  auto other = testsupport::selfSigned({"127.0.0.1"});
  LoopbackWSServer open(testsupport::serverContext(cert));
  LoopbackWSServer refusing(testsupport::serverContext(cert), {}, 401);
  testsupport::LoopbackTLSServer silent(testsupport::LoopbackTLSServer::Mode::silent);
  struct Case {
    const char* name;
    std::string server;
    std::string pin;
    std::string error;
    // The silent-server case alone overrides this, with 100ms, because it has to sit out the whole
    // limit.
    std::chrono::milliseconds timeout = 3s;
  };
  // The pin decides how far a case gets: a matching one lets the TLS handshake pass so that the
  // 401 is seen, and an empty one leaves ordinary verification, which a self-signed certificate
  // fails.
  const Case cases[] = {
      {"upgrade refused", refusing.url(), cert.fingerprint(),
       "WSS connector dial failed: websocket handshake refused with HTTP status 401"},
      {"pin mismatch", open.url(), other.fingerprint(),
       "WSS connector dial failed: certificate fingerprint mismatch: expected " + other.fingerprint() + ", got " +
           cert.fingerprint()},
      {"unverifiable certificate without pin", open.url(), "",
       "WSS connector dial failed: tls handshake: certificate verification failed: self-signed certificate"},
      {"server that never answers", "wss://" + silent.address() + "/_connector/wss", "",
       "WSS connector dial failed: tls handshake: i/o timeout", 100ms},
      {"address that is not a connector URL", open.url("/other"), cert.fingerprint(),
       "WSS server must be wss://host[:port]/_connector/wss without credentials or query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::config c = settings();
    c.serverAddr = tc.server;
    c.certFingerprint = tc.pin;
    c.limits.dial = tc.timeout;
    auto r = runDial([&] { return velmora::dialWSS(c, "token", ""); });
    // The whole text is compared, so the prefix counts too: the malformed address is the one case
    // reported without "WSS connector dial failed".
    EXPECT_EQ(errorText(r), tc.error);
  }
}

TEST_F(WSSDial, LineBreaksInCredentialsNeverReachTheServer) {
  auto cert = testsupport::selfSigned({"127.0.0.1"});
  LoopbackWSServer server(testsupport::serverContext(cert));
  struct Case {
    const char* name;
    std::string token;
    std::string clientID;
    std::string error;
  };
  // Put unchanged into a header, "t\r\nX-Admin: 1" would end the Authorization line after t and
  // start a second header. The NUL case passes its length, 6, because a string built from the bare
  // literal would stop at the NUL and hold just "t".
  const Case cases[] = {
      {"token with CR LF and a forged header", "t\r\nX-Admin: 1", "",
       "WSS connector dial failed: token contains CR, LF or NUL"},
      {"token with a bare LF", "t\nX-Admin: 1", "", "WSS connector dial failed: token contains CR, LF or NUL"},
      {"token with NUL", std::string("t\0rest", 6), "", "WSS connector dial failed: token contains CR, LF or NUL"},
      {"client id with CR LF", "stream-key", "client-7\r\nX-Admin: 1",
       "WSS connector dial failed: client id contains CR, LF or NUL"},
      {"client id with a bare CR", "stream-key", "client-7\rX",
       "WSS connector dial failed: client id contains CR, LF or NUL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::config c = settings();
    c.serverAddr = server.url();
    c.certFingerprint = cert.fingerprint();
    auto r = runDial([&] { return velmora::dialWSS(c, tc.token, tc.clientID); });
    EXPECT_EQ(errorText(r), tc.error);
  }
  // One wait covers all five cases, since they share the server. It must come before the valid
  // dial below, which adds a request of its own.
  EXPECT_TRUE(server.waitRequests(1, 200ms).empty()) << "a refused credential reached the server";

  // Tabs and other text are legal in a header value and still go through.
  velmora::config c = settings();
  c.serverAddr = server.url();
  c.certFingerprint = cert.fingerprint();
  auto r = runDial([&] { return velmora::dialWSS(c, "tok\ten", "client-7"); });
  ASSERT_TRUE(r) << r.error().text();
  (*r)->close();
  auto reqs = server.waitRequests(1);
  // Also guards the reqs[0] below; a second entry would mean a refused credential arrived late.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok\ten");
}
