/*
 * Reads control messages one at a time, each within an optional byte budget. Decode takes the
 * lock, moves onto the connection's executor and lets decodeHere run the decoder, which pulls
 * bytes through limitedReader, when there is a budget, and then through bufferedReader.
 */
#include "control/json_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace velmora {

namespace asio = boost::asio;

asio::awaitable<async::IoResult> bufferedReader::readSome(asio::mutable_buffer dst) {
  if (dst.size() == 0) co_return async::IoResult{};
  if (r_ == w_) {
    if (pending_) {
      // An error that arrived together with data is reported once that data is used up: 10 bytes
      // plus end of stream, read 6 at a time, give 6, then 4, then the error.
      const auto ec = pending_;
      pending_ = {};
      co_return async::IoResult{ec, 0};
    }
    // A destination at least as large as the buffer is filled directly, saving a copy.
    if (dst.size() >= size_) co_return co_await conn_->readSome(dst);
    r_ = w_ = 0;
    const async::IoResult got = co_await conn_->readSome(asio::buffer(buf_.get(), size_));
    if (got.bytes == 0) co_return got;
    w_ = got.bytes;
    pending_ = got.ec;
  }
  const std::size_t n = std::min(dst.size(), w_ - r_);
  std::memcpy(dst.data(), buf_.get() + r_, n);
  r_ += n;
  co_return async::IoResult{{}, n};
}

asio::awaitable<async::IoResult> limitedReader::readSome(asio::mutable_buffer dst) {
  // A spent budget looks like end of stream to the decoder, so an oversized message fails instead
  // of growing on.
  if (remaining <= 0) co_return async::IoResult{asio::error::eof, 0};
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, static_cast<std::int64_t>(dst.size())));
  const async::IoResult got = co_await source->readSome(asio::buffer(dst.data(), want));
  remaining -= static_cast<std::int64_t>(got.bytes);
  co_return got;
}

jsonReader::jsonReader(async::StreamConnPtr conn, std::int64_t budget)
    : src_(std::move(conn), kControlReadBuffer), budget_(budget) {
  // lr keeps the address of src_, so this object must not move; a budget of zero or less means no
  // limit.
  if (budget_ > 0) lr.emplace(limitedReader{&src_, budget_});
}

asio::awaitable<async::Error> jsonReader::Decode(tunnel::Message& msg) {
  auto [ec] = co_await mu.lock(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return async::Error::fromCode(ec);
  // The guard lives in this frame, so the lock stays held across the hop to the other executor
  // until the message is decoded.
  async::AsyncMutex::Guard held(mu);
  // Reads belong on the connection's executor, whoever asks.
  const auto& conn = src_.conn();
  if (co_await asio::this_coro::executor == conn->executor()) co_return co_await decodeHere(msg);
  co_return co_await asio::co_spawn(conn->executor(), decodeHere(msg), asio::use_awaitable);
}

asio::awaitable<async::Error> jsonReader::decodeHere(tunnel::Message& msg) {
  if (lr) {
    // Bytes already read ahead were counted against an earlier message.
    lr->remaining = budget_;
    co_return co_await tunnel::DecodeFrom(*lr, dec, msg);
  }
  co_return co_await tunnel::DecodeFrom(src_, dec, msg);
}

}  // namespace velmora
