// What a registration reply does to the client: every check with its exact
// error text, what is taken over, and the announcement lines, without a
// socket. The exchange itself is covered over loopback.
#include "control/registration_reply.hpp"
#include "core/registration.hpp"
#include "core/log.hpp"
#include "tunnel/base64.hpp"
#include "tunnel/message_codec.hpp"
#include "tunnel/origin.hpp"
#include "control/udp_registration.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A registration in the making: the start-up settings and the registration
// the reply is taken over into.
struct draft {
  // Kept apart from the registration because a reply is applied to `reg` while the settings say
  // what the user asked for; the checks compare the two.
  velmora::config cfg;
  velmora::registration reg;
};

// Log lines without their time prefix and newline.
class capturedLog {
 public:
  // The sink is one setting for the whole program and holds a pointer to this object, so only one
  // capture should be alive at a time and it must outlive whatever logs through it.
  capturedLog() {
    velmora::setLogSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      // Drops the first 20 characters, the time prefix. A line of 20 characters or fewer is kept
      // whole, so an unexpected short line still shows up in a comparison.
      std::string s(line.size() > 20 ? line.substr(20) : line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  // Must run before the members go away, or the next log line would lock a destroyed mutex.
  ~capturedLog() { velmora::setLogSink(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it while other threads may still
  // log.
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fill byte is what the UDP test looks for after decoding. Other sizes than 32 give valid
// Base64 that holds a secret of the wrong length.
std::string secretOf(std::size_t n) {
  std::vector<std::uint8_t> bytes(n, 0x5a);
  return tunnel::Base64Encode(bytes);
}

const std::string kKey32(32, 'k');
const std::string kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The smallest reply that counts as success. Each case adds only the fields it is about, so an
// absent field is tested as absent.
tunnel::Message registered() {
  tunnel::Message m;
  m.Type = "registered";
  return m;
}

// The steps run in the order setup, reply, check, with the reply applied between the last two. For
// an error case an empty log list is a real demand: a refused reply must announce nothing.
struct registrationCase {
  std::string name;
  std::function<void(draft&)> setup;
  std::function<void(tunnel::Message&)> reply;
  std::string wantErr;                 // empty: success
  std::vector<std::string> wantLogs;   // exactly these lines, in order
  // May be null, in which case only the error and the log lines are compared.
  std::function<void(const draft&)> check;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const registrationCase& c, std::ostream* os) { *os << c.name; }

void tcpClient(draft& d) {
  d.cfg.serverAddr = "127.0.0.1:8882";
  d.cfg.protocol = "tcp";
  d.cfg.clientID = "client-box";
  d.cfg.localAddr = "localhost:3000";
  // Has to come after the settings are filled in, since the registration is made from them. It
  // also replaces `reg` whole, so a case that wants leftovers in `reg` must set them after calling
  // this helper.
  d.reg = velmora::initialRegistration(d.cfg);
}

void httpClient(draft& d) {
  tcpClient(d);
  d.cfg.protocol = "http";
  d.cfg.localAddr = "localhost:80";
  // Made anew, because the registration from tcpClient still carries the TCP protocol and port
  // 3000.
  d.reg = velmora::initialRegistration(d.cfg);
}

void httpClientWithURL(draft& d) {
  httpClient(d);
  d.cfg.requestedLocalURL = "https://app.local:8443";
  d.cfg.localAddr = "app.local:8443";
  // Both the URL and the address are set before this, so that the registration starts out with the
  // user's own origin.
  d.reg = velmora::initialRegistration(d.cfg);
}

// Streaming needs both: the capability without a full 32-byte key is an error, and a key without
// the capability is ignored.
void streaming(tunnel::Message& m) {
  m.Capabilities = {"http-stream-v1"};
  m.StreamKey = kKey32;
}

std::vector<registrationCase> registrationCases() {
  std::vector<registrationCase> cases;
  cases.push_back({"RefusedWithServerText", tcpClient,
                   [](tunnel::Message& m) {
                     m.Type = "error";
                     m.Error = "invalid token";
                   },
                   "registration failed: invalid token", {}, nullptr});
  // With no type and no error text the message ends right after the colon and space; the expected
  // text keeps that trailing space.
  cases.push_back({"ReplyWithoutType", tcpClient, [](tunnel::Message& m) { m.Type.clear(); },
                   "registration failed: ", {}, nullptr});
  cases.push_back({"TypeComparedByteForByte", tcpClient, [](tunnel::Message& m) { m.Type = "Registered"; },
                   "registration failed: ", {}, nullptr});
  cases.push_back({"TcpWithoutRemotePortAnnouncesZero", tcpClient, [](tunnel::Message&) {}, "",
                   {"[client] đăng ký thành công, public port 0"},
                   [](const draft& d) { EXPECT_EQ(d.reg.publicHost, "127.0.0.1:0"); }});
  // A UDP reply without the public UDP capability is accepted without a secret, which is why this
  // case can switch protocols and still succeed.
  cases.push_back({"TakesOverIdentity",
                   [](draft& d) {
                     tcpClient(d);
                     d.reg.key = "old-key";
                   },
                   [](tunnel::Message& m) {
                     // Surrounding spaces, tabs and line feeds are trimmed, leaving "proxy-key".
                     m.Key = " \tproxy-key \n";
                     m.ClientID = "srv-42";
                     m.RemotePort = 40001;
                     // Trimmed and put in lower case before it is compared or stored, so the log
                     // line shows "udp" and not the server's spelling.
                     m.Protocol = " UDP ";
                   },
                   "",
                   {"[client] server changed the tunnel protocol from \"tcp\" to \"udp\"",
                    "[client] đăng ký thành công, public port 40001"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.key, "proxy-key");
                     EXPECT_EQ(d.reg.clientID, "srv-42");
                     EXPECT_EQ(d.reg.remotePort, 40001);
                     EXPECT_EQ(d.reg.protocol, "udp");
                     EXPECT_EQ(d.reg.publicHost, "127.0.0.1:40001");
                   }});
  cases.push_back({"BlankFieldsKeepWhatWasThere",
                   [](draft& d) {
                     // Called first, as it would otherwise wipe the old key and base domain set
                     // below.
                     tcpClient(d);
                     d.reg.key = "old-key";
                     d.reg.baseDomain = "tunnel.example";
                   },
                   [](tunnel::Message& m) {
                     // Trims to nothing and so counts as absent: the old key stays instead of
                     // being replaced by an empty one. The subdomain follows a different rule,
                     // shown further down.
                     m.Key = "  ";
                     m.Protocol = " ";
                   },
                   "", {"[client] đăng ký thành công, public port 0"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.key, "old-key");
                     EXPECT_EQ(d.reg.clientID, "client-box");
                     EXPECT_EQ(d.reg.protocol, "tcp");
                     EXPECT_EQ(d.reg.baseDomain, "tunnel.example");
                   }});
  // The brackets of an IPv6 address must stay, or the port could not be told from the address:
  // "[::1]:8882" becomes "[::1]:4000".
  cases.push_back({"PublicHostFromBracketedServerAddress",
                   [](draft& d) {
                     tcpClient(d);
                     d.cfg.serverAddr = "[::1]:8882";
                   },
                   [](tunnel::Message& m) { m.RemotePort = 4000; }, "",
                   {"[client] đăng ký thành công, public port 4000"},
                   [](const draft& d) { EXPECT_EQ(d.reg.publicHost, "[::1]:4000"); }});
  // An address with no port to replace is taken whole as the host, and the remote port is
  // appended.
  cases.push_back({"PublicHostFromServerAddressWithoutPort",
                   [](draft& d) {
                     tcpClient(d);
                     d.cfg.serverAddr = "tunnel.example";
                   },
                   [](tunnel::Message& m) { m.RemotePort = 4000; }, "",
                   {"[client] đăng ký thành công, public port 4000"},
                   [](const draft& d) { EXPECT_EQ(d.reg.publicHost, "tunnel.example:4000"); }});
  // A host named by the server is used as it stands, with no remote port added; otherwise the port
  // would appear twice.
  cases.push_back({"PublicHostFromReplyWins", tcpClient,
                   [](tunnel::Message& m) {
                     m.RemotePort = 4000;
                     m.PublicHost = "edge.example:4000";
                   },
                   "", {"[client] đăng ký thành công, public port 4000"},
                   [](const draft& d) { EXPECT_EQ(d.reg.publicHost, "edge.example:4000"); }});
  cases.push_back({"HttpStreamingWithSubdomain", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "shop";
                     m.BaseDomain = "tunnel.example";
                   },
                   "",
                   {"[client] HTTP Tunnel Active", "[client] Public URL: https://shop.tunnel.example",
                    "[client] Forwarding to: localhost:80"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.streamKey, kKey32);
                     EXPECT_EQ(d.reg.subdomain, "shop");
                   }});
  // Asking for streaming with a key of the wrong length is refused outright and does not fall back
  // to the buffered mode.
  cases.push_back({"HttpStreamKeyOneByteShort", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.StreamKey = std::string(31, 'k');
                   },
                   "server omitted the HTTP stream capability key", {}, nullptr});
  // The other spelling counts as no capability at all. Because the user asked for an explicit URL,
  // that is an error here, while the next case, without a URL, carries on in legacy mode.
  cases.push_back({"HttpStreamCapabilityIsCaseSensitive", httpClientWithURL,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Capabilities = {"HTTP-STREAM-V1"};
                   },
                   "server upgrade required for explicit --url and streaming", {}, nullptr});
  cases.push_back({"HttpLegacyModeWithoutURL", httpClient,
                   [](tunnel::Message& m) {
                     m.Subdomain = "shop";
                     m.BaseDomain = "tunnel.example";
                     m.StreamKey = kKey32;  // ignored without the capability
                   },
                   "",
                   {"[client] Legacy buffered HTTP mode: 10 MiB limit; SSE unavailable; upgrade server for streaming",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://shop.tunnel.example",
                    "[client] Forwarding to: localhost:80"},
                   [](const draft& d) { EXPECT_EQ(d.reg.streamKey, ""); }});
  // With neither subdomain nor base domain known, the announcement shows a placeholder in the URL,
  // and the registration still succeeds.
  cases.push_back({"HttpRootDomainUnknownBaseDomain", httpClient, streaming, "",
                   {"[client] Using root domain (no subdomain prefix)", "[client] HTTP Tunnel Active",
                    "[client] Public URL: https://[no-domain-configured]", "[client] Forwarding to: localhost:80"},
                   [](const draft& d) { EXPECT_EQ(d.reg.subdomain, ""); }});
  cases.push_back({"HttpSubdomainReplacedEvenByEmpty",
                   [](draft& d) {
                     httpClient(d);
                     d.reg.subdomain = "wanted";
                     d.reg.baseDomain = "old.example";
                   },
                   streaming, "",
                   {"[client] Using root domain (no subdomain prefix)", "[client] HTTP Tunnel Active",
                    "[client] Public URL: https://old.example", "[client] Forwarding to: localhost:80"},
                   [](const draft& d) { EXPECT_EQ(d.reg.subdomain, ""); }});
  // Without -url the server's origin is taken on the user's own host (any
  // loopback name for a loopback name), and the move is said.
  cases.push_back({"HttpLocalURLOnTheUserHostTakenOver", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "s";
                     m.LocalURL = "HTTPS://LocalHost:443";
                   },
                   "",
                   {"[client] server moved forwarding from \"localhost:80\" to \"localhost:443\"",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: localhost:443"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.localURL, "https://localhost");
                     EXPECT_EQ(d.reg.localAddr, "localhost:443");
                   }});
  // The two names differ as text but both mean this machine, so the move is allowed. The server's
  // spelling and port are then used as given.
  cases.push_back({"HttpLocalURLOnALoopbackAliasTakenOver", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "s";
                     m.LocalURL = "http://127.0.0.1:8080";
                   },
                   "",
                   {"[client] server moved forwarding from \"localhost:80\" to \"127.0.0.1:8080\"",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: 127.0.0.1:8080"},
                   [](const draft& d) { EXPECT_EQ(d.reg.localURL, "http://127.0.0.1:8080"); }});
  // Another machine is never the server's to choose: the user's target stays,
  // and the refusal is said once (a reconnect carries it).
  cases.push_back({"HttpLocalURLOnAnotherHostIgnored", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "s";
                     // Not a loopback address, so it is no alias of "localhost". The registration
                     // goes on with the user's target instead of failing, because no explicit URL
                     // was asked for.
                     m.LocalURL = "http://10.0.0.5:22";
                   },
                   "",
                   {"[client] server local_url \"http://10.0.0.5:22\" ignored: forwarding stays on \"localhost:80\"",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: localhost:80"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.localURL, "");
                     EXPECT_EQ(d.reg.localAddr, "localhost:80");
                   }});
  cases.push_back({"HttpLocalURLRefusedBeforeIsNotSaidAgain",
                   [](draft& d) {
                     httpClient(d);
                     // Stands for what an earlier reply left behind. The same URL is refused
                     // again, but its log line is left out, so a client that keeps reconnecting
                     // does not repeat it.
                     d.reg.refusedLocalURL = "http://10.0.0.5:22";
                   },
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "s";
                     m.LocalURL = "http://10.0.0.5:22";
                   },
                   "",
                   {"[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: localhost:80"},
                   nullptr});
  cases.push_back({"HttpLocalURLMatchesRequestedAfterCanonicalForm", httpClientWithURL,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Subdomain = "s";
                     // Differs from the requested URL only in the case of the host. Both sides are
                     // compared in canonical form, so this is a match and no move is announced.
                     m.LocalURL = "https://APP.local:8443";
                   },
                   "",
                   {"[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: app.local:8443"},
                   nullptr});
  cases.push_back({"HttpLocalURLDiffersFromRequested", httpClientWithURL,
                   [](tunnel::Message& m) {
                     streaming(m);
                     // Only the port differs, 9443 against 8443. With an explicit URL a mismatch
                     // ends the registration; it is neither taken over nor ignored as in the cases
                     // without one.
                     m.LocalURL = "https://app.local:9443";
                   },
                   "server local_url does not match --url", {}, nullptr});
  // The tail of the expected text comes from the parser itself, so this case pins the prefix and
  // stays valid when the parser's wording changes.
  cases.push_back({"HttpLocalURLInvalid", httpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.LocalURL = "ftp://app.local";
                   },
                   "server supplied an invalid canonical local_url: " +
                       tunnel::ParseOrigin("ftp://app.local").error().text(),
                   {}, nullptr});
  // A server that names no origin leaves the user's choice in place, both in the registration and
  // in the announced target.
  cases.push_back({"HttpEmptyLocalURLKeepsRequested", httpClientWithURL, streaming, "",
                   {"[client] Using root domain (no subdomain prefix)", "[client] HTTP Tunnel Active",
                    "[client] Public URL: https://[no-domain-configured]", "[client] Forwarding to: app.local:8443"},
                   [](const draft& d) { EXPECT_EQ(d.reg.localURL, "https://app.local:8443"); }});
  // The HTTP checks follow the new protocol and not the one the user started with, so the legacy
  // notice appears here and comes before the line about the change. The target stays
  // localhost:3000.
  cases.push_back({"ServerMaySwitchTcpToHttp", tcpClient,
                   [](tunnel::Message& m) {
                     m.Protocol = "Http";
                     m.BaseDomain = "tunnel.example";
                   },
                   "",
                   {"[client] Legacy buffered HTTP mode: 10 MiB limit; SSE unavailable; upgrade server for streaming",
                    "[client] Using root domain (no subdomain prefix)",
                    "[client] server changed the tunnel protocol from \"tcp\" to \"http\"",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://tunnel.example",
                    "[client] Forwarding to: localhost:3000"},
                   nullptr});
  // A tunnel the user started as TCP stays on the user's host and port even
  // when the server switches it to HTTP and names an origin elsewhere.
  cases.push_back({"TcpSwitchedToHttpKeepsTheUserTarget", tcpClient,
                   [](tunnel::Message& m) {
                     streaming(m);
                     m.Protocol = "http";
                     m.Subdomain = "s";
                     // This is a loopback address, which an HTTP tunnel on localhost could be
                     // moved to. It is refused here because the user started a TCP tunnel, and the
                     // server must not steer that to another local port.
                     m.LocalURL = "http://127.0.0.2:2222";
                   },
                   "",
                   {"[client] server local_url \"http://127.0.0.2:2222\" ignored: forwarding stays on \"localhost:3000\"",
                    "[client] server changed the tunnel protocol from \"tcp\" to \"http\"",
                    "[client] HTTP Tunnel Active", "[client] Public URL: https://s.[no-domain-configured]",
                    "[client] Forwarding to: localhost:3000"},
                   [](const draft& d) {
                     EXPECT_EQ(d.reg.localAddr, "localhost:3000");
                     EXPECT_EQ(d.reg.localURL, "");
                   }});
  cases.push_back({"UDPSettingsRejected",
                   [](draft& d) {
                     tcpClient(d);
                     // Set in the registration only, as if an earlier reply had switched it. With
                     // the capability confirmed but no secret sent, the error of the UDP settings
                     // comes through without a prefix and nothing is announced.
                     d.reg.protocol = "udp";
                   },
                   [](tunnel::Message& m) { m.Capabilities = {"public-udp-v1"}; },
                   "public UDP requires a 32-byte registration secret", {}, nullptr});
  return cases;
}

