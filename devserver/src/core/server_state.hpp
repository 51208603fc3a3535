#pragma once
// What every task of one running server shares. Tasks hold it by
// shared_ptr, so it outlives the last of them; the io_context itself lives
// in Server, outside, because the last holder may be a handler that the
// io_context is in the middle of running or destroying.
//
// Thread safety: members are either immutable after start or guard themselves.
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"
#include "core/claim_table.hpp"
#include "core/options.hpp"
#include "http/host_routes.hpp"
#include "http/stream_slot.hpp"
#include "tcp/pending_table.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace devserver {

class UDPHub;
class HostCertificates;

// Every live connection, so stop() can close them all; closing is what ends
// the tasks that use them.
class ConnectionSet {
 public:
  // Removes the connection from the set when destroyed.
  class Registration {
   public:
    Registration(ConnectionSet* set, std::uint64_t id) : set_(set), id_(id) {}
    Registration(Registration&& o) noexcept : set_(o.set_), id_(o.id_) { o.set_ = nullptr; }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
      if (set_) set_->remove(id_);
    }

   private:
    ConnectionSet* set_;
    std::uint64_t id_;
  };

  // A connection added after closeAll is closed at once.
  [[nodiscard]] Registration add(const async::StreamConnPtr& conn);
  void closeAll();
  std::size_t size() const;

 private:
  void remove(std::uint64_t id);

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<async::StreamConn>> conns_;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
};

struct ServerState {
  ServerState(Options o, std::function<boost::asio::any_io_executor()> loops)
      : opts(std::move(o)),
        nextLoop(std::move(loops)),
        random(opts.random ? opts.random : systemRandom),
        tasks([this](std::string_view line) { log(line); }) {}

  const Options opts;
  // The event loops in turn: each new connection lives on one of them.
  const std::function<boost::asio::any_io_executor()> nextLoop;
  const RandomSource random;
  std::shared_ptr<boost::asio::ssl::context> tls;
  PendingTable pending;
  HostRoutes routes;
  // Public HTTP connections waiting for their stream's data connection.
  ClaimTable<StreamSlot> streams;
  // Port of the public HTTP front, set before the first connection is taken.
  std::uint16_t httpPort = 0;
  // Where the HTTPS front hands its decrypted connections: the HTTP front,
  // reached over loopback. Set before the first connection is taken.
  boost::asio::ip::tcp::endpoint httpFront;
  // The HTTPS front's leaves and context, when it is on; its port is 0
  // otherwise. The leaves go after the context that points at them.
  std::shared_ptr<HostCertificates> hostCerts;
  std::shared_ptr<boost::asio::ssl::context> httpsTls;
  std::uint16_t httpsPort = 0;
  ConnectionSet conns;
  // Every task of the server; its stop signal is the server's.
  async::TaskGroup tasks;
  // The server's UDP port, set once at start.
  std::shared_ptr<UDPHub> udp;
  std::atomic<std::uint64_t> nextTunnelId{0};

  void log(std::string_view line) const {
    if (opts.log) opts.log(line);
  }
};

using StatePtr = std::shared_ptr<ServerState>;

}  // namespace devserver
