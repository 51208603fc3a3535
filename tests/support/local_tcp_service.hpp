#pragma once
// A stand-in for the user's local TCP service, on 127.0.0.1 at a free port,
// with a thread of its own so tests may block while it serves.
//
// Thread safety: every member may be called from any thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LocalTcpService {
 public:
  enum class Mode {
    echo,  // writes back every byte it reads
    sink,  // reads and counts, never writes
    // Half-closes: answers with everything it read only once the peer has
    // ended its sending, then closes.
    answerAtEnd,
    // Half-closes the other way: sends kBanner and ends its sending at once,
    // then reads and counts until the peer ends.
    bannerFirst,
  };
  static constexpr const char* kBanner = "banner\n";

  explicit LocalTcpService(Mode mode);
  ~LocalTcpService();
  LocalTcpService(const LocalTcpService&) = delete;
  LocalTcpService& operator=(const LocalTcpService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::uint64_t bytesReceived() const { return received_.load(); }
  std::uint64_t accepted() const { return accepted_.load(); }
  // Connections accepted and not yet ended, by either side.
  std::int64_t openConnections() const { return open_.load(); }

  // Closes every open connection; the listener keeps accepting.
  void closeConnections();
  // Closes the listener: new connections are refused, open ones go on.
  // Returns once the port is closed.
  void stopListening();

 private:
  void acceptNext();

  Mode mode_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::int64_t> open_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> socks_;
  std::thread thread_;
};

}  // namespace testsupport
