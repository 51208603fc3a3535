// Rules of the development server's HTTP front that take many inputs: how a
// Host value names a route, which subdomains a tunnel may take, and how
// header names are written when a request is carried in a message.
#include "http/buffered_message.hpp"
#include "http/host_routes.hpp"
#include "http/http_tunnel.hpp"
#include "http/request_head.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DevServerHTTPRules, RouteHostOfHostValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"shop.localhost", "shop.localhost"},
      {"Shop.LocalHost", "shop.localhost"},
      {"shop.localhost:8080", "shop.localhost"},
      {"shop.localhost.", "shop.localhost"},
      {"shop.localhost.:80", "shop.localhost"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(devserver::routeHostOf(in), want) << in;
}

TEST(DevServerHTTPRules, Subdomains) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"shop", true},         {"a", true},      {"my-shop2", true}, {std::string(63, 'a'), true},
      {std::string(64, 'a'), false}, {"", false}, {"-shop", false}, {"shop-", false},
      {"my_shop", false},     {"a.b", false},   {"Shop", false},    {"sh op", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(devserver::validSubdomain(in), want) << in;
}

TEST(DevServerHTTPRules, CanonicalHeaderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"X-MANY", "X-Many"}, {"x-a-b", "X-A-B"},
      {"www-authenticate", "Www-Authenticate"}, {"te", "Te"}, {"a--b", "A--B"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(devserver::canonicalHeaderName(in), want) << in;
}

TEST(DevServerHTTPRules, HostOfFirstRequestHead) {
  struct Case {
    std::string bytes;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: shop.localhost:9\r\n\r\n", "shop.localhost:9"},
      {"GET / HTTP/1.1\r\nhOsT:  shop.localhost \r\nX: y\r\n\r\nbody", "shop.localhost"},
      {"GET / HTTP/1.0\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", std::nullopt},
      // Only the head is looked at: the size of the body it announces is
      // not the front's business here.
      {"POST /up HTTP/1.1\r\nHost: shop.localhost\r\nContent-Length: 268435456\r\n\r\n", "shop.localhost"},
      {"POST /up HTTP/1.1\r\nHost: shop.localhost\r\nTransfer-Encoding: chunked\r\n\r\n", "shop.localhost"},
      {"nonsense\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto end = devserver::headEnd(c.bytes);
    ASSERT_NE(end, std::string::npos) << c.bytes;
    EXPECT_EQ(devserver::hostOfHead(std::string_view(c.bytes).substr(0, end)), c.host) << c.bytes;
  }
  EXPECT_EQ(devserver::headEnd("GET / HTTP/1.1\r\nHost: x\r\n"), std::string::npos);
}

}  // namespace
