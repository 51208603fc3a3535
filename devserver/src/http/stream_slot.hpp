#pragma once
// A public HTTP connection waiting for the client's stream data connection.
// The public connection's task keeps its socket (reading ahead, watching for
// the peer to leave) until the data connection claims the slot; then it
// hands the socket and what it read over, and the data connection's task
// relays. Only the task that took the slot out of the claim table acts on
// it, so each slot is claimed, refused or given up exactly once.
//
// Thread safety: every member may be called from any thread.
#include "async/signal.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace devserver {

class StreamSlot {
 public:
  // The data connection took the slot: the public task hands over.
  void claim() {
    setOutcome(Outcome::claimed, {});
  }
  // The client could not open the stream ("http_stream_error").
  void refuse(std::string error) { setOutcome(Outcome::refused, std::move(error)); }

  enum class Outcome { waiting, claimed, refused };
  Outcome outcome() const {
    std::lock_guard g(mu_);
    return outcome_;
  }
  std::string refusal() const {
    std::lock_guard g(mu_);
    return refusal_;
  }

  // The public side's socket and the bytes it sent so far. An absent socket
  // means the public task ended without handing over (the server stops).
  void handOver(std::optional<boost::asio::ip::tcp::socket> sock, std::string bytes) {
    {
      std::lock_guard g(mu_);
      sock_ = std::move(sock);
      bytes_ = std::move(bytes);
    }
    handed.close();
  }
  std::pair<std::optional<boost::asio::ip::tcp::socket>, std::string> takeHandedOver() {
    std::lock_guard g(mu_);
    return {std::move(sock_), std::move(bytes_)};
  }

  async::Signal woken;   // claimed or refused
  async::Signal handed;  // handOver ran

 private:
  void setOutcome(Outcome o, std::string error) {
    {
      std::lock_guard g(mu_);
      outcome_ = o;
      refusal_ = std::move(error);
    }
    woken.close();
  }

  mutable std::mutex mu_;
  Outcome outcome_ = Outcome::waiting;
  std::string refusal_;
  std::optional<boost::asio::ip::tcp::socket> sock_;
  std::string bytes_;
};

}  // namespace devserver
