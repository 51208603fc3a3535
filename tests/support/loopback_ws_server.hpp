#pragma once
// A loopback WebSocket server over TLS on a thread of its own: records each
// opening handshake request, can refuse the upgrade with an HTTP status, and
// then runs a session on the accepted WebSocket (by default it wraps it in
// the byte-stream adapter and echoes).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class LoopbackWSServer {
 public:
  using WebSocket = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
  using Session = std::function<boost::asio::awaitable<void>(WebSocket&)>;

  struct Request {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // names as sent
    // The value of the field named `name` in any letter case; empty when absent.
    std::string header(const std::string& name) const;
    bool has(const std::string& name) const;
  };

  // `refuseStatus` other than 0 answers every upgrade with that HTTP status.
  LoopbackWSServer(std::shared_ptr<boost::asio::ssl::context> ctx, Session session = {},
                   unsigned refuseStatus = 0);
  ~LoopbackWSServer();
  LoopbackWSServer(const LoopbackWSServer&) = delete;
  LoopbackWSServer& operator=(const LoopbackWSServer&) = delete;

  unsigned short port() const { return port_; }
  // "wss://127.0.0.1:port" followed by `path`.
  std::string url(const std::string& path = "/_connector/wss") const;

  std::vector<Request> waitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(3));

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket sock);

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  Session session_;
  unsigned refuseStatus_;
  unsigned short port_ = 0;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace testsupport
