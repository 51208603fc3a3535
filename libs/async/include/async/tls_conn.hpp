#pragma once
// TLS over a TCP socket, driven through OpenSSL directly rather than through
// a stream adapter. OpenSSL reads the socket itself, without blocking, up to
// 64 KiB at a time, and every write goes out as one send however many
// records it takes; the adapter this replaces moved at most one record per
// system call each way, which on the forwarding path cost more than the
// cipher. OpenSSL's own buffers are released while a connection is idle, and
// the records waiting to be sent keep at most kKeepOutgoing between writes,
// so thousands of quiet connections stay small and one large message does
// not leave its size behind.
//
// A write that fails leaves the peer a record cut short, after which nothing
// can be read, so the failure is final: every later write reports it.
//
// Every connection ends with close_notify, so the peer can tell an end from
// a cut: closeWrite sends it and waits for it to leave (the peer may go on
// sending); close sends it only if it fits the socket at once, so a close
// never waits on a peer that stopped reading.
//
// Thread safety: as StreamConn. The handshake, reads and writes run on the
// connection's executor; a read and a write may be outstanding together.
#include "async/op_deadline.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <optional>
#include <vector>

namespace async {

class TlsConn final : public StreamConn {
 public:
  enum class Role { client, server };

  // Takes ownership of `ssl`, made from the caller's settings with any
  // verification and server name already set on it.
  static std::shared_ptr<TlsConn> create(boost::asio::ip::tcp::socket sock, SSL* ssl);
  ~TlsConn() override;

  // Runs the handshake under the connection's deadlines and the awaiting
  // coroutine's cancellation. Errors are the socket's (eof when the peer
  // hung up), timed_out, operation_aborted, or OpenSSL's first queued error
  // in Asio's SSL category, the same codes an Asio TLS stream reports.
  boost::asio::awaitable<boost::system::error_code> handshake(Role role);

  SSL* nativeHandle() const { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

  boost::asio::any_io_executor executor() const override { return ex_; }
  void close() override;
  boost::asio::awaitable<boost::system::error_code> closeWrite() override;
  void setReadDeadline(Clock::time_point t) override;
  void setWriteDeadline(Clock::time_point t) override;
  std::string remoteAddress() const override { return remote_; }
  std::string localAddress() const override { return local_; }

  // Room held for outgoing records; between writes at most kKeepOutgoing,
  // enough for a copy block's records, so forwarding never reallocates.
  static constexpr std::size_t kKeepOutgoing = 64 * 1024;
  std::size_t outgoingCapacity() const { return out_.capacity() + sending_.capacity(); }

 protected:
  void startRead(boost::asio::mutable_buffer buf, IoHandler handler) override;
  void startWrite(const WriteBuffers& out, IoHandler handler) override;
  std::optional<IoResult> readReady(boost::asio::mutable_buffer buf) override;

 private:
  struct ReadOp;
  struct FlushOp;

  TlsConn(boost::asio::ip::tcp::socket sock, SSL* ssl);
  std::shared_ptr<TlsConn> shared() { return std::static_pointer_cast<TlsConn>(shared_from_this()); }

  static int bioRead(BIO* bio, char* out, int len);
  static int bioWrite(BIO* bio, const char* in, int len);

  // One read of the records, without waiting; nothing when OpenSSL needs
  // more from the socket.
  std::optional<IoResult> tryRead(boost::asio::mutable_buffer buf);
  // Reads into `out` what the records already received hold, without
  // waiting; returns how much.
  std::size_t readBuffered(char* out, std::size_t room);
  // Sends what OpenSSL has written so far, then completes with `bytes`. A
  // failure is kept as writeFailed_.
  template <class Token>
  auto asyncFlush(std::size_t bytes, Token&& token);
  template <class Token>
  auto asyncWaitReadable(Token&& token);
  // Between writes: one buffer kept, and only a modest one.
  void trimOutgoing();
  void releaseOutgoing();
  // The error behind a failed OpenSSL call whose SSL_get_error was `sslError`.
  boost::system::error_code failure(int sslError);
  IoResult settle(IoResult r) const;
  void closeHere();
  // Queues close_notify once, between whole records; false when it cannot go.
  bool sealEnd();

  boost::asio::ip::tcp::socket sock_;
  boost::asio::any_io_executor ex_;
  SSL* ssl_;
  OpDeadline readDl_;
  OpDeadline writeDl_;
  // Records OpenSSL wrote and that are not yet sent, and the batch being
  // sent: a read may add records (a key update's answer) during a send.
  std::vector<char> out_;
  std::vector<char> sending_;
  boost::system::error_code socketError_;  // what the last socket read met
  bool drained_ = false;                   // the last socket read took all there was
  boost::system::error_code endedBy_;      // an end met while reading ahead, not yet reported
  boost::system::error_code writeFailed_;  // the first failed write, reported by every later one
  bool closed_ = false;
  std::string remote_;
  std::string local_;
};

}  // namespace async