class RegistrationReply : public ::testing::TestWithParam<registrationCase> {};

TEST_P(RegistrationReply, ChecksTakesOverAndAnnounces) {
  const auto& tc = GetParam();
  draft d;
  tc.setup(d);
  tunnel::Message reply = registered();
  tc.reply(reply);
  // Installed only after the setup, so that the list holds just what applying the reply logs.
  capturedLog log;
  const async::Error err = velmora::applyRegistration(d.cfg, d.reg, reply);
  if (tc.wantErr.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    // Stops here if there is no error, since its text is read next.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), tc.wantErr);
  }
  EXPECT_EQ(log.lines(), tc.wantLogs);
  // Runs for error cases too, so a case can also pin what a refused reply leaves in the
  // registration.
  if (tc.check) tc.check(d);
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, RegistrationReply, ::testing::ValuesIn(registrationCases()),
                         [](const auto& info) { return info.param.name; });

// Compares the whole line, so field order, the version and the closing line feed are all fixed
// here; a new version number has to be entered in this text too.
TEST(RegisterMessage, TcpTunnelOnTheWire) {
  draft d;
  tcpClient(d);
  d.cfg.authToken = "tok";
  // Nothing optional is sent empty, and the token travels in `key`.
  EXPECT_EQ(tunnel::EncodeMessage(velmora::registerMessage(d.cfg, d.reg)),
            "{\"type\":\"register\",\"key\":\"tok\",\"client_id\":\"client-box\",\"target\":\"localhost:3000\","
            "\"version\":\"4.2.0\",\"protocol\":\"tcp\",\"capabilities\":[\"http-stream-v1\",\"connector-wss-v1\","
            "\"local-url-v1\"]}\n");
}

