#pragma once
// The loopback development server: the peer a client registers with, in
// process, so tests and demos need nothing outside the build.
//
// Thread safety: start and stop from one thread; the options' callbacks are
// called on server threads.
#include "async/error.hpp"
#include "async/io_pool.hpp"
#include "core/options.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace devserver {

struct ServerState;

struct StartInfo {
  std::string address;  // "host:port" actually bound
  std::uint16_t port = 0;
  std::string pin;      // what a client passes as its certificate pin
  std::string httpAddress;  // the public HTTP front, "host:port"
  std::uint16_t httpPort = 0;
  // The public HTTPS front, when it is on: its address, and the authority
  // whose certificate its leaves verify against (the file only when the
  // server keeps a state folder).
  std::string httpsAddress;
  std::uint16_t httpsPort = 0;
  std::string httpsCaPem;
  std::string httpsCaFile;
};

// Names in the state folder: the identity clients pin, the HTTPS front's
// authority, and that authority's certificate alone, for users to trust.
inline constexpr const char* kControlIdentityFile = "server.pem";
inline constexpr const char* kFrontAuthorityFile = "https-ca-key.pem";
inline constexpr const char* kFrontAuthorityCertFile = "https-ca.pem";

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes or loads the certificate, binds the listener and starts the threads.
  async::Result<StartInfo> start();

  // Closes the listener and every connection, waits for the tasks to end,
  // then joins the threads. Safe to call more than once.
  void stop();

  // Public connections still waiting for their data connection.
  std::size_t pendingCount() const;
  // Public HTTP connections waiting for their stream's data connection.
  std::size_t waitingStreamCount() const;
  // Live TLS and public connections.
  std::size_t connectionCount() const;

 private:
  Options opts_;
  // Declared before the loops: handlers the loops destroy may still hold
  // the state.
  std::shared_ptr<ServerState> st_;
  // Kept running while no task waits on anything, as between the last
  // task's end and stop()'s own wait for it.
  async::IoPool loops_;
  bool started_ = false;
  bool stopped_ = false;
};

// Splits "host:port" (the host may be a bracketed IPv6 address).
async::Result<std::pair<std::string, std::uint16_t>> splitListenAddress(const std::string& text);

}  // namespace devserver
