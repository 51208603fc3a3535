// Order and time limits of a TCP dial's connection attempts: which address
// is tried when, and for how long, decides whether a host with a dead first
// address is reached at all.
#include "transport/tcp_dial.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The port is the same for all endpoints, so only the addresses tell them apart. make_address
// throws on text that is not an IP address, which would fail the test.
tcp::endpoint ep(const char* ip) { return {boost::asio::ip::make_address(ip), 443}; }

std::vector<std::string> texts(const std::vector<tcp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.address().to_string());
  return out;
}

TEST(DialPlan, FamiliesInterleaveLedByTheFirstAddress) {
  struct Case {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;
    bool bothFamilies;
  };
  // The family of the first address takes the first turn, then the two alternate, each keeping its
  // own order. With v6 addresses 1, 2, 3 and one v4, the v4 moves up to second place and the
  // remaining v6 follow in sequence.
  const Case cases[] = {
      {"nothing", {}, {}, false},
      {"one address", {"2001:db8::1"}, {"2001:db8::1"}, false},
      {"one family keeps its order", {"192.0.2.3", "192.0.2.1", "192.0.2.2"}, {"192.0.2.3", "192.0.2.1", "192.0.2.2"},
       false},
      {"v6 first, then alternating",
       {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"},
       true},
      {"v4 first leads", {"192.0.2.1", "2001:db8::1", "2001:db8::2"}, {"192.0.2.1", "2001:db8::1", "2001:db8::2"}, true},
      {"the longer family runs on at the end",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<tcp::endpoint> in;
    for (const char* ip : tc.in) in.push_back(ep(ip));
    EXPECT_EQ(texts(velmora::dialOrder(in)), tc.want);
    EXPECT_EQ(velmora::hasBothFamilies(in), tc.bothFamilies);
  }
}

TEST(DialPlan, EachAttemptGetsItsShareOfTheTimeLeft) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds remaining;
    std::size_t left;
    std::chrono::nanoseconds want;
  };
  // The count of addresses left includes the one about to be tried, so 1 gets the whole time.
  // Otherwise the time is divided, raised to the 2s minimum and then capped: 10s over 8 is 1.25s
  // and becomes 2s, while 1500ms over 3 is 500ms, rises to 2s and is cut back to 1500ms. A
  // negative remainder gives zero, not a negative limit.
  const Case cases[] = {
      {"the last address gets all that is left", 10s, 1, 10s},
      {"two addresses halve it", 10s, 2, 5s},
      {"an equal share", 9s, 3, 3s},
      {"a share below the minimum is raised to it", 10s, 8, 2s},
      {"but never beyond what is left", 1500ms, 3, 1500ms},
      {"nothing left", 0s, 2, 0s},
      {"past the deadline", -1s, 2, 0s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(velmora::attemptTimeLimit(tc.remaining, tc.left, 2s), tc.want);
  }
}

}  // namespace
