// The forwarding copy over real loopback connections: whatever the sizes of
// the bursts the source delivers, and however the copy sizes its reads to
// them, the destination gets the same bytes and the counter counts them.
#include "async/copy_stream.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// The case table states its boundary sizes relative to this constant, so the cases stay on the
// edge if the first read size changes.
constexpr std::size_t kFirst = async::kCopyFirstReadSize;

struct CopyBurstCase {
  const char* name;
  std::vector<std::size_t> bursts;  // written one at a time, with a pause between
  bool tls;                         // the source is a TLS connection
};

// The byte at stream position p is p * 131 % 251, so position 2 holds 262 % 251 = 11. The pattern
// repeats only every 251 bytes, so blocks shifted or swapped by a power of two do not match.
// Passing the bytes already sent as offset makes the bursts join into patternOf(total, 0).
std::string patternOf(std::size_t n, std::size_t offset) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((offset + i) * 131 % 251);
  return s;
}

asio::awaitable<void> writeBursts(async::StreamConnPtr to, std::vector<std::size_t> bursts) {
  std::size_t sent = 0;
  for (std::size_t n : bursts) {
    const std::string bytes = patternOf(n, sent);
    EXPECT_FALSE((co_await to->writeAll(asio::buffer(bytes))).ec);
    sent += n;
    // Without the pause, TCP could merge neighbouring bursts and the copy would not meet the
    // listed sizes.
    co_await testsupport::sleepFor(5ms);
  }
  // Closing gives the copy its end of stream; without it the copy would keep waiting for more.
  to->close();
}

asio::awaitable<std::string> readToEnd(async::StreamConnPtr from) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const auto r = co_await from->readSome(asio::buffer(buf));
    // Bytes are kept before the error is checked, so data arriving together with the end is not
    // lost.
    got.append(buf.data(), r.bytes);
    if (r.ec) co_return got;
  }
}

class CopyStreamBursts : public ::testing::TestWithParam<CopyBurstCase> {};

}  // namespace

TEST_P(CopyStreamBursts, DeliversEveryByteInOrderAndCountsIt) {
  const CopyBurstCase& c = GetParam();
  asio::io_context ioc;
  auto in = testsupport::streamConnPair(ioc, c.tls);
  ASSERT_TRUE(in.client && in.server);
  async::StreamConnPtr writer = in.client, src = in.server;
  auto out = testsupport::tcpConnPair(ioc);
  async::StreamConnPtr dst = out.client, reader = out.server;

  std::atomic<std::uint64_t> counted{0};
  std::string got;
  boost::system::error_code ended;
  testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
    auto copy = [&]() -> asio::awaitable<void> {
      ended = co_await async::copyStream(*dst, *src, &counted);
      // This close ends readToEnd, which otherwise never returns.
      dst->close();
    };
    auto read = [&]() -> asio::awaitable<void> { got = co_await readToEnd(reader); };
    // All three must run at once: a burst of over a megabyte can fill the socket buffers, and the
    // writer then waits until the far end reads.
    co_await (writeBursts(writer, c.bursts) && copy() && read());
  }, 20s);

  const std::size_t total = std::accumulate(c.bursts.begin(), c.bursts.end(), std::size_t{0});
  EXPECT_EQ(ended, asio::error::eof);
  EXPECT_EQ(counted.load(), total);
  ASSERT_EQ(got.size(), total);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which can exceed a
  // megabyte.
  EXPECT_TRUE(got == patternOf(total, 0)) << "bytes differ";
}

// The names become part of the test names, so each must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CopyStreamBursts,
    ::testing::Values(CopyBurstCase{"OneByte", {1}, false},
                      CopyBurstCase{"SmallBursts", {kFirst - 1, 1, kFirst - 1}, false},
                      CopyBurstCase{"BurstFillingTheFirstRead", {kFirst, 5}, false},
                      CopyBurstCase{"BurstOneOverTheFirstRead", {kFirst + 1}, false},
                      CopyBurstCase{"ExactBlocks", {async::kCopyBlockSize, async::kCopyBlockSize, kFirst}, false},
                      CopyBurstCase{"LargeBurst", {(1u << 20) + 7}, false},
                      CopyBurstCase{"SmallThenLarge", {100, 300000, kFirst, 3}, false},
                      CopyBurstCase{"TlsBurstFillingTheFirstRead", {kFirst, 5}, true},
                      CopyBurstCase{"TlsRecordsLargerThanTheFirstRead", {16 * 1024, 1, (1u << 20) + 7}, true}),
    [](const auto& info) { return std::string(info.param.name); });
