#pragma once
// The service of an "http" tunnel: a public host name on the server's HTTP
// front, "<subdomain>.<domain>", served in streamed mode when both ends
// offer it (a stream key in the reply, one "http_stream" per public
// connection) and in buffered mode otherwise (one "http_request" per public
// request). The client's "http_response" and "http_stream_error" come back
// here.
#include "control/tunnel.hpp"
#include "control/tunnel_service.hpp"
#include "core/server_state.hpp"
#include "http/host_routes.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace devserver {

class HttpTunnel final : public TunnelService {
 public:
  HttpTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor ex);

  // Settles the subdomain and the origin URL, makes the stream key, and
  // takes the host name.
  async::Error open(tunnel::Message& reply) override;
  std::string describe() const override;
  // The host stays, answering 502, until a new registration takes it;
  // buffered requests and streams still waiting are answered now.
  void shutdown() override;

 private:
  void onResponse(const tunnel::Message& msg);
  void onStreamError(const tunnel::Message& msg);

  StatePtr st_;
  TunnelPtr tun_;
  RoutePtr route_;
};

// A subdomain the front can route: one DNS label of lower-case letters,
// digits and inner hyphens, at most 63 long.
bool validSubdomain(std::string_view label);

}  // namespace devserver
