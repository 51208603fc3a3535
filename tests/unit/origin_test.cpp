// The canonical origin is registered with the server, compared with the
// server's copy and re-parsed before every dial, so each input below pins
// either the exact canonical text and dial address or the exact refusal.
#include "tunnel/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char* kNotExplicit = "origin must be an explicit HTTP or HTTPS URL";
constexpr const char* kInvalidURL = "invalid origin URL";
constexpr const char* kBadShape =
    "origin requires http(s), a host, and no credentials, query, fragment or base path";
constexpr const char* kBrackets = "brackets require an IPv6 origin address";
constexpr const char* kHostname = "invalid origin hostname";
constexpr const char* kUnbracketed = "IPv6 origin must be bracketed";
constexpr const char* kPortEmpty = "origin port is empty";
constexpr const char* kPortRange = "origin port must be between 1 and 65535";

struct OriginCase {
  std::string input;
  bool accepted;
  std::string result;   // canonical text when accepted, else the exact error text
  std::string address;  // OriginAddress of the accepted origin
};

OriginCase ok(std::string input, std::string canonical, std::string address) {
  return {std::move(input), true, std::move(canonical), std::move(address)};
}
OriginCase bad(std::string input, std::string error) { return {std::move(input), false, std::move(error), ""}; }

// Labels of 63 bytes joined by dots, topped up by a last label to `size` bytes.
std::string hostOfSize(size_t size) {
  std::string host;
  while (size - host.size() > 64) host.append(63, 'a').push_back('.');
  host.append(size - host.size(), 'b');
  return host;
}

