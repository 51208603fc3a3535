#pragma once
// The network between a client and a server's UDP side, on loopback, with
// the faults of real networks on demand: the server's port closed for a
// moment (every datagram to it answered with ICMP "port unreachable"), the
// client's address changed as a NAT that rebinds changes it (the server
// sees the same client from a new source port, the old one gone), and
// datagrams toward the server lost.
//
// The client sends to `front`; the relay passes each datagram on to the
// server from its upstream socket and the server's answers back to the
// client address it saw last. A thread of its own.
//
// Thread safety: every member may be called from any thread; each returns
// once the change is in effect.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

class UDPFaultRelay {
 public:
  UDPFaultRelay(boost::asio::ip::udp::endpoint front, boost::asio::ip::udp::endpoint server);
  ~UDPFaultRelay();
  UDPFaultRelay(const UDPFaultRelay&) = delete;
  UDPFaultRelay& operator=(const UDPFaultRelay&) = delete;

  // The front port closes, and opens again under the same number.
  void closeFront();
  void openFront();
  // From now on the server hears the client from a new source port; the
  // old upstream socket is closed, so the server's datagrams to it are lost.
  void switchUpstream();
  // The next `n` datagrams toward the server are lost.
  void dropToServer(int n);

  // The source port the server sees now.
  std::uint16_t upstreamPort();
  // Datagrams passed each way so far.
  std::size_t toServer() const { return toServer_.load(); }
  std::size_t toClient() const { return toClient_.load(); }

 private:
  struct side {
    boost::asio::ip::udp::socket sock;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65535);
    boost::asio::ip::udp::endpoint from;
  };
  using sidePtr = std::shared_ptr<side>;

  void onLoop(std::function<void()> f);
  void readFront(sidePtr s);
  void readUpstream(sidePtr s);
  void openUpstream();

  boost::asio::io_context ioc_;
  boost::asio::ip::udp::endpoint frontAt_;
  boost::asio::ip::udp::endpoint server_;
  sidePtr front_;
  sidePtr upstream_;
  std::optional<boost::asio::ip::udp::endpoint> client_;
  int drop_ = 0;
  std::atomic<std::size_t> toServer_{0};
  std::atomic<std::size_t> toClient_{0};
  std::thread thread_;
};

}  // namespace testsupport
