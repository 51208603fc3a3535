// Connections to the local web origin over loopback: the origin CA file, full
// verification of an https origin (names, IP addresses, trust anchors), plain
// TCP for http, and the failures a dial reports.
#include "async/socket_conn.hpp"
#include "async/tls_conn.hpp"
#include "core/client.hpp"
#include "dial_fixture.hpp"
#include "loopback_tls_server.hpp"
#include "http/origin_ca.hpp"
#include "http/origin_dial.hpp"
#include "ipv6_loopback.hpp"
#include "test_certs.hpp"
#include "transport/tcp_dial.hpp"
#include "transport/tls_handshake.hpp"
#include "tunnel/origin.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::DialTest;
using testsupport::errorText;
using testsupport::LoopbackTLSServer;
using testsupport::TempFile;
using testsupport::TestCA;
using testsupport::TestCert;

// Tests here dial a loopback server and judge the result from both ends. The client side gives an
// error text, where errorText yields "" for success, and a connection whose dynamic type tells TLS
// from plain TCP. The server side gives records of the SNI name, the first bytes and whether the
// client closed. Trust comes from a context that loadOriginCA builds from a temporary PEM file, or
// from a null context.
class OriginDial : public DialTest {};

TEST_F(OriginDial, OriginCAFileNeedsACertificate) {
  TestCA ca;
  const TestCert leaf = ca.issue({"localhost"});
  // The PEM markers are well formed but the bytes between them are no certificate, so the loader
  // finds a block and then fails to parse it.
  const std::string garbageCert = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  // The first three contents must all give the same "no CA certificate" error. The last puts the
  // CA at the very end, so it loads only if the loader passes over a key, a broken block and stray
  // text first.
  const Case cases[] = {
      {"empty file", "", false},
      {"private key only", leaf.keyPEM, false},
      {"a block that does not parse", garbageCert, false},
      {"CA among a key and a broken block", leaf.keyPEM + garbageCert + "notes\n" + ca.cert().certPEM, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempFile file(tc.content);
    auto tls = velmora::loadOriginCA(file.path());
    if (!tc.ok) {
      ASSERT_FALSE(tls);
      EXPECT_EQ(tls.error().text(), "file contains no CA certificate");
      continue;
    }
    ASSERT_TRUE(tls) << tls.error().text();
    // The file's CA is trusted for an origin whose certificate chains to it.
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(leaf));
    // A successful load does not show which certificate became trusted, so a real dial has to
    // verify a leaf issued by that CA.
    auto r = runDial([&] {
      return velmora::dialOrigin("https://localhost:" + std::to_string(server.port()), *tls,
                                 settings().limits.dial);
    });
    EXPECT_TRUE(r) << errorText(r);
    if (r) (*r)->close();
  }

  // An unreadable file is a different failure from one without certificates: its message must name
  // the path.
  auto missing = velmora::loadOriginCA("/nonexistent/velmora-origin-ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("/nonexistent/velmora-origin-ca.pem"), std::string::npos)
      << missing.error().text();
}

TEST_F(OriginDial, HTTPSOriginIsAlwaysVerified) {
  TestCA ca;
  TempFile caFile(ca.cert().certPEM);
  auto originTLS = velmora::loadOriginCA(caFile.path());
  ASSERT_TRUE(originTLS) << originTLS.error().text();
  struct Case {
    const char* name;
    TestCert served;
    std::string host;  // as written in the origin URL
    bool withOriginCA;
    // Empty means the dial must succeed; otherwise the whole text has to match, prefix included.
    std::string error;
    // SNI carries DNS names only, so rows that dial an IP address expect an empty name here.
    std::string sni;
  };
  std::vector<Case> cases = {
      {"chain to the file's CA", ca.issue({"localhost"}), "localhost", true, "", "localhost"},
      {"certificate for another name", ca.issue({"other.example"}), "localhost", true,
       "HTTPS origin verification failed: tls handshake: certificate verification failed: hostname mismatch",
       "localhost"},
      {"IP address origin named by the certificate", ca.issue({"127.0.0.1"}), "127.0.0.1", true, "", ""},
      {"IP address origin not named by the certificate", ca.issue({"localhost"}), "127.0.0.1", true,
       "HTTPS origin verification failed: tls handshake: certificate verification failed: IP address mismatch",
       ""},
      {"self-signed origin", testsupport::selfSigned({"localhost"}), "localhost", true,
       "HTTPS origin verification failed: tls handshake: certificate verification failed: self-signed certificate",
       "localhost"},
      {"no origin CA: system roots only", ca.issue({"localhost"}), "localhost", false,
       "HTTPS origin verification failed: tls handshake: certificate verification failed: unable to get local "
       "issuer certificate",
       "localhost"},
  };
  // The URL needs brackets around the address while the certificate names it bare. The row is
  // added only where the host has an IPv6 loopback to listen on.
  if (testsupport::haveIPv6Loopback()) cases.push_back({"IPv6 origin", ca.issue({"::1"}), "[::1]", true, "", ""});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool v6 = tc.host.front() == '[';
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(tc.served), {},
                             v6 ? "::1" : "127.0.0.1");
    const std::string origin = "https://" + tc.host + ":" + std::to_string(server.port());
    auto r = runDial([&] {
      // Without the file's context the dial falls back to the system roots, which do not know the
      // CA made for this test.
      return velmora::dialOrigin(origin, tc.withOriginCA ? *originTLS : nullptr, settings().limits.dial);
    });
    EXPECT_EQ(errorText(r), tc.error);
    if (r) {
      EXPECT_NE(dynamic_cast<async::TlsConn*>(r->get()), nullptr);
      (*r)->close();
    }
    auto recs = server.waitRecords(1);
    // Refused dials leave a record too, since the client sends its server name before it sees the
    // certificate.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].serverName, tc.sni);
    if (!tc.error.empty()) {
      EXPECT_TRUE(recs[0].clientClosed) << "refused origin connection left open";
    }
  }
}