TEST(RegisterMessage, CapabilitiesAndOptionalFieldsByProtocol) {
  draft d;
  httpClientWithURL(d);
  // Set on the registration after the helper has built it; the message must ask for this name
  // again.
  d.reg.subdomain = "shop";
  auto m = velmora::registerMessage(d.cfg, d.reg);
  EXPECT_EQ(m.Subdomain, "shop");
  EXPECT_EQ(m.LocalURL, "https://app.local:8443");
  EXPECT_EQ(m.Capabilities, (std::vector<std::string>{"http-stream-v1", "connector-wss-v1", "local-url-v1"}));

  // The settings still say "http". That the capability list grows shows the message follows the
  // registration, so a protocol taken over from an earlier reply counts on the next attempt.
  d.reg.protocol = "udp";
  m = velmora::registerMessage(d.cfg, d.reg);
  EXPECT_EQ(m.Capabilities,
            (std::vector<std::string>{"http-stream-v1", "connector-wss-v1", "local-url-v1", "public-udp-v1"}));
}

struct udpCase {
  std::string name;
  std::string protocol;
  std::string clientID;
  std::vector<std::string> capabilities;
  std::string secret;
  std::string wantErr;
  // Can be true together with an error text: the channel is chosen from protocol and capability
  // before the secret and the client ID are checked.
  bool wantPublic;
  std::size_t wantSecretSize;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const udpCase& c, std::ostream* os) { *os << c.name; }

