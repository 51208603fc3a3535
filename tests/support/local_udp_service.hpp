#pragma once
// A stand-in for the user's local UDP service, on 127.0.0.1 at a free port,
// with a thread of its own: it echoes every datagram to its sender (or only
// listens), and remembers who sent what, so a test can tell the client's
// sessions apart by their source ports.
//
// Thread safety: every member may be called from any thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LocalUDPService {
 public:
  LocalUDPService();
  ~LocalUDPService();
  LocalUDPService(const LocalUDPService&) = delete;
  LocalUDPService& operator=(const LocalUDPService&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Off: datagrams are recorded and not answered.
  void setEcho(bool on) { echo_.store(on); }

  // Every datagram received, by sender.
  std::map<boost::asio::ip::udp::endpoint, std::vector<std::string>> received();
  // The sender whose datagrams included `text`, if any.
  std::optional<boost::asio::ip::udp::endpoint> senderOf(const std::string& text);

  // A service that restarts: its port closes (datagrams to it meet "port
  // unreachable") and later opens again, same number. Both return once done.
  void stop();
  void restart();

  // Sends one datagram from the service's socket; returns once it is sent.
  void sendTo(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> bytes);

 private:
  void receiveNext();
  void onLoop(std::function<void()> f);

  boost::asio::io_context ioc_;
  boost::asio::ip::udp::socket sock_;
  std::uint16_t port_ = 0;
  std::atomic<bool> echo_{true};
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65535);
  boost::asio::ip::udp::endpoint from_;
  std::mutex mu_;
  std::map<boost::asio::ip::udp::endpoint, std::vector<std::string>> received_;
  // Keeps the loop running while the service is stopped.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace testsupport
