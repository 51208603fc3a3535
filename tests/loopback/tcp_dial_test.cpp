// The TCP dial's connection attempts over loopback: a host whose first
// address silently drops connection requests is still reached through a
// later address, long before the dial's deadline; the attempts that lose
// are closed; and when nothing answers, the first address's error is the
// one reported. Names resolve through an injected lookup, so the addresses
// and their order are the test's.
#include "transport/tcp_dial.hpp"

#include "ipv6_loopback.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connects without blocking; true when the connection completed within
// `wait`. The descriptor is kept open either way and returned in `fd`.
bool connectsWithin(const tcp::endpoint& ep, std::chrono::milliseconds wait, int& fd) {
  fd = ::socket(ep.protocol().family(), SOCK_STREAM, 0);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int err = -1;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

// An address on loopback that drops connection requests without a word, as
// a host behind a filter does: a listener with a backlog of 0 whose queue
// is filled and never accepted, so the kernel ignores every further SYN and
// the connecting side waits.
class BlackHole {
 public:
  explicit BlackHole(const char* ip) : acc_(ioc_) {
    const tcp::endpoint at(asio::ip::make_address(ip), 0);
    acc_.open(at.protocol());
    acc_.bind(at);
    acc_.listen(0);
    for (int i = 0; i < 8; ++i) {
      int fd = -1;
      const bool queued = connectsWithin(endpoint(), 150ms, fd);
      if (!queued) {
        ::close(fd);
        return;
      }
      fillers_.push_back(fd);
    }
    ADD_FAILURE() << "the listener at " << endpoint() << " never stopped answering";
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
  }
  tcp::endpoint endpoint() const { return acc_.local_endpoint(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_;
  std::vector<int> fillers_;
};

// A listener whose connections complete in the kernel; nothing accepts
// them, so the test process holds no descriptor for them.
class Answering {
 public:
  explicit Answering(const char* ip) : acc_(ioc_, tcp::endpoint(asio::ip::make_address(ip), 0)) {}
  tcp::endpoint endpoint() const { return acc_.local_endpoint(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_;
};

tcp::endpoint closedEndpoint() {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint();
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

asio::awaitable<velmora::lookupResult> answer(std::vector<tcp::endpoint> endpoints) { co_return endpoints; }

// Every name resolves to `endpoints`, in this order.
velmora::hostLookup fixedLookup(std::vector<tcp::endpoint> endpoints) {
  return [endpoints](std::string, std::uint16_t, async::Clock::time_point) { return answer(endpoints); };
}

class TCPDial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop's own descriptors (epoll, wake-up, timers) come with its
    // first socket and timer; make them before anything is counted.
    tcp::socket s(ioc);
    asio::steady_timer t(ioc);
  }

  struct outcome {
    std::optional<async::Result<tcp::socket>> sock;
    std::chrono::nanoseconds took{};
  };

  // Dials a name that resolves to `endpoints`, cancelling the dial after
  // `cancelAfter` when that is not zero.
  outcome dial(std::vector<tcp::endpoint> endpoints, std::chrono::nanoseconds timeout, velmora::tcpDialPacing pacing,
               std::chrono::milliseconds cancelAfter = 0ms) {
    outcome out;
    asio::cancellation_signal cancel;
    const auto t0 = async::Clock::now();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          velmora::tcpDialOptions options{fixedLookup(endpoints), pacing};
          out.sock.emplace(co_await velmora::dialTCP("host.test:1", t0 + timeout, std::move(options)));
          out.took = async::Clock::now() - t0;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::steady_timer canceller(ioc);
    if (cancelAfter > 0ms) {
      canceller.expires_after(cancelAfter);
      canceller.async_wait([&](auto ec) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
      });
    }
    while (!out.sock && ioc.run_one_for(5s)) {
    }
    canceller.cancel();
    ioc.run_for(10ms);
    ioc.restart();
    return out;
  }

  asio::io_context ioc;
};

TEST_F(TCPDial, DeadFirstAddressIsPassedOver) {
  const bool v6 = testsupport::haveIPv6Loopback();
  BlackHole dead4("127.0.0.1");
  Answering live4("127.0.0.1");
  std::optional<BlackHole> dead6;
  if (v6) dead6.emplace("::1");
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    std::chrono::nanoseconds timeout;
    velmora::tcpDialPacing pacing;
    // Sooner than this shows the later address was tried beside or after a
    // first attempt cut short, not after the whole dial ran out.
    std::chrono::nanoseconds within;
  };
  std::vector<Case> cases = {
      {"same family: the next address once the first one's share is up",
       {dead4.endpoint(), live4.endpoint()}, 1s, {300ms, 100ms}, 1s},
  };
  if (v6) {
    cases.push_back({"other family: the fall-back starts beside the first attempt",
                     {dead6->endpoint(), live4.endpoint()}, 4s, {50ms, 2s}, 2s});
    cases.push_back({"families interleave: dead v4, dead v6, then live v4",
                     {dead4.endpoint(), live4.endpoint(), dead6->endpoint()}, 6s, {50ms, 2s}, 2s});
  }
  if (!v6) std::cout << "[ NOTE     ] no IPv6 loopback: the cases across families are left out\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = openDescriptors();
    auto out = dial(tc.endpoints, tc.timeout, tc.pacing);
    ASSERT_TRUE(out.sock.has_value()) << "dial did not finish";
    ASSERT_TRUE(*out.sock) << out.sock->error().text();
    auto& sock = **out.sock;
    EXPECT_EQ(sock.remote_endpoint(), live4.endpoint());
    EXPECT_LT(out.took, tc.within);
    // The winner is the only descriptor the dial leaves: the attempt still
    // waiting on the dead address was closed.
    EXPECT_EQ(openDescriptors(), before + 1);
    sock.close();
  }
}

TEST_F(TCPDial, NothingAnswersFailsWithTheFirstAddressError) {
  const bool v6 = testsupport::haveIPv6Loopback();
  BlackHole deadA("127.0.0.1"), deadB("127.0.0.1");
  std::optional<BlackHole> dead6;
  if (v6) dead6.emplace("::1");
  const auto refusedA = closedEndpoint(), refusedB = closedEndpoint();
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    std::string error;
  };
  std::vector<Case> cases = {
      {"two addresses that never answer", {deadA.endpoint(), deadB.endpoint()},
       "dial tcp " + text(deadA.endpoint()) + ": i/o timeout"},
      {"two addresses that refuse", {refusedA, refusedB},
       "dial tcp " + text(refusedA) + ": connect: connection refused"},
      {"refused, then silent", {refusedA, deadA.endpoint()},
       "dial tcp " + text(refusedA) + ": connect: connection refused"},
  };
  if (v6) {
    cases.push_back({"both families silent", {dead6->endpoint(), deadA.endpoint()},
                     "dial tcp " + text(dead6->endpoint()) + ": i/o timeout"});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = openDescriptors();
    auto out = dial(tc.endpoints, 400ms, {50ms, 50ms});
    ASSERT_TRUE(out.sock.has_value()) << "dial did not finish";
    ASSERT_FALSE(*out.sock);
    EXPECT_EQ(out.sock->error().text(), tc.error);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(TCPDial, CancellingTheDialStopsEveryAttempt) {
  if (!testsupport::haveIPv6Loopback()) GTEST_SKIP() << "needs an IPv6 loopback address for two attempts at once";
  BlackHole dead6("::1"), dead4("127.0.0.1");
  const auto before = openDescriptors();
  // Both attempts are under way when the caller gives up.
  auto out = dial({dead6.endpoint(), dead4.endpoint()}, 3s, {20ms, 2s}, 200ms);
  ASSERT_TRUE(out.sock.has_value()) << "dial did not finish";
  ASSERT_FALSE(*out.sock);
  EXPECT_EQ(out.sock->error().text(), "dial tcp " + text(dead6.endpoint()) + ": operation was canceled");
  EXPECT_LT(out.took, 1s);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
