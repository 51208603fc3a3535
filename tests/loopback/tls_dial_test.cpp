// The TLS dial to the tunnel server over loopback: the certificate pin in
// place of verification, chain and name verification without it, the one
// dial deadline, cancellation by the caller, the errors a failed dial shows,
// and the transport choice of the control connection.
#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"
#include "core/client.hpp"
#include "dial_fixture.hpp"
#include "ipv6_loopback.hpp"
#include "loopback_tls_server.hpp"
#include "loopback_ws_server.hpp"
#include "platform/tcp_options.hpp"
#include "test_certs.hpp"
#include "core/text.hpp"
#include "transport/server_dial.hpp"
#include "async/cancellation.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::DialTest;
using testsupport::errorText;
using testsupport::LoopbackTLSServer;
using testsupport::TestCA;
using testsupport::TestCert;
using testsupport::selfSigned;

namespace {

// Compared as a whole line through logCount, so this text has to match the client's log message
// character for character.
constexpr const char* kPinLog = "[client] Explicit server certificate pin enabled";

// The unsigned char parameter matters: std::toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Puts a colon before each pair of digits but the first, so "a1b2c3" becomes "a1:b2:c3". An odd
// last digit would form a group of its own.
std::string withColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// A port with nothing listening on it.
unsigned short closedPort() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, so a later connect to that number is refused as long as nothing else has taken the
  // port.
  asio::io_context ioc;
  asio::ip::tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

int sockOpt(int fd, int level, int name) {
  // If getsockopt fails, -1 stays in place. None of the values the tests expect is -1, so a failed
  // query shows up as a mismatch.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

}  // namespace

// Adds only a suite name; settings(), runDial(), logCount() and the io_context ioc are inherited
// from DialTest.
class ServerDial : public DialTest {};

// Serves one certificate per case and dials with a pin. The pin has to settle the outcome both
// ways: a match is enough for a self-signed or wrongly named certificate, and a mismatch refuses a
// chain that would otherwise verify.
TEST_F(ServerDial, PinReplacesVerificationAndDecidesAlone) {
  TestCA ca;
  const TestCert self = selfSigned({"localhost"});
  const TestCert trusted = ca.issue({"localhost"});
  const TestCert elsewhere = selfSigned({"other.example"});
  struct Case {
    const char* name;
    // A reference to one of the certificates declared above, which have to outlive the table.
    const TestCert& served;
    std::string pin;
    std::string error;  // empty: the dial succeeds
  };
  const Case cases[] = {
      {"self-signed certificate whose digest is the pin", self, self.fingerprint(), ""},
      // Start-up lower-cases the flag, so a pin typed in capitals arrives like this.
      {"pin typed in upper case", self, velmora::asciiLower(upper(self.fingerprint())), ""},
      {"pin names the certificate, host name differs", elsewhere, elsewhere.fingerprint(), ""},
      {"pin with colons never matches", self, withColons(self.fingerprint()),
       "certificate fingerprint mismatch: expected " + withColons(self.fingerprint()) + ", got " +
           self.fingerprint()},
      {"trusted chain with another digest is refused", trusted, self.fingerprint(),
       "certificate fingerprint mismatch: expected " + self.fingerprint() + ", got " + trusted.fingerprint()},
  };
  // Trusts the test CA, so the last case would pass ordinary verification for localhost. Its
  // refusal can then come only from the digest.
  settings().extraServerRootsPEM = ca.cert().certPEM;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(tc.served));
    // A copy for each case, so the address and pin set below do not carry over into the next one.
    velmora::config c = settings();
    c.serverAddr = "localhost:" + std::to_string(server.port());
    c.certFingerprint = tc.pin;
    // The log keeps growing across cases, so the check after the dial is on the difference: one
    // notice per dial, whether it succeeds or is refused.
    const auto before = logCount(kPinLog);
    auto r = runDial([&] { return velmora::dialTLS(c); });
    EXPECT_EQ(errorText(r), tc.error);
    EXPECT_EQ(logCount(kPinLog), before + 1);
    if (r) (*r)->close();
    auto recs = server.waitRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    // The server name is still sent when a pin is set, even in the case where the certificate
    // names another host.
    EXPECT_EQ(recs[0].serverName, "localhost");
    // After a refusal the test has no connection it could close, so a close seen by the server
    // must come from the dial itself. After a success the test has closed the connection, and the
    // record would prove nothing.
    if (!tc.error.empty()) {
      EXPECT_TRUE(recs[0].clientClosed);
    }
  }
}

