// The control connection as both ends read it: the client's bounded reader
// and the server's message reader, fed the same bytes in pieces.
//
// Input: [piece-size seed] [options] stream...
//   options bit 0: the stream ends with a reset rather than a clean end;
//   options bits 1..7: 0 for the real per-message budget, otherwise a budget
//   of that many 16-byte units, so the budget runs out on small inputs too.
//
// Checks: every decoded message encodes and decodes back to itself; each
// message uses up input (no endless loop on a value); with the real budget
// both readers see the same messages and errors.
#include "control/json_reader.hpp"
#include "control/message_io.hpp"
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

asio::awaitable<void> readAsClient(std::shared_ptr<fuzzing::ChunkedConn> conn, std::int64_t budget,
                                   std::size_t inputSize, Outcomes& out) {
  velmora::jsonReader reader(conn, budget);
  // The reader keeps read-ahead out of sight, so what is left is counted
  // from what reached the decoder: the budget it used on each call.
  std::size_t delivered = 0;
  auto readOne = [&](tunnel::Message& m) -> asio::awaitable<async::Error> {
    async::Error err = co_await reader.Decode(m);
    delivered += static_cast<std::size_t>(budget - reader.lr->remaining);
    co_return err;
  };
  co_await readAll(readOne, [&] { return inputSize - (delivered - reader.dec.Buffered().size()); }, inputSize, out);
}

asio::awaitable<void> readAsServer(std::shared_ptr<fuzzing::ChunkedConn> conn, std::size_t budget,
                                   std::size_t inputSize, Outcomes& out) {
  devserver::MessageReader reader(conn, budget);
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

  const std::int64_t clientBudget = units == 0 ? velmora::kMessageBudget : std::int64_t{units} * 16;
  const std::size_t serverBudget = units == 0 ? devserver::kMessageBudget : std::size_t{units} * 16;

  Outcomes client, server;
  auto clientConn = std::make_shared<fuzzing::ChunkedConn>(ctx, std::string(stream), seed, reset);
  fuzzing::runToEnd(ctx, readAsClient(clientConn, clientBudget, stream.size(), client));
  auto serverConn = std::make_shared<fuzzing::ChunkedConn>(ctx, std::string(stream), seed, reset);
  fuzzing::runToEnd(ctx, readAsServer(serverConn, serverBudget, stream.size(), server));

  // The two ends count a small budget slightly differently (what was read
  // ahead belongs to the earlier message on one, to the next on the other),
  // so only the real budget, which these inputs never reach, must agree.
  if (units == 0 && client.items != server.items) std::abort();
  return 0;
}
