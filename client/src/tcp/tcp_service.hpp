#pragma once
// The service of a TCP tunnel: each public TCP connection the server
// announces ("proxy") gets a connection to the local service and a fresh
// data connection to the server, spliced together with byte counting. A
// side that finishes sending ends that direction only (passed on as a
// half-close); the pair closes when both directions are done or either fails.
//
// A pair lives on one connection loop (runtime.hpp): handleProxy runs there,
// both connections are dialled onto it and both copy tasks run on it, so the
// hot path never hops between threads. Pairs outlive the control session
// that announced them and end only with their own connections; they are
// counted in the client's task group.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "control/service.hpp"
#include "core/client.hpp"
#include "core/registration.hpp"
#include "transport/tcp_dial.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace velmora {

class tcpService final : public tunnelService {
 public:
  tcpService(client& c, registrationPtr reg);

 protected:
  boost::asio::awaitable<bool> onMessage(tunnel::Message& msg) override;

 private:
  client& c_;
  const registrationPtr reg_;
};

// The "proxy_error" text for an announcement refused because forwarded
// pairs already hold every descriptor the open-file limit leaves them.
inline constexpr const char* kPairBudgetFull = "no room for another forwarded connection under the open-file limit";

// Dials the local side of a pair on the caller's executor; each kind of
// tunnel that takes "proxy" has its own.
using localDialer = boost::asio::awaitable<dialResult> (*)(const client& c, const registration& reg);

// Serves one "proxy" message for the registration it arrived under: dials
// both sides, introduces the data connection with the identifier exactly as
// received, and runs the two copy tasks. Failures to reach either side are
// logged and reported as "proxy_error", as is an announcement that finds
// the pair budget (pair_budget.hpp) spent; in every failure both opened
// connections are closed and `activeSessions` is back where it was.
boost::asio::awaitable<void> handleProxy(client& c, registrationPtr reg, std::string id, localDialer dialLocal);

// The local side of a TCP tunnel: a connection to the registration's
// `localAddr`, on the caller's executor.
boost::asio::awaitable<dialResult> dialLocalTCP(const client& c, const registration& reg);

// Sends "proxy_error" with the identifier and the error's text on the current
// control connection, if there is one. A send error is ignored: the report is
// a courtesy to the server, which times the connection out on its own.
boost::asio::awaitable<void> reportProxyError(client& c, std::string id, async::Error err);

}  // namespace velmora
