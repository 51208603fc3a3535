#pragma once
// A scripted tunnel server for tests of the control session and of data
// connections: a TLS listener on 127.0.0.1:0 with a certificate made at test
// time, whose accepted connections a test script drives message by message.
// Control messages are newline-terminated JSON lines, so the script reads
// whole lines (the exact bytes the client wrote) and raw bytes after them.
//
// Thread safety: a server and its connections are used from one strand, the
// one the server was made on; scripts run there.
#include "async/error.hpp"
#include "async/socket_conn.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class ScriptedConn {
 public:
  explicit ScriptedConn(std::shared_ptr<async::AsioTlsConn> conn) : conn_(std::move(conn)) {}

  // The next line without its newline; the connection's error (eof at its
  // end) when no whole line comes.
  boost::asio::awaitable<async::Result<std::string>> readLine();
  // The next line decoded as a message.
  boost::asio::awaitable<async::Result<tunnel::Message>> readMessage();
  // Exactly `n` raw bytes, or the error that came first.
  boost::asio::awaitable<async::Result<std::string>> readBytes(std::size_t n);
  // Everything until the client ends the connection (eof or closed).
  boost::asio::awaitable<std::string> readToEnd();

  boost::asio::awaitable<async::Error> send(const tunnel::Message& m);
  boost::asio::awaitable<async::Error> sendRaw(std::string_view bytes);
  void close() { conn_->close(); }
  // Ends the connection with a TCP reset, as a crashed or cut-off peer
  // would. Call it on the connection's executor.
  void reset();

 private:
  boost::asio::awaitable<async::Error> fill();

  std::shared_ptr<async::AsioTlsConn> conn_;
  std::string buf_;
};

// A registration as the server saw it: the connection it came on (null when
// none came, which the test has been told), the client's "register" and its
// exact line.
struct Registration {
  std::shared_ptr<ScriptedConn> conn;
  tunnel::Message message;
  std::string line;
  // Most scripts go on with the connection alone.
  operator std::shared_ptr<ScriptedConn>() const { return conn; }
};

class ScriptedServer {
 public:
  // Listens at once, so the address is known before any script runs.
  explicit ScriptedServer(boost::asio::any_io_executor strand);
  ~ScriptedServer();

  // "127.0.0.1:port", the client's serverAddr.
  std::string address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // The certificate pin that makes the client accept this server.
  std::string pin() const { return pin_; }

  // The next connection with its TLS handshake done, or why not. Gives up
  // after `timeout` so a script never hangs a test.
  boost::asio::awaitable<async::Result<std::shared_ptr<ScriptedConn>>> accept(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // Accepts the next control connection, reads its "register" and answers
  // `reply`; without one the script answers itself, or not at all.
  boost::asio::awaitable<Registration> registerClient(
      std::optional<tunnel::Message> reply, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // Later dials are refused; connections already accepted stay up.
  void stopListening();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::string pin_;
};

// A registration reply that accepts a TCP tunnel.
tunnel::Message registeredReply(std::int64_t remotePort = 0);

}  // namespace testsupport
