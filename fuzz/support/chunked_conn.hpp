#pragma once
// A connection that hands out a fixed byte string in pieces of varying size
// and then ends, so a reader meets the same input split in many ways: every
// incremental path (a value cut mid-key, mid-escape, mid-number) gets used.
// Writes are kept for a harness that has to answer them.
#include "async/stream_conn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace fuzzing {

// Piece sizes from a one-byte seed: short runs of 1..61 bytes, with an
// occasional large piece so big reads are not starved.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint8_t seed) : state_(seed | 1u) {}
  std::size_t next() {
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 16;
    return (r % 16 == 0) ? 4096 : 1 + r % 61;
  }

 private:
  std::uint32_t state_;
};

class ChunkedConn final : public async::StreamConn {
 public:
  ChunkedConn(boost::asio::io_context& ctx, std::string bytes, std::uint8_t seed, bool endWithReset)
      : ex_(ctx.get_executor()), bytes_(std::move(bytes)), sizes_(seed), endWithReset_(endWithReset) {}

  boost::asio::any_io_executor executor() const override { return ex_; }

  void close() override { closed_ = true; }
  void setReadDeadline(async::Clock::time_point) override {}
  void setWriteDeadline(async::Clock::time_point) override {}
  std::string remoteAddress() const override { return "127.0.0.1:9"; }
  std::string localAddress() const override { return "127.0.0.1:10"; }

  std::size_t unread() const { return bytes_.size() - pos_; }
  const std::string& written() const { return written_; }
  // Puts the answer to what was written before the first read in front of
  // the input: a peer's reply to a handshake that carries a fresh nonce.
  void greetFirstRead(std::function<std::string(const std::string& written)> greet) { greet_ = std::move(greet); }

 protected:
  void startRead(boost::asio::mutable_buffer buf, async::IoHandler handler) override {
    const async::IoResult r = read(buf);
    completeSoon(std::move(handler), r.ec, r.bytes);
  }

  void startWrite(const async::WriteBuffers& out, async::IoHandler handler) override {
    if (closed_) return completeSoon(std::move(handler), boost::asio::error::operation_aborted);
    for (const boost::asio::const_buffer& b : out) written_.append(static_cast<const char*>(b.data()), b.size());
    completeSoon(std::move(handler), {}, out.bytes());
  }

 private:
  async::IoResult read(boost::asio::mutable_buffer buf) {
    if (closed_) return async::IoResult{boost::asio::error::operation_aborted, 0};
    if (greet_) {
      bytes_ = greet_(written_) + bytes_;
      greet_ = nullptr;
    }
    if (pos_ == bytes_.size()) {
      const boost::system::error_code end =
          endWithReset_ ? make_error_code(boost::asio::error::connection_reset) : make_error_code(boost::asio::error::eof);
      return async::IoResult{end, 0};
    }
    const std::size_t n = std::min({buf.size(), sizes_.next(), bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return async::IoResult{{}, n};
  }

  boost::asio::any_io_executor ex_;
  std::string bytes_;
  std::size_t pos_ = 0;
  PieceSizes sizes_;
  bool endWithReset_;
  bool closed_ = false;
  std::string written_;
  std::function<std::string(const std::string&)> greet_;
};

}  // namespace fuzzing