// A fully qualified name's trailing dot is no part of the name sent in SNI
// or checked against the certificate; origin, TLS and WSS dials all name
// their server this way. (The dial is made to the address, as "localhost."
// need not resolve here.)
TEST_F(OriginDial, ATrailingDotIsNoPartOfTheServerName) {
  TestCA ca;
  TempFile caFile(ca.cert().certPEM);
  auto originTLS = velmora::loadOriginCA(caFile.path());
  ASSERT_TRUE(originTLS) << originTLS.error().text();
  LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(ca.issue({"localhost"})));
  // The connection is put together by hand, and the name must be set before the handshake because
  // the first handshake message carries it.
  auto r = runDial([&]() -> asio::awaitable<velmora::dialResult> {
    auto sock = co_await velmora::dialTCP(server.address(), async::Clock::now() + 5s);
    if (!sock) co_return sock.error();
    auto conn = velmora::newTLSConn(std::move(*sock), **originTLS);
    if (auto err = velmora::setServerName(conn->nativeHandle(), "localhost.", true)) co_return err;
    if (auto err = co_await velmora::clientHandshake(*conn, async::Clock::now() + 5s)) co_return err;
    co_return async::StreamConnPtr(conn);
  });
  // The certificate names "localhost" without a dot, so success shows what was checked; the
  // recorded SNI below shows what was sent.
  EXPECT_EQ(errorText(r), "");
  if (r) (*r)->close();
  auto recs = server.waitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].serverName, "localhost");
}

// The file may hold an intermediate alone: the user chose to trust it, so
// a chain that reaches it is enough, whether the origin sends the
// intermediate along or not. Its root is trusted nowhere.
TEST_F(OriginDial, AnOriginCAFileMayHoldAnIntermediateAlone) {
  TestCA root("Velmora Test Root");
  const TestCA inter = root.intermediate("Velmora Test Intermediate");
  const TestCert leaf = inter.issue({"localhost"});
  // Only the intermediate is written. By default OpenSSL wants a chain to end in a self-signed
  // root, so these dials depend on a context that accepts a partial chain.
  TempFile caFile(inter.cert().certPEM);
  auto originTLS = velmora::loadOriginCA(caFile.path());
  ASSERT_TRUE(originTLS) << originTLS.error().text();
  struct Case {
    const char* name;
    std::string chainPEM;
  };
  // With the leaf alone, the client can find the issuer only in its CA file.
  const Case cases[] = {
      {"leaf alone", ""},
      {"leaf with its intermediate", inter.cert().certPEM},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackTLSServer server(LoopbackTLSServer::Mode::tls, testsupport::serverContext(leaf, tc.chainPEM));
    auto r = runDial([&] {
      return velmora::dialOrigin("https://localhost:" + std::to_string(server.port()), *originTLS,
                                 settings().limits.dial);
    });
    EXPECT_EQ(errorText(r), "");
    if (r) (*r)->close();
  }
}

