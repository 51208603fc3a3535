#pragma once
// The floor's link connection: what the tunnel's data connection does on
// the wire with no TLS library around it. A write is sealed as 16 KiB
// records into one buffer and leaves in one send; a read takes up to 64 KiB
// from the socket per system call and hands back the plaintext of the whole
// records among it, keeping a partial record for the next read. The key is
// fixed: the floor measures carrying bytes, not setting a connection up.
//
// Deadlines are accepted and not kept: nothing in the floor sets one.
//
// Thread safety: as StreamConn; a read and a write may be outstanding together.
#include "record_cipher.hpp"

#include "async/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace relayfloor {

class SealedConn final : public async::StreamConn {
 public:
  // Each side seals with its own nonces and opens the other side's.
  enum class Side { client, server };

  static std::shared_ptr<SealedConn> create(boost::asio::ip::tcp::socket sock, Side side);

  boost::asio::any_io_executor executor() const override { return ex_; }
  void close() override;
  void setReadDeadline(async::Clock::time_point) override {}
  void setWriteDeadline(async::Clock::time_point) override {}
  std::string remoteAddress() const override { return remote_; }
  std::string localAddress() const override { return local_; }

 protected:
  void startRead(boost::asio::mutable_buffer buf, async::IoHandler handler) override;
  void startWrite(const async::WriteBuffers& pieces, async::IoHandler handler) override;

 private:
  struct ReadOp;
  struct WriteOp;

  SealedConn(boost::asio::ip::tcp::socket sock, Side side);
  std::shared_ptr<SealedConn> shared() { return std::static_pointer_cast<SealedConn>(shared_from_this()); }
  // One read of what the socket holds, without waiting; nothing when it is
  // empty.
  std::optional<async::IoResult> tryRead(boost::asio::mutable_buffer buf);

  // Copies out what is already received and opened, without waiting.
  std::size_t deliver(unsigned char* out, std::size_t room);
  std::size_t takeRest(unsigned char* out, std::size_t room);
  // One socket read into the room after the records kept; false when the
  // socket has nothing yet.
  bool receive(boost::system::error_code& ec);
  async::IoResult settle(async::IoResult r) const;
  void closeHere();

  boost::asio::ip::tcp::socket sock_;
  boost::asio::any_io_executor ex_;
  RecordCipher sealer_;
  RecordCipher opener_;
  // Received bytes not yet opened: whole records, then at most one partial.
  std::unique_ptr<unsigned char[]> in_;
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  // The part of an opened record that did not fit the reader's buffer.
  std::unique_ptr<unsigned char[]> rest_;
  std::size_t restStart_ = 0;
  std::size_t restEnd_ = 0;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t outRoom_ = 0;
  boost::system::error_code readFailed_;   // reported once the bytes before it are read
  boost::system::error_code writeFailed_;  // a record may be cut short: every later write fails
  bool closed_ = false;
  std::string remote_;
  std::string local_;
};

}  // namespace relayfloor
