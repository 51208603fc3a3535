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
// Reads and writes have Asio's shape (async_receive, async_send) and are
// also awaited with errors as values (readSome, write), which take a
// datagram or room already there without a trip through the loop.
//
// Thread safety: reads and writes may be started from any executor; they
// run on the connection's and complete on the caller's. Writes may come
// from several tasks at once (each sends one whole datagram); the socket is
// only ever touched on its own executor. close and the deadline setters may
// be called from any thread. The buffer size setters and socket() belong to
// the owner before it shares the connection.
#include "async/error.hpp"
#include "async/op_deadline.hpp"
#include "async/stream_conn.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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
  // datagram of 0 bytes is a success with 0 bytes. Completes with
  // (error_code, size_t), never inside the call that starts it.
  template <class Token>
  auto async_receive(boost::asio::mutable_buffer buf, Token&& token) {
    return initiate(Kind::receive, buf, true, 0, std::forward<Token>(token));
  }
  // As async_receive, but `buf` is written only in the turn of the loop in
  // which the read completes, never while it waits: readers on one thread
  // can share one buffer as long as each takes what it needs before its
  // next wait. Must be started on the connection's own executor.
  template <class Token>
  auto async_receive_when_ready(boost::asio::mutable_buffer buf, Token&& token) {
    return initiate(Kind::receiveWhenReady, buf, true, 0, std::forward<Token>(token));
  }
  // Sends `buf` as one datagram.
  template <class Token>
  auto async_send(boost::asio::const_buffer buf, Token&& token) {
    return initiate(Kind::send, writable(buf), true, 0, std::forward<Token>(token));
  }

  // The same three awaited with errors as values.
  boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buf);
  boost::asio::awaitable<IoResult> receiveWhenReady(boost::asio::mutable_buffer buf);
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

  enum class Kind { receive, receiveWhenReady, send };
  struct ReceiveOp;
  struct ReadyOp;
  struct SendOp;
  struct Hop;
  struct Returning;

  // `buf` is only read from, for a send. `tryFirst` false: the caller has
  // just tried and found the socket not ready (a send `attempt` sends in;
  // receiveWhenReady found it empty, rather than due a turn of the loop).
  template <class Token>
  auto initiate(Kind kind, boost::asio::mutable_buffer buf, bool tryFirst, int attempt, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, DatagramConn* self, Kind kind, boost::asio::mutable_buffer buf, bool tryFirst,
           int attempt) {
          const auto caller = boost::asio::get_associated_executor(handler, self->ex_);
          if (caller == self->ex_) {
            self->start(kind, buf, tryFirst, attempt, IoHandler(std::move(handler)));
          } else {
            self->startFrom(boost::asio::any_io_executor(caller), kind, buf, IoHandler(std::move(handler)));
          }
        },
        token, this, kind, buf, tryFirst, attempt);
  }
  static boost::asio::mutable_buffer writable(boost::asio::const_buffer buf) {
    return {const_cast<void*>(buf.data()), buf.size()};
  }
  // On the connection's executor.
  void start(Kind kind, boost::asio::mutable_buffer buf, bool tryFirst, int attempt, IoHandler handler);
  // From a caller on another executor, where `handler` then runs.
  void startFrom(boost::asio::any_io_executor caller, Kind kind, boost::asio::mutable_buffer buf,
                 IoHandler handler);
  // Each operation done at once, past the errors an ICMP answer leaves;
  // nothing when it has to wait. A send counts its `attempt`s. readyNow
  // sets `mustWait` when the socket is empty, and clears it when a run of
  // reads is due a turn of the loop.
  std::optional<IoResult> tryReceive(boost::asio::mutable_buffer buf);
  std::optional<IoResult> trySend(boost::asio::const_buffer buf, int& attempt);
  std::optional<IoResult> readyNow(boost::asio::mutable_buffer buf, bool& mustWait);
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
