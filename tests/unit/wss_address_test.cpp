/*
 * Checks two functions against tables of addresses: a strict parser that splits a connector URL
 * into host, port, path and a normalised URL, and a loose test that looks only at the scheme.
 * Parser rows come in three groups: accepted addresses, refusals that share one general text, and
 * refusals with a specific host or port text. The wording is compared exactly, so changing a
 * message in the parser means changing it here. The two functions are tested independently, and
 * passing the scheme test does not mean that the parser accepts the address.
 */
#include "transport/wss_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Shared by all rows whose shape is wrong, whether in scheme, path, query, user part or brackets,
// so those cases cannot be told apart by their text.
const std::string kBad = "WSS server must be wss://host[:port]/_connector/wss without credentials or query";

// The defaults let a refusal row give just the input and the error. An empty err is what marks a
// row as accepted, so a row must not leave it empty by accident.
struct wssCase {
  std::string in;
  std::string err;  // empty when accepted
  std::string host = "";
  std::string port = "";
  std::string url = "";
};

// Accepted rows show the normalisation: host and scheme become lowercase, a missing port is
// reported as 443, and an explicit :443 disappears from the URL while :8443 stays. An IPv6 host
// loses its brackets in host but keeps them in url.
TEST(ParseWSSAddress, AcceptsOnlyTheConnectorURL) {
  const std::vector<wssCase> cases = {
      {"wss://portal.test/_connector/wss", "", "portal.test", "443", "wss://portal.test/_connector/wss"},
      {"wss://portal.test:8443/_connector/wss", "", "portal.test", "8443", "wss://portal.test:8443/_connector/wss"},
      {"wss://portal.test:443/_connector/wss", "", "portal.test", "443", "wss://portal.test/_connector/wss"},
      {"WSS://Portal.TEST/_connector/wss", "", "portal.test", "443", "wss://portal.test/_connector/wss"},
      {"wSs://[::1]:9000/_connector/wss", "", "::1", "9000", "wss://[::1]:9000/_connector/wss"},
      {"wss://127.0.0.1/_connector/wss", "", "127.0.0.1", "443", "wss://127.0.0.1/_connector/wss"},
      // The one refusal text.
      {"wss://portal.test/_connector/wss/", kBad},
      {"wss://portal.test/_connector/WSS", kBad},
      {"wss://portal.test/_connector/ws%73", kBad},
      {"wss://portal.test", kBad},
      {"wss://portal.test/", kBad},
      {"wss://portal.test/_connector/wss?", kBad},
      {"wss://portal.test/_connector/wss?a=1", kBad},
      {"wss://portal.test/_connector/wss#", kBad},
      {"wss://portal.test/_connector/wss#frag", kBad},
      {"wss://user@portal.test/_connector/wss", kBad},
      {"wss://@portal.test/_connector/wss", kBad},
      {"wss://user:pw@portal.test/_connector/wss", kBad},
      {"https://portal.test/_connector/wss", kBad},
      {"ws://portal.test/_connector/wss", kBad},
      {"wss:portal.test/_connector/wss", kBad},
      {"wss:///_connector/wss", kBad},
      {"wss://:443/_connector/wss", kBad},
      {"wss://[]/_connector/wss", kBad},
      {"wss://portal.test:8a/_connector/wss", kBad},
      {" wss://portal.test/_connector/wss", kBad},
      {"wss://portal.test/_connector/wss\n", kBad},
      {"portal.test:8882", kBad},
      {"", kBad},
      {"wss://portal test/_connector/wss", kBad},
      {"wss://portal.test{/_connector/wss", kBad},
      {"wss://port%41l.test/_connector/wss", kBad},  // an escape for plain ASCII
      {"wss://portal.test%zz/_connector/wss", kBad},
      {"wss://[::1/_connector/wss", kBad},
      {"wss://[::1]x/_connector/wss", kBad},
      {"wss://portal.test/_connector/wss\\x", kBad},
      // Host and port rules of an HTTPS origin, with their own texts.
      {"wss://bad_host.test/_connector/wss", "invalid origin hostname"},
      {"wss://-bad.test/_connector/wss", "invalid origin hostname"},
      {"wss://portal.test:/_connector/wss", "origin port is empty"},
      {"wss://portal.test:0/_connector/wss", "origin port must be between 1 and 65535"},
      {"wss://portal.test:65536/_connector/wss", "origin port must be between 1 and 65535"},
      {"wss://[127.0.0.1]/_connector/wss", "brackets require an IPv6 origin address"},
      {"wss://::1/_connector/wss", "IPv6 origin must be bracketed"},
      {"wss://portal%25.test/_connector/wss", "invalid origin hostname"},
      {"wss://portal%C3%A9.test/_connector/wss", "invalid origin hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = parseWSSAddress(c.in);
    if (c.err.empty()) {
      // Guards the dereferences below, and prints the parser's own error when a good address is
      // refused.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      // Not a column of the table, since only this one path is accepted.
      EXPECT_EQ(r->path, "/_connector/wss");
      EXPECT_EQ(r->url, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

TEST(IsWSSAddress, SchemeInAnyLetterCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"wss://portal.test/_connector/wss", true},
      {"WSS://portal.test/_connector/wss", true},
      {"Wss://x", true},
      {"wss:/x", false},
      {"ws://portal.test/_connector/wss", false},
      {"portal.test:8882", false},
      {" wss://portal.test", false},
      {"", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isWSSAddress(in), want) << in;
}

}  // namespace
}  // namespace velmora
