#pragma once
// A loopback server on a thread of its own for dial tests: TLS with given
// settings, plain TCP, or a listener that accepts and never answers. It
// records what each connection did, so tests can check the client's side:
// the server name it sent, the bytes it started with, that it closed a
// connection it gave up on.
#include "async/stream_conn.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackTLSServer {
 public:
  enum class Mode { tls, plain, silent };
  // Runs on the server's thread with the connection after the handshake.
  using Session = std::function<boost::asio::awaitable<void>(async::StreamConnPtr)>;

  struct Record {
    bool handshakeOK = false;
    std::string serverName;     // SNI the client sent; empty for none
    std::string firstBytes;     // default session and silent mode: the first bytes received (up to 16)
    bool clientClosed = false;  // the client ended the connection (after a failed handshake, or in silent mode)
  };

  // Without a session, a connection echoes what it receives until the client
  // ends it. `bindHost` is "127.0.0.1" or "::1".
  LoopbackTLSServer(Mode mode, std::shared_ptr<boost::asio::ssl::context> ctx = nullptr, Session session = {},
                    const std::string& bindHost = "127.0.0.1");
  ~LoopbackTLSServer();
  LoopbackTLSServer(const LoopbackTLSServer&) = delete;
  LoopbackTLSServer& operator=(const LoopbackTLSServer&) = delete;

  unsigned short port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port" or "[::1]:port"

  // A record is added when a TLS handshake succeeds, and otherwise when the
  // connection ends. Waits for `n` of them, or returns what is there at `timeout`.
  std::vector<Record> waitRecords(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);
  void add(Record r);

  Mode mode_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  Session session_;
  std::string host_;
  unsigned short port_ = 0;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> records_;
  std::thread thread_;
};

// Echoes until the peer ends the connection; the first bytes go into `first`.
boost::asio::awaitable<void> echoSession(async::StreamConnPtr conn, std::string* first = nullptr);

}  // namespace testsupport