class UDPRegistration : public ::testing::TestWithParam<udpCase> {};

TEST_P(UDPRegistration, ChoosesChannelAndKeepsSecret) {
  const auto& tc = GetParam();
  velmora::registration c;
  c.protocol = tc.protocol;
  c.clientID = tc.clientID;
  // Leftovers of an earlier session must never survive a new reply.
  c.publicUDPEnabled = !tc.wantPublic;
  // A full-length secret with another fill than the expected 0x5a, so an old one that was kept by
  // mistake is told apart by its bytes and not just by its size.
  c.udpSecret.assign(32, 0x11);
  tunnel::Message reply = registered();
  reply.Capabilities = tc.capabilities;
  reply.UDPSecret = tc.secret;
  const async::Error err = velmora::configureUDPRegistration(c, reply);
  if (tc.wantErr.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), tc.wantErr);
  }
  // Checked after a refusal as well, where the flag may be set although the registration failed.
  // Callers therefore have to look at the error first and not rely on the flag alone.
  EXPECT_EQ(c.publicUDPEnabled, tc.wantPublic);
  // With nothing expected, this demands that the leftover secret was cleared, as in the legacy
  // case without a secret.
  ASSERT_EQ(c.udpSecret.size(), tc.wantSecretSize);
  if (tc.wantSecretSize) {
    EXPECT_EQ(c.udpSecret, std::vector<std::uint8_t>(32, 0x5a));
  }
}