TEST_F(OriginDial, HTTPOriginNeverStartsTLS) {
  TestCA ca;
  TempFile caFile(ca.cert().certPEM);
  auto originTLS = velmora::loadOriginCA(caFile.path());
  ASSERT_TRUE(originTLS);
  LoopbackTLSServer server(LoopbackTLSServer::Mode::plain);
  struct Case {
    const char* name;
    std::string localURL;
    std::string localAddr;
  };
  // In the first row "ignored:1" would break the dial if the local address were used despite the
  // URL; the second leaves the URL empty so that the address is used.
  const Case cases[] = {
      {"explicit http origin", "http://127.0.0.1:" + std::to_string(server.port()), "ignored:1"},
      {"no origin URL: http to the local address", "", "127.0.0.1:" + std::to_string(server.port())},
  };
  // One server serves both cases and keeps its records, so the count expected is 1, then 2, and
  // the newest record is the last.
  std::size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    velmora::config c = settings();
    // A trusted context is at hand, yet the http scheme alone must keep TLS out.
    c.originTLS = *originTLS;
    velmora::registration reg;
    reg.localURL = tc.localURL;
    reg.localAddr = tc.localAddr;
    auto r = runDial([&] { return velmora::dialHTTPOrigin(c, reg); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(dynamic_cast<async::TcpConn*>(r->get()), nullptr);
    auto conn = *r;
    // The server needs bytes to record, so a request is sent. The read only waits for the server
    // to react; its result does not matter.
    testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
      co_await conn->writeAll(asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
      char buf[32];
      co_await conn->readSome(asio::buffer(buf));
      conn->close();
    });
    // A stopped io_context returns from run at once, so it is restarted before the next case uses
    // it.
    ioc.restart();
    auto recs = server.waitRecords(++n);
    ASSERT_EQ(recs.size(), n);
    // A TLS client would have opened with a handshake record instead of readable text.
    EXPECT_EQ(recs.back().firstBytes.substr(0, 4), "GET ");
  }
}

TEST_F(OriginDial, DialFailuresKeepTheirOwnText) {
  // Shortened so that the silent server's case times out quickly.
  settings().limits.dial = 100ms;
  LoopbackTLSServer silent(LoopbackTLSServer::Mode::silent);
  asio::io_context tmp;
  // Port 0 lets the system pick a free port. The number is read before the close, after which
  // nothing listens there and a connect is refused.
  asio::ip::tcp::acceptor acc(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closedPort = std::to_string(acc.local_endpoint().port());
  acc.close();
  struct Case {
    const char* name;
    std::string origin;
    std::string error;
  };
  // Only the handshake failure gets the "HTTPS origin verification failed" prefix. Parse and
  // connect errors must come through unchanged, so the first row takes its expected text from
  // ParseOrigin itself.
  const Case cases[] = {
      {"origin that is not a URL", "ftp://localhost", tunnel::ParseOrigin("ftp://localhost").error().text()},
      {"nothing listening", "https://127.0.0.1:" + closedPort,
       "dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused"},
      {"origin that never answers the handshake", "https://" + silent.address(),
       "HTTPS origin verification failed: tls handshake: i/o timeout"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = runDial([&] { return velmora::dialOrigin(tc.origin, nullptr, settings().limits.dial); });
    EXPECT_EQ(errorText(r), tc.error);
  }
}

TEST_F(OriginDial, CallerCancellationAbortsTheHandshake) {
  LoopbackTLSServer silent(LoopbackTLSServer::Mode::silent);
  asio::cancellation_signal sig;
  // Stays empty if the dial never returns, which sets a hang apart from an error.
  std::optional<velmora::dialResult> out;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await velmora::dialOrigin("https://" + silent.address(), nullptr, settings().limits.dial));
      },
      asio::bind_cancellation_slot(sig.slot(), asio::detached));
  // The delay gives the loopback connect time to finish, so the cancellation lands in the
  // handshake, as the expected text requires.
  asio::steady_timer t(ioc, 30ms);
  t.async_wait([&](auto) { sig.emit(asio::cancellation_type::terminal); });
  // Returns early once the dial and the timer are done; the 2 s only bound a dial that ignores the
  // signal.
  ioc.run_for(2s);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "HTTPS origin verification failed: tls handshake: operation was canceled");
  // The code survives under the added text, so a caller can tell cancellation from a failed
  // verification.
  EXPECT_EQ(out->error().code(), asio::error::operation_aborted);
  auto recs = silent.waitRecords(1);
  ASSERT_EQ(recs.size(), 1u);
  // Cancelling must also close the socket, not just end the coroutine.
  EXPECT_TRUE(recs[0].clientClosed);
}
