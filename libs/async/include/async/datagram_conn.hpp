#pragma once
// A connected UDP socket as a connection: whole datagrams each way, read and
// write deadlines with a stream connection's semantics (a time stored on the
// connection; moving it re-arms an operation already waiting; a deadline
// that passes fails the operation with timed_out), and a close that fails a
// waiting read with ConnErrc::closed.
//
// An ICMP answer to an earlier datagram (a port closed for a moment, a
// host or network unreachable while a path changes) reaches a connected
// socket as an error on its next operation. It says nothing about the next
// datagram and the socket stays usable, so reads skip such errors and a
// write that meets one is tried once more; a read never fails because of
// something a single unauthenticated packet can cause.
//
// Thread safety: readSome and write may be awaited from a coroutine on any
// executor, writes from several tasks at once (each sends one whole
// datagram); the socket is only ever touched on its own executor. close and
// the deadline setters may be called from any thread. The buffer size
// setters and socket() belong to the owner before it shares the connection.
#include "async/error.hpp"
#include "async/op_deadline.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>

namespace async {

class DatagramConn : public std::enable_shared_from_this<DatagramConn> {
 public:
  // Opens a UDP socket on `ex` connected to `remote`.
  static Result<std::shared_ptr<DatagramConn>> open(boost::asio::any_io_executor ex,
                                                    const boost::asio::ip::udp::endpoint& remote);
  // Takes a socket that is already connected.
  static std::shared_ptr<DatagramConn> create(boost::asio::ip::udp::socket sock);

  boost::asio::any_io_executor executor() const { return ex_; }
  boost::asio::ip::udp::socket& socket() { return sock_; }

  // Receives one datagram into `buf`; a longer one is cut to fit. A
  // datagram of 0 bytes is a success with 0 bytes.
  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buf);
  // As readSome, but `buf` is written only in the turn of the loop in which
  // the read completes, never while it waits: readers on one thread can
  // share one buffer as long as each takes what it needs before its next
  // wait. Must be awaited on the connection's own executor.
  boost::asio::awaitable<IoResult> receiveWhenReady(boost::asio::mutable_buffer buf);
  // Sends `buf` as one datagram.
  boost::asio::awaitable<IoResult> write(boost::asio::const_buffer buf);

  // Idempotent. Waiting and later operations fail with ConnErrc::closed.
  void close();
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void setDeadline(Clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }

  // The system may round or cap the size.
  boost::system::error_code setReceiveBufferSize(int bytes);
  boost::system::error_code setSendBufferSize(int bytes);

  std::string remoteAddress() const { return remote_; }
  std::string localAddress() const { return local_; }

 private:
  explicit DatagramConn(boost::asio::ip::udp::socket sock);

  template <class Op>
  boost::asio::awaitable<IoResult> onOwnExecutor(Op op);
  boost::asio::awaitable<IoResult> readHere(boost::asio::mutable_buffer buf);
  boost::asio::awaitable<IoResult> writeHere(boost::asio::const_buffer buf);
  // The operation done at once when the socket is ready for it; nothing
  // when it would have to wait.
  std::optional<IoResult> receiveNow(boost::asio::mutable_buffer buf);
  std::optional<IoResult> sendNow(boost::asio::const_buffer buf);
  IoResult settle(IoResult r) const;
  void closeHere();

  boost::asio::ip::udp::socket sock_;
  boost::asio::any_io_executor ex_;
  OpDeadline readDl_;
  OpDeadline writeDl_;
  bool closed_ = false;
  int quickReads_ = 0;
  int reactorReads_ = 0;  // reads left that skip our own try
  int reactorRun_ = 0;    // how many the last run had
  std::string remote_;
  std::string local_;
};

using DatagramConnPtr = std::shared_ptr<DatagramConn>;

// Errors a connected UDP socket reports for an ICMP answer or a path that
// is down for now, rather than for the socket itself.
bool isDatagramPathError(const boost::system::error_code& ec);

}  // namespace async