// The same text covers a secret that is missing, is not Base64, or decodes to 31 or 33 bytes; in
// each of these the stored secret ends up empty.
const std::string kNoSecret = "public UDP requires a 32-byte registration secret";
// The secret is checked before the client ID, so in the two cases with this error the new 32-byte
// secret is already stored.
const std::string kNoUUID = "public UDP requires a registered UUID client ID";
const std::vector<std::string> kPublic = {"public-udp-v1"};

// Public UDP needs the protocol "udp" and the exact capability name; if either is missing, the
// reply is accepted in legacy mode, where neither a secret nor a UUID is required. A secret that
// did arrive is kept even for TCP. The UUID may be in upper case but must have its hyphens.
INSTANTIATE_TEST_SUITE_P(
    Cases, UDPRegistration,
    ::testing::Values(
        udpCase{"PublicConfirmed", "udp", kUUID, kPublic, secretOf(32), "", true, 32},
        udpCase{"UpperCaseUUIDAccepted", "udp", "0F8FAD5B-D9CB-469F-A165-70867728950E", kPublic, secretOf(32), "",
                true, 32},
        udpCase{"CapabilityMissingMeansLegacy", "udp", kUUID, {"http-stream-v1"}, secretOf(32), "", false, 32},
        udpCase{"CapabilityOtherCaseMeansLegacy", "udp", kUUID, {"PUBLIC-UDP-V1"}, secretOf(32), "", false, 32},
        udpCase{"TcpKeepsSecretWithoutPublicUDP", "tcp", "client-box", kPublic, secretOf(32), "", false, 32},
        udpCase{"LegacyWithoutSecretIsFine", "udp", "client-box", {}, "", "", false, 0},
        udpCase{"PublicWithoutSecret", "udp", kUUID, kPublic, "", kNoSecret, true, 0},
        udpCase{"PublicSecretNotBase64", "udp", kUUID, kPublic, "not base64!", kNoSecret, true, 0},
        udpCase{"PublicSecretShort", "udp", kUUID, kPublic, secretOf(31), kNoSecret, true, 0},
        udpCase{"PublicSecretLong", "udp", kUUID, kPublic, secretOf(33), kNoSecret, true, 0},
        udpCase{"PublicClientIDNotUUID", "udp", "client-box", kPublic, secretOf(32), kNoUUID, true, 32},
        udpCase{"PublicClientIDWithoutHyphens", "udp", "0f9ea6a6c3133e594c286efe3b064325", kPublic, secretOf(32),
                kNoUUID, true, 32}),
    [](const auto& info) { return info.param.name; });

}  // namespace
