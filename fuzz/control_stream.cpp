// The control connection's bounded reader, as both ends read it, fed bytes
// in pieces.
//
// Input: [piece-size seed] [options] stream...
//   options bit 0: the stream ends with a reset rather than a clean end;
//   options bits 1..7: 0 for the real per-message budget, otherwise a budget
//   of that many 16-byte units, so the budget runs out on small inputs too.
//
// Checks: every decoded message encodes and decodes back to itself; each
// message uses up input (no endless loop on a value); the reader comes to a
// final answer within as many results as the input has bytes.
#include "tunnel/control_reader.hpp"
#include "support/chunked_conn.hpp"
#include "support/run_coroutine.hpp"
#include "tunnel/message_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;

struct Outcomes {
  std::vector<std::string> items;  // "M" + encoding, or "E" + error text
};

void checkRoundTrip(const tunnel::Message& msg) {
  const std::string text = tunnel::EncodeMessage(msg);
  auto again = tunnel::DecodeMessage(text);
  if (!again || !(*again == msg)) std::abort();
}

// Reads until an error that repeats without consuming anything: that is
// the reader's final answer.
template <class ReadOne, class Left>
asio::awaitable<void> readAll(ReadOne readOne, Left left, std::size_t inputSize, Outcomes& out) {
  std::size_t before = left();
  std::string lastError;
  for (std::size_t round = 0; round < inputSize + 8; ++round) {
    tunnel::Message msg;
    const async::Error err = co_await readOne(msg);
    const std::size_t after = left();
    if (!err) {
      if (after >= before) std::abort();  // a message out of nothing
      checkRoundTrip(msg);
      out.items.push_back("M" + tunnel::EncodeMessage(msg));
    } else {
      if (after == before && err.text() == lastError) co_return;
      out.items.push_back("E" + err.text());
    }
    lastError = err ? err.text() : std::string();
    before = after;
  }
  std::abort();  // more results than the input can hold
}

asio::awaitable<void> readStream(std::shared_ptr<fuzzing::ChunkedConn> conn, std::size_t budget,
                                 std::size_t inputSize, Outcomes& out) {
  tunnel::ControlReader reader(conn, budget);
  co_await readAll([&](tunnel::Message& m) { return reader.next(m); },
                   [&] { return conn->unread() + reader.buffered().size(); }, inputSize, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static asio::io_context ctx;
  const std::uint8_t seed = data[0];
  const bool reset = data[1] & 1;
  const unsigned units = data[1] >> 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  const std::size_t budget = units == 0 ? tunnel::kMessageBudget : std::size_t{units} * 16;

  Outcomes outcomes;
  auto conn = std::make_shared<fuzzing::ChunkedConn>(ctx, std::string(stream), seed, reset);
  fuzzing::runToEnd(ctx, readStream(conn, budget, stream.size(), outcomes));
  return 0;
}