TEST(ParseOrigin, CanonicalFormAndRefusals) {
  const std::string label63(63, 'x');
  const std::string host253 = hostOfSize(253);
  const std::string host254 = hostOfSize(254);
  ASSERT_EQ(host253.size(), 253u);
  ASSERT_EQ(host254.size(), 254u);

  const std::vector<OriginCase> cases = {
      // Scheme and host lower-cased, default port and bare "/" dropped.
      ok("HTTP://LocalHost:0080/", "http://localhost", "localhost:80"),
      ok("https://App.TEST:443", "https://app.test", "app.test:443"),
      ok("https://app.test", "https://app.test", "app.test:443"),
      ok("https://app.test:80", "https://app.test:80", "app.test:80"),
      ok("http://app.test:443", "http://app.test:443", "app.test:443"),
      ok("http://localhost/", "http://localhost", "localhost:80"),
      ok("http://localhost:3000", "http://localhost:3000", "localhost:3000"),
      ok("http://localhost:65535", "http://localhost:65535", "localhost:65535"),
      ok("http://localhost:0000000000000000000000003000", "http://localhost:3000", "localhost:3000"),
      ok("http://app.test./", "http://app.test.", "app.test.:80"),
      ok("http://1.2.3.4:3000", "http://1.2.3.4:3000", "1.2.3.4:3000"),
      ok("http://999.1.1.1", "http://999.1.1.1", "999.1.1.1:80"),
      ok("http://" + label63 + ".test", "http://" + label63 + ".test", label63 + ".test:80"),
      ok("http://" + host253 + ".", "http://" + host253 + ".", host253 + ".:80"),
      ok("http://" + host253, "http://" + host253, host253 + ":80"),

      // IPv6: bracketed, lower-cased, never re-compressed or expanded.
      ok("http://[::1]:3000/", "http://[::1]:3000", "[::1]:3000"),
      ok("http://[FE80::1]", "http://[fe80::1]", "[fe80::1]:80"),
      ok("http://[::1]:80", "http://[::1]", "[::1]:80"),
      ok("http://[::1]", "http://[::1]", "[::1]:80"),
      ok("https://[::1]:443", "https://[::1]", "[::1]:443"),
      ok("http://[0:0::1]", "http://[0:0::1]", "[0:0::1]:80"),
      ok("http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]", "[0:0:0:0:0:0:0:1]:80"),
      ok("http://[::FFFF:1.2.3.4]:8080", "http://[::ffff:1.2.3.4]:8080", "[::ffff:1.2.3.4]:8080"),
      ok("http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7::]", "[1:2:3:4:5:6:7::]:80"),

      // Step 1: the text as given.
      bad("", kNotExplicit),
      bad(" http://localhost", kNotExplicit),
      bad("http://localhost\n", kNotExplicit),
      bad("http://localhost\xC2\xA0", kNotExplicit),     // no-break space
      bad("\xE3\x80\x80http://localhost", kNotExplicit),  // ideographic space
      bad("http://local\thost", kNotExplicit),
      bad("http://local\rhost", kNotExplicit),
      bad("http://localhost\\api", kNotExplicit),
      bad("http:\\\\localhost", kNotExplicit),

      // Step 2: not a URL at all.
      bad("http://localhost:8a", kInvalidURL),
      bad("http://local host", kInvalidURL),
      bad(std::string("http://local\x01host"), kInvalidURL),
      bad(std::string("http://local\0host", 17), kInvalidURL),
      bad("http://localhost/%zz", kInvalidURL),
      bad("http://localhost/%2", kInvalidURL),
      bad("http://localhost#%zz", kInvalidURL),  // parse failures outrank the "#" rule
      bad("http://[::1", kInvalidURL),
      bad("http://[::1]x", kInvalidURL),
      bad("http://[::1]:8a", kInvalidURL),
      bad("http://%41pp.test", kInvalidURL),  // escapes below 0x80 other than %25
      bad("http://caf\xC3\xA9.test", kInvalidURL),
      bad("1http://localhost", kInvalidURL),
      bad("://localhost", kInvalidURL),

      // Step 3: explicit http(s) naming only a host.
      bad("http://localhost/api", kBadShape),
      bad("http://localhost//", kBadShape),
      bad("http://localhost/%2F", kBadShape),
      bad("http://localhost?", kBadShape),
      bad("http://localhost/?", kBadShape),
      bad("http://localhost?a=b", kBadShape),
      bad("http://localhost#", kBadShape),
      bad("http://localhost/#top", kBadShape),
      bad("ftp://localhost", kBadShape),
      bad("http://user:pw@localhost", kBadShape),
      bad("http://@localhost", kBadShape),
      bad("localhost:3000", kBadShape),
      bad("http:localhost", kBadShape),
      bad("http:/localhost", kBadShape),
      bad("//localhost", kBadShape),
      bad("http://", kBadShape),
      bad("http:///", kBadShape),
      bad("http://:80", kBadShape),
      bad("http://[]:80", kBadShape),

      // Step 5: brackets only for IPv6 without a zone.
      bad("http://[127.0.0.1]/", kBrackets),
      bad("http://[fe80::1%25eth0]/", kBrackets),
      bad("http://[v1.x]", kBrackets),
      bad("http://[::1::2]", kBrackets),
      bad("http://[1:2:3:4:5:6:7:8:9]", kBrackets),
      bad("http://[1:2:3:4:5:6:7]", kBrackets),
      bad("http://[::ffff:01.2.3.4]", kBrackets),
      bad("http://[::ffff:1.2.3.256]", kBrackets),
      bad("http://[12345::1]", kBrackets),

      // Steps 6 and 8: decoded escapes never make a host, nor do bad labels.
      bad("http://a%25b.test", kHostname),
      bad("http://caf%C3%A9.test", kHostname),
      bad("http://%E2%84%AA.test", kHostname),  // Kelvin sign, lower-cases to "k" only outside ASCII
      bad("http://./", kHostname),
      bad("http://a..b/", kHostname),
      bad("http://.test", kHostname),
      bad("http://-bad.test", kHostname),
      bad("http://bad-.test", kHostname),
      bad("http://a_b.test", kHostname),
      bad("http://a!b.test", kHostname),
      bad("http://" + std::string(64, 'x') + ".test", kHostname),
      bad("http://" + host254, kHostname),
      bad("http://" + host253 + "..", kHostname),

      // Step 7: a host with ":" is an IPv6 literal in brackets or nothing.
      bad("http://::1/", kUnbracketed),
      bad("http://a:b:80", kUnbracketed),

      // Step 9: the port.
      bad("http://localhost:/", kPortEmpty),
      bad("http://[::1]:", kPortEmpty),
      bad("http://localhost:0", kPortRange),
      bad("http://localhost:00", kPortRange),
      bad("http://localhost:65536", kPortRange),
      bad("http://a:99999999999999999999", kPortRange),
  };

  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    auto got = tunnel::ParseOrigin(c.input);
    if (!c.accepted) {
      ASSERT_FALSE(got.ok()) << "accepted as " << got->String();
      EXPECT_EQ(got.error().text(), c.result);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->String(), c.result);
    EXPECT_EQ(tunnel::OriginAddress(*got), c.address);
    // The canonical text is compared with the server's copy and parsed
    // again before each dial, so it must be a fixed point.
    auto again = tunnel::ParseOrigin(got->String());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->String(), c.result);
  }
}

}  // namespace