TEST_F(ServerDial, VerifiesChainAndNameWithoutPin) {
  TestCA ca;
  // This CA's root is never added to the settings, so a chain from it has no trusted end even
  // though the name on the certificate matches.
  TestCA stranger("Unknown CA");
  struct Case {
    const char* name;
    TestCert served;
    std::string host;
    std::string error;
    // Server name the server should see in the handshake. It is empty for IP addresses, because
    // the TLS server name extension carries DNS names only.
    std::string sni;
  };
  const Case cases[] = {
      {"chain to a trusted root, matching name", ca.issue({"localhost"}), "localhost", "", "localhost"},
      {"certificate for another name", ca.issue({"other.example"}), "localhost",
       "tls handshake: certificate verification failed: hostname mismatch", "localhost"},
      {"IP address named in the certificate, no SNI", ca.issue({"127.0.0.1"}), "127.0.0.1", "", ""},
      {"IP address not named in the certificate", ca.issue({"localhost"}), "127.0.0.1",
       "tls handshake: certificate verification failed: IP address mismatch", ""},
      {"untrusted root", stranger.issue({"localhost"}), "localhost",
       "tls handshake: certificate verification failed: unable to get local issuer certificate", "localhost"},
      {"self-signed", selfSigned({"localhost"}), "localhost",
       "tls handshake: certificate verification failed: self-signed certificate", "localhost"},
  };
  settings().extraServerRootsPEM = ca.cert().certPEM;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(tc.served));
    velmora::config c = settings();
    c.serverAddr = tc.host + ":" + std::to_string(server.port());
    auto r = runDial([&] { return velmora::dialTLS(c); });
    EXPECT_EQ(errorText(r), tc.error);
    if (r) (*r)->close();
    auto recs = server.waitRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].serverName, tc.sni);
    // The client sends its Finished message only after accepting the certificate, so the server's
    // handshake completes exactly in the cases where the dial succeeds.
    EXPECT_EQ(recs[0].handshakeOK, tc.error.empty());
    if (!tc.error.empty()) {
      EXPECT_TRUE(recs[0].clientClosed) << "refused connection left open";
    }
  }
  // None of these dials has a pin, so the notice must not have been logged at all.
  EXPECT_EQ(logCount(kPinLog), 0u);
}

