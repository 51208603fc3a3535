// The relay floor's sealed link over real loopback sockets. The bytes one
// end writes are caught on the wire, damaged where a case says so, and
// handed to the other end in pieces that split records at odd places: the
// reader must give back exactly the plaintext before the damage, then the
// right end.
#include "record_cipher.hpp"
#include "sealed_conn.hpp"
#include "sealed_errors.hpp"

#include "async/tuple_token.hpp"
#include "conn_pair.hpp"
#include "run_coro.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using async::kTok;
using relayfloor::SealedConn;
using relayfloor::SealedErrc;

// Each flip changes a single bit and keeps the wire's length; cutTail drops the last ten bytes
// instead.
enum class SealedDamage { none, flipCiphertext, flipHeader, cutTail };

// One run of the test. The writes fix how the plaintext is split into records, while piece and
// readBuffer vary only the reader's side.
struct SealedLinkCase {
  const char* name;
  std::vector<std::size_t> writes;  // one writeAll each, in order
  std::size_t piece;                // the reader's socket gets the wire in pieces this large; 0: all at once
  std::size_t readBuffer;
  SealedDamage damage;
  std::size_t damagedRecord;  // for the flips
  // What the reader's last readSome must report, after the bytes due before it.
  boost::system::error_code end;
};

// Kept above the table, which copies these values: objects in one file are initialised from top to
// bottom.
const boost::system::error_code kSealedEof = asio::error::eof;
const boost::system::error_code kSealedBad = SealedErrc::badRecord;
const boost::system::error_code kSealedCut = SealedErrc::truncated;

// A damagedRecord must exist on the wire its writes produce, since the test looks it up with at(),
// which throws past the end.
const SealedLinkCase kSealedLinkCases[] = {
    {"OneShortWrite", {100}, 0, 32 * 1024, SealedDamage::none, 0, kSealedEof},
    {"RecordsSplitAtOddOffsets", {40000, 3, 16384, 70001}, 4093, 32 * 1024, SealedDamage::none, 0, kSealedEof},
    {"HeadersArriveByteByByte", {5, 30}, 1, 32 * 1024, SealedDamage::none, 0, kSealedEof},
    {"WriteOfManyRecordsIntoASmallBuffer", {(1 << 20) + 7}, 0, 1000, SealedDamage::none, 0, kSealedEof},
    {"ReaderBufferEndsInsideARecord", {50000}, 0, 20000, SealedDamage::none, 0, kSealedEof},
    {"TamperedCiphertext", {50000}, 0, 32 * 1024, SealedDamage::flipCiphertext, 2, kSealedBad},
    {"TamperedFirstRecord", {20000}, 1001, 32 * 1024, SealedDamage::flipCiphertext, 0, kSealedBad},
    {"HeaderNoWriterMakes", {50000}, 0, 32 * 1024, SealedDamage::flipHeader, 1, kSealedBad},
    {"CutInsideTheLastRecord", {50000}, 8000, 32 * 1024, SealedDamage::cutTail, 0, kSealedCut},
};

// Since 131 * 256 is a multiple of 256, the first term repeats every 256 bytes. The shifted term
// adds one per 2048 bytes, so bytes 0 and 256 are both 0 but byte 2048 is 1. Blocks swapped or
// repeated at a distance of 16384 bytes therefore differ, by 8 in each byte.
std::string sealedPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xff);
  return s;
}

// Where each record starts on the wire, found from the headers.
std::vector<std::size_t> sealedRecordStarts(const std::vector<unsigned char>& wire) {
  std::vector<std::size_t> starts;
  // The bound guarantees a whole header before recordSize looks at it. The size covers the entire
  // record, header included, so adding it lands on the next header.
  for (std::size_t at = 0; at + relayfloor::kRecordHeaderSize <= wire.size();) {
    const auto size = relayfloor::recordSize(wire.data() + at);
    if (!size) break;
    starts.push_back(at);
    at += *size;
  }
  return starts;
}

// The payload and the sizes are held by reference, so the caller must keep both alive until this
// coroutine finishes.
asio::awaitable<void> sealedWriteThenClose(std::shared_ptr<SealedConn> writer, const std::string& payload,
                                           const std::vector<std::size_t>& writes) {
  std::size_t at = 0;
  for (std::size_t n : writes) {
    const auto r = co_await writer->writeAll(asio::buffer(payload.data() + at, n));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, n);
    at += n;
  }
  // Closing is what ends sealedCapture's loop; without it the joined wait in the test would not
  // finish.
  writer->close();
}

asio::awaitable<void> sealedCapture(tcp::socket& from, std::vector<unsigned char>& wire) {
  unsigned char buf[8192];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    // Appended before the error check, so bytes reported along with an error would still be kept.
    wire.insert(wire.end(), buf, buf + n);
    if (ec) co_return;
  }
}

