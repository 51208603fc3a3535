#pragma once
// Which registered "http" tunnel serves a public host name. A tunnel keeps
// its host after its control connection ended, marked gone, so a request
// for it is told the tunnel is away (502) rather than unknown (404), until a
// new registration takes the name.
//
// Thread safety: every member may be called from any thread.
#include "control/tunnel.hpp"
#include "core/claim_table.hpp"
#include "http/buffered_wait.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace devserver {

struct HttpRoute {
  TunnelPtr tun;
  std::string host;       // "<subdomain>.<domain>", lower case
  std::string streamKey;  // empty when the tunnel is served in buffered mode
  std::atomic<bool> gone{false};
  // Buffered requests sent to the client and waiting for its reply.
  ClaimTable<BufferedWait> replies;

  bool streamed() const { return !streamKey.empty(); }
};

using RoutePtr = std::shared_ptr<HttpRoute>;

class HostRoutes {
 public:
  // Puts `route` under its host. Fails while a live route of another client
  // holds the name; a client's own earlier route (a reconnect whose old
  // control connection has not ended yet) is replaced.
  bool claim(const RoutePtr& route);

  // The route of a host name, gone or not; nothing for a name never registered.
  RoutePtr find(std::string_view host) const;

  // Forgets every route. A route holds its tunnel's control connection,
  // which must go before the event loop it belongs to.
  void clear();

 private:
  void forgetSomeGone();

  mutable std::mutex mu_;
  std::unordered_map<std::string, RoutePtr> routes_;
};

// The route name of a Host header value: port and a trailing dot removed,
// lower case.
std::string routeHostOf(std::string_view hostHeader);

}  // namespace devserver