// A server name that cannot be checked fails the dial: the check is never
// quietly left out, so a certificate a trusted root made out to another
// name is not taken, and no handshake completes.
TEST_F(ServerDial, NameThatCannotBeCheckedFailsClosed) {
  TestCA ca;
  settings().extraServerRootsPEM = ca.cert().certPEM;
  struct Case {
    const char* name;
    const char* bindHost;
    std::string hostPart;  // before ":port"
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty host", "127.0.0.1", "", "tls: no server name to check the certificate against"},
  };
  // The scoped address needs a server bound to ::1, so the case is added only on machines that
  // have IPv6 loopback.
  if (testsupport::haveIPv6Loopback()) {
    // A certificate holds an IP address as bare address bytes with no place for a zone such as
    // %lo, so this name has nothing to be compared with.
    cases.push_back({"scoped IPv6 address", "::1", "[::1%lo]",
                     "tls: server name \"::1%lo\" cannot be checked against the certificate"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(ca.issue({"other.example"})), {},
                             tc.bindHost);
    velmora::config c = settings();
    // An empty hostPart leaves just a colon and the port, for example ":4433".
    c.serverAddr = tc.hostPart + ":" + std::to_string(server.port());
    auto r = runDial([&] { return velmora::dialTLS(c); });
    EXPECT_EQ(errorText(r), tc.error);
    if (r) (*r)->close();
    // The loop also accepts an empty list: the dial may fail before it reaches the server. What
    // must not appear is a record of a completed handshake.
    for (const auto& rec : server.waitRecords(1)) EXPECT_FALSE(rec.handshakeOK);
  }
}

TEST_F(ServerDial, HandshakeThatNeverAnswersEndsAtTheDeadline) {
  // Has to be set before the settings are copied into c, or the dial would run with the fixture's
  // own limit.
  settings().limits.dial = 100ms;
  LoopbackTLSServer server(LoopbackTLSServer::Mode::silent);
  velmora::config c = settings();
  c.serverAddr = server.address();
  std::chrono::nanoseconds took{};
  auto r = runDial([&] { return velmora::dialTLS(c); }, &took);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tls handshake: i/o timeout");
  // The added "tls handshake" text must not hide the cause: callers can still compare the code
  // with timed_out.
  EXPECT_EQ(r.error().code(), asio::error::timed_out);
  // The lower bound, 10 ms under the limit, shows the dial really waited instead of failing early.
  // The upper one leaves a slow machine plenty of room.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  auto recs = server.waitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].clientClosed);
}

TEST_F(ServerDial, CallerCancellationAbortsTheContextDialOnly) {
  LoopbackTLSServer server(LoopbackTLSServer::Mode::silent);
  velmora::config c = settings();
  c.serverAddr = server.address();

  // Raced against a timer, the dial loses and gives its connection up well
  // before its own deadline (a sanitized build on a busy machine is slow to
  // unwind, hence the wide margin).
  c.limits.dial = 10s;
  {
    auto strand = asio::make_strand(ioc);
    testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(strand, 50ms);
      const auto t0 = async::Clock::now();
      // The operator takes the first side that finishes without an exception and cancels the
      // other. The dial returns its errors as a value, so even a failed dial would win with index
      // 0; index 1 means the timer ended first.
      auto won = co_await (velmora::dialTLS(c) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      EXPECT_EQ(won.index(), 1u);
      // The operator waits for the cancelled side to unwind before it returns, so this time
      // includes the dial's clean-up. Staying under 5 s rules out that the 10 s deadline ended it.
      EXPECT_LT(async::Clock::now() - t0, 5s);
    });
    // An io_context that has run out of work is stopped, and later runs would return at once
    // without this call.
    ioc.restart();
    auto recs = server.waitRecords(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_TRUE(recs[0].clientClosed);
  }

  // Cancelled through its slot, it reports the cancellation; the dials
  // without a context run on to their own deadline.
  c.limits.dial = 2s;
  struct Case {
    const char* name;
    bool cancellable;
  };
  for (const auto& tc : {Case{"dialTLS", true}, Case{"dialServer without cancellation", false}}) {
    SCOPED_TRACE(tc.name);
    asio::cancellation_signal sig;
    // Stays empty until the dial returns, which tells a dial that never finished from one that
    // failed.
    std::optional<velmora::dialResult> out;
    std::chrono::nanoseconds took{};
    const auto t0 = async::Clock::now();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          // Both branches get the same signal. The wrapper keeps it from dialServer, so that dial
          // should end by its deadline and not by the cancellation.
          auto dial = tc.cancellable ? velmora::dialTLS(c) : async::withoutCancellation(velmora::dialServer(c, {}));
          out.emplace(co_await std::move(dial));
          took = async::Clock::now() - t0;
        },
        asio::bind_cancellation_slot(sig.slot(), asio::detached));
    asio::steady_timer t(ioc, 30ms);
    // Terminal is the type a coroutine started with co_spawn reacts to by default; a weaker
    // request such as partial or total would be filtered out.
    t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
    // Returns early once no work is left. The 5 s leave room for the 2 s deadline and turn a hang
    // into a failure at the check on out.
    ioc.run_for(5s);
    ioc.restart();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(*out);
    if (tc.cancellable) {
      EXPECT_EQ(out->error().text(), "tls handshake: operation was canceled");
      // The signal comes after about 30 ms, so ending within 1 s means the cancellation took
      // effect, not the 2 s deadline.
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_EQ(out->error().text(), "tls handshake: i/o timeout");
      EXPECT_GE(took, 1990ms);
    }
  }
}

TEST_F(ServerDial, NoDeadlineIsLeftOnTheConnection) {
  // Room for a handshake on a busy machine, and the server speaks only well
  // after the dial's deadline has passed.
  settings().limits.dial = 2s;
  auto cert = selfSigned({"localhost"});
  LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(cert),
                           [](async::StreamConnPtr conn) -> asio::awaitable<void> {
                             // Counted from the server's side of a finished handshake, this runs
                             // past the dial's 2 s limit. A deadline left on the connection would
                             // end the client's read with a timeout before "late" is sent.
                             co_await testsupport::sleepFor(2500ms);
                             co_await conn->writeAll(asio::buffer(std::string("late")));
                             char b[8];
                             // Keeps the handler, and with it the server's end, waiting until the
                             // client closes.
                             co_await conn->readSome(asio::buffer(b));
                           });
  velmora::config c = settings();
  c.serverAddr = server.address();
  c.certFingerprint = cert.fingerprint();
  auto r = runDial([&] { return velmora::dialTLS(c); });
  ASSERT_TRUE(r) << r.error().text();
  auto conn = *r;
  testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
    char buf[8];
    auto rr = co_await conn->readSome(asio::buffer(buf));
    EXPECT_FALSE(rr.ec) << rr.ec.message();
    EXPECT_EQ(std::string(buf, rr.bytes), "late");
    conn->close();
  });
}

