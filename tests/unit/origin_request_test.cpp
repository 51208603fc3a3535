// What a buffered request becomes before it reaches the origin: the target
// the origin sees for each path the server may send, and which header
// fields go out under which names. A field HTTP/1.1 does not allow must stop
// the request, because written out it would split into fields or requests of
// its own.
#include "http/http_streams.hpp"
#include "http/origin_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::headerFields;

TEST(OriginRequestTarget, PathsAndTheTargetsTheyBecome) {
  struct Case {
    std::string path;
    std::string target;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"/a?b=c", "/a?b=c"},
      {"/a%2Fb", "/a%2Fb"},
      {"/a%2fb?x=%zz", "/a%2fb?x=%zz"},  // the query goes as received
      {"/a b", "/a%20b"},
      {"/a#b?c#d", "/a%23b?c#d"},  // "#" belongs to the path; the query is as received
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/(a)[b]:c@d;e=f,g+h$i&j!k*l'm~n", "/(a)[b]:c@d;e=f,g+h$i&j!k*l'm~n"},
      {"/a\"<>\\^`{|}", "/a%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"//not-an-authority/x", "//not-an-authority/x"},
      {"/q?a b", "/q?a%20b"},  // a blank would end the request line
      {"/?", "/?"},
      {"", ""},
      {"*", ""},
      {"bare", ""},
      {"http://example.test/x", ""},
      {"/a%zz", ""},
      {"/a%4", ""},
      {"/a\r\nX: y", ""},
      {std::string("/a\0b", 4), ""},
      {"/a\x7f", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(velmora::originRequestTarget(tc.path), tc.target) << "path " << testing::PrintToString(tc.path);
  }
}

TEST(OriginRequestHeaders, NamesValuesAndWhatIsDropped) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::vector<std::string>> headerValues;
    bool ok;
    headerFields sent;  // in the order they go out
  };
  const std::vector<Case> cases = {
      {"a header_values entry replaces the headers entry of the same canonical name",
       {{"x-a", "1"}},
       {{"X-A", {"2", "3"}}},
       true,
       {{"X-A", "2"}, {"X-A", "3"}}},
      {"a name that differs in case only stands beside it",
       {{"x-a", "1"}},
       {{"x-a", {"2"}}},
       true,
       {{"X-A", "1"}, {"x-a", "2"}}},
      {"headers names go canonical",
       {{"content-TYPE", "text/plain"}, {"x-forwarded-for", "1.2.3.4"}},
       {},
       true,
       {{"Content-Type", "text/plain"}, {"X-Forwarded-For", "1.2.3.4"}}},
      {"host and the body's framing never go as received, in any case",
       {{"host", "evil.test"}, {"content-length", "5"}, {"TRANSFER-ENCODING", "chunked"}, {"trailer", "X"}},
       {{"HOST", {"a"}}, {"Content-Length", {"7"}}, {"transfer-encoding", {"gzip"}}, {"X-Keep", {"yes"}}},
       true,
       {{"X-Keep", "yes"}}},
      {"an empty value list sends nothing", {{"x-a", "1"}}, {{"X-A", {}}}, true, {}},
      {"a tab and non-ASCII bytes are allowed in values", {{"x-a", "a\tb \xc3\xa9"}}, {}, true,
       {{"X-A", "a\tb \xc3\xa9"}}},
      {"CR LF in a value", {{"x-a", "1\r\nX-Injected: 1"}}, {}, false, {}},
      {"LF in a header_values value", {}, {{"X-A", {"ok", "a\nb"}}}, false, {}},
      {"NUL in a value", {{"x-a", std::string("a\0b", 3)}}, {}, false, {}},
      {"a blank in a name", {{"x a", "1"}}, {}, false, {}},
      {"a colon in a name", {}, {{"X-A:", {"1"}}}, false, {}},
      {"an empty name", {{"", "1"}}, {}, false, {}},
      {"CR in a dropped field still fails", {{"host", "a\rb"}}, {}, false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tunnel::Message m;
    m.Headers = tc.headers;
    m.HeaderValues = tc.headerValues;
    auto got = velmora::forwardedHeaders(m);
    ASSERT_EQ(got.ok(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(*got, tc.sent);
    }
  }
}

TEST(OriginRequestHeaders, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"X-TUNNEL-client-id", "X-Tunnel-Client-Id"},
      {"www-authenticate", "Www-Authenticate"}, {"a--b", "A--B"}, {"-x", "-X"},
      {"x_y", "X_y"}, {"1abc-def", "1abc-Def"},
      {"not a token", "not a token"},  // left as it is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(velmora::canonicalHeaderKey(in), out) << in;
}

}  // namespace