asio::awaitable<void> sealedForward(tcp::socket& to, const std::vector<unsigned char>& wire, std::size_t piece) {
  // With piece 0 the step is the whole wire and the loop runs once. An empty wire gives a step of
  // 0, but then the loop is not entered.
  const std::size_t step = piece == 0 ? wire.size() : piece;
  asio::steady_timer pause(to.get_executor());
  for (std::size_t at = 0; at < wire.size(); at += step) {
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(wire.data() + at, std::min(step, wire.size() - at)), kTok);
    EXPECT_FALSE(ec) << ec.message();
    // Lets the reader take this piece on its own before the next one lands.
    pause.expires_after(1ms);
    co_await pause.async_wait(kTok);
  }
  boost::system::error_code ignored;
  // Ends only the sending direction, so the reader meets the end of the stream right after the
  // last piece. In the cutTail case that end falls inside a record.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> sealedReadToEnd(std::shared_ptr<SealedConn> reader, std::size_t bufSize, std::string& got,
                                      boost::system::error_code& end) {
  std::vector<char> buf(bufSize);
  for (;;) {
    const auto r = co_await reader->readSome(asio::buffer(buf));
    // Bytes that come together with the final error count as delivered too.
    got.append(buf.data(), r.bytes);
    if (r.ec) {
      end = r.ec;
      co_return;
    }
    // A success without bytes would make no progress and could keep this loop spinning.
    EXPECT_GT(r.bytes, 0u);
  }
}

class SealedConnTest : public ::testing::TestWithParam<SealedLinkCase> {};

// The two ends share no connection: the writer's socket pair is drained into a vector, and a
// second pair feeds that vector to the reader. The damage can thus be done at exact offsets in
// between.
TEST_P(SealedConnTest, ReaderGetsThePlaintextBeforeTheDamageThenTheEnd) {
  const SealedLinkCase& c = GetParam();
  asio::io_context ioc;
  auto toWire = testsupport::connectSockets(ioc);
  auto fromWire = testsupport::connectSockets(ioc);
  auto writer = SealedConn::create(std::move(toWire.client), SealedConn::Side::client);
  auto reader = SealedConn::create(std::move(fromWire.server), SealedConn::Side::server);
  const std::string payload = sealedPattern(std::accumulate(c.writes.begin(), c.writes.end(), std::size_t{0}));

  std::vector<unsigned char> wire;
  testsupport::runCoro(ioc, [&]() -> asio::awaitable<void> {
    // Both must run at once: a write of a megabyte can fill the socket buffers and would then wait
    // for someone to read.
    co_await (sealedWriteThenClose(writer, payload, c.writes) && sealedCapture(toWire.server, wire));
  });
  // Every write is its own run of full records and one short one.
  std::size_t expectedWire = 0;
  for (std::size_t n : c.writes) expectedWire += relayfloor::sealedSize(n);
  ASSERT_EQ(wire.size(), expectedWire);
  const auto starts = sealedRecordStarts(wire);
  ASSERT_FALSE(starts.empty());
  // Takes the header and tag of each earlier record off the wire offset. For record 2 that is
  // starts[2] less two headers and two tags; for record 0 it is 0.
  const auto plainBefore = [&](std::size_t record) {
    return starts[record] - record * (relayfloor::kRecordHeaderSize + relayfloor::kRecordTagSize);
  };

  std::size_t delivered = payload.size();
  switch (c.damage) {
    case SealedDamage::none:
      break;
    case SealedDamage::flipCiphertext:
      // The offset counts from the end of the header, so the header stays intact. No plaintext of
      // the damaged record is expected, not even the ten bytes before the flip.
      wire[starts.at(c.damagedRecord) + relayfloor::kRecordHeaderSize + 10] ^= 0x01;
      delivered = plainBefore(c.damagedRecord);
      break;
    case SealedDamage::flipHeader:
      // The starts were taken from the undamaged wire, so the changed header cannot mislead the
      // offsets used here.
      wire[starts.at(c.damagedRecord) + 2] ^= 0x01;
      delivered = plainBefore(c.damagedRecord);
      break;
    case SealedDamage::cutTail:
      // Leaves the last record incomplete, so the plaintext due is that of all records but the
      // last.
      wire.resize(wire.size() - 10);
      delivered = plainBefore(starts.size() - 1);
      break;
  }

  std::string got;
  boost::system::error_code end;
  testsupport::runCoro(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await (sealedForward(fromWire.client, wire, c.piece) && sealedReadToEnd(reader, c.readBuffer, got, end));
      },
      10s);
  EXPECT_EQ(end, c.end) << end.message();
  // Must stop the test on a mismatch: the comparison below walks the payload for as many bytes as
  // were received and would run past its end if there were more.
  ASSERT_EQ(got.size(), delivered);
  const auto differs = std::mismatch(got.begin(), got.end(), payload.begin());
  EXPECT_TRUE(differs.first == got.end()) << "first wrong byte at " << (differs.first - got.begin());
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Framing, SealedConnTest, ::testing::ValuesIn(kSealedLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