TEST_F(ServerDial, FailedDialsNameWhatFailed) {
  const auto port = std::to_string(closedPort());
  struct Case {
    std::string addr;
    std::string error;
  };
  // Only the first case gets as far as a connect. The other four fail on the form of the address,
  // and their errors quote it exactly as it was configured.
  const Case cases[] = {
      {"127.0.0.1:" + port, "dial tcp 127.0.0.1:" + port + ": connect: connection refused"},
      {"localhost", "dial tcp localhost: missing port in address"},
      {"::1:443", "dial tcp ::1:443: too many colons in address"},
      {"[::1", "dial tcp [::1: missing ']' in address"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port \"http\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    velmora::config c = settings();
    c.serverAddr = tc.addr;
    auto r = runDial([&] { return velmora::dialServer(c, {c.authToken, ""}); });
    EXPECT_EQ(errorText(r), tc.error);
  }
}

TEST_F(ServerDial, ConnectionsComeBackTuned) {
  auto cert = selfSigned({"localhost"});
  LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(cert));
  velmora::config c = settings();
  c.serverAddr = server.address();
  c.certFingerprint = cert.fingerprint();
  auto r = runDial([&] { return velmora::dialTLS(c); });
  ASSERT_TRUE(r) << r.error().text();
  // The dial returns the general connection type; the socket and the TLS handle are reachable only
  // through the concrete class.
  auto* tls = dynamic_cast<async::TlsConn*>(r->get());
  ASSERT_NE(tls, nullptr);
  const int fd = tls->socket().native_handle();
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(sockOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds: after 15 s of silence the first probe goes out, and the interval below spaces the
  // following ones.
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  // A silent path ends the connection within the dead-path limit, with or
  // without data in flight.
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  // In milliseconds, unlike the keepalive values, so 35 s. It limits how long sent data may stay
  // unacknowledged, and on Linux it also overrides the probe count when an idle connection is
  // being probed.
  EXPECT_EQ(sockOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 35000);
  // The cheaper of the AES-GCM suites, which the client offers first.
  EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(tls->nativeHandle())), "TLS_AES_128_GCM_SHA256");
  (*r)->close();
}

class ControlTransport : public DialTest {};

// Both servers live through all cases, so the request counts in the table add up and the order of
// the cases matters.
TEST_F(ControlTransport, SchemeAndProtocolChooseTheTransport) {
  auto cert = selfSigned({"127.0.0.1"});
  auto ctx = testsupport::serverContext(cert);
  testsupport::LoopbackWSServer ws(ctx);
  LoopbackTLSServer tls(LoopbackTLSServer::Mode::tls, ctx);
  const std::string wsAuthority = "127.0.0.1:" + std::to_string(ws.port());
  struct Case {
    const char* name;
    std::string server;
    std::string protocol;
    std::string error;
    std::size_t wsRequests;  // opening handshakes seen by the WebSocket server so far
  };
  // The WebSocket count goes 0, 1, 2 and then stays at 2: the two refused cases must fail before
  // an opening handshake is sent.
  const Case cases[] = {
      {"TLS address", tls.address(), "tcp", "", 0},
      {"connector URL for an HTTP tunnel", "wss://" + wsAuthority + "/_connector/wss", "http", "", 1},
      {"connector URL with the scheme in capitals", "WSS://" + wsAuthority + "/_connector/wss", "http", "", 2},
      {"connector URL once the tunnel is no longer HTTP", "wss://" + wsAuthority + "/_connector/wss", "tcp",
       "WSS connector is web-only", 2},
      {"capitals, not HTTP", "Wss://" + wsAuthority + "/_connector/wss", "udp", "WSS connector is web-only", 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::config c = settings();
    c.serverAddr = tc.server;
    c.protocol = tc.protocol;
    c.authToken = "secret-token";
    // Both servers share one TLS context, so the same pin fits either transport.
    c.certFingerprint = cert.fingerprint();
    auto r = runDial([&] { return velmora::dialControl(c, c.protocol); });
    EXPECT_EQ(errorText(r), tc.error);
    if (r) {
      // A connection over WebSocket is not a TlsConn, so the failed cast identifies it; the next
      // check expects that for just the addresses written as URLs.
      const bool isWS = dynamic_cast<async::TlsConn*>(r->get()) == nullptr;
      EXPECT_EQ(isWS, tc.server.find("://") != std::string::npos);
      // Either transport carries bytes both ways.
      auto conn = *r;
      testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
        co_await conn->writeAll(asio::buffer(std::string("ping")));
        char buf[8];
        auto rr = co_await conn->readSome(asio::buffer(buf));
        // The test relies on both loopback servers sending back what they receive.
        EXPECT_EQ(std::string(buf, rr.bytes), "ping");
        conn->close();
      });
      ioc.restart();
    }
    // The exact size is compared, so a request too many fails the case just as a missing one does.
    EXPECT_EQ(ws.waitRequests(tc.wsRequests, 1s).size(), tc.wsRequests);
  }
}
