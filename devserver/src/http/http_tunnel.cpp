/*
 * Takes a host name for a tunnel, then steers the client's replies to the requests that wait for
 * them. `open` has to succeed before `describe` is called, which reads `route_` unchecked, while
 * `shutdown` also copes with an `open` that failed. Replies to buffered requests are looked up in
 * the route's own table, stream errors in the table all tunnels share.
 */
#include "http/http_tunnel.hpp"

#include "tunnel/capabilities.hpp"
#include "tunnel/origin.hpp"

#include <algorithm>
#include <cctype>

namespace devserver {

namespace {

// The cast to unsigned char matters: `std::tolower` is undefined for negative values, which a
// plain char may hold.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Expects lower case already: "a-b" passes, "A-b" and "-ab" do not. The empty test comes first
// because `front` and `back` need a character.
bool validSubdomain(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

HttpTunnel::HttpTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor)
    : st_(std::move(st)), tun_(std::move(tun)) {
  // Both handlers capture a bare `this`, so they may run only while this object lives.
  handlers_ = HandlerTable{
      {"http_response", [this](const tunnel::Message& msg) { onResponse(msg); }},
      {"http_stream_error", [this](const tunnel::Message& msg) { onStreamError(msg); }},
  };
}

// `reply.Capabilities` must be filled in beforehand, as it decides between streamed and buffered
// mode.
async::Error HttpTunnel::open(tunnel::Message& reply) {
  std::string subdomain = lowerCase(tun_->subdomain);
  if (subdomain.empty()) {
    auto made = randomHex(4, st_->random);
    if (!made) return made.error();
    subdomain = "t" + *made;
  } else if (!validSubdomain(subdomain)) {
    return async::Error("invalid subdomain \"" + tun_->subdomain + "\"");
  }
  if (!tun_->localURL.empty()) {
    auto origin = tunnel::ParseOrigin(tun_->localURL);
    if (!origin) return async::Error::wrap("invalid local_url", origin.error());
    reply.LocalURL = origin->String();
  }

  auto route = std::make_shared<HttpRoute>();
  route->tun = tun_;
  const std::string domain = st_->opts.baseDomain.empty() ? "localhost" : lowerCase(st_->opts.baseDomain);
  route->host = subdomain + "." + domain;
  // The key is set before the claim, because other threads can find the route as soon as it is
  // claimed.
  if (tunnel::HasCapability(reply.Capabilities, tunnel::kCapHTTPStream)) {
    auto key = randomHex(32, st_->random);
    if (!key) return key.error();
    route->streamKey = std::move(*key);
  }
  if (!st_->routes.claim(route)) return async::Error("subdomain " + subdomain + " is in use");
  // Kept only after a successful claim, so `shutdown` never touches a name this tunnel failed to
  // get.
  route_ = std::move(route);

  reply.Subdomain = subdomain;
  // With the HTTPS front on, the base domain names its port: clients show
  // "https://<subdomain>.<base domain>", which then reaches the front.
  reply.BaseDomain = st_->httpsPort ? domain + ":" + std::to_string(st_->httpsPort) : domain;
  reply.PublicHost = route_->host + ":" + std::to_string(st_->httpPort);
  reply.StreamKey = route_->streamKey;
  return {};
}

std::string HttpTunnel::describe() const {
  return ", public host " + route_->host + ":" + std::to_string(st_->httpPort) +
         (route_->streamed() ? " (streamed)" : " (buffered)");
}

void HttpTunnel::shutdown() {
  if (!route_) return;
  // Marked first, so requests arriving while the waiting ones are ended already see the tunnel as
  // away.
  route_->gone = true;
  for (auto& wait : route_->replies.closeAll()) wait->abandon();
  for (auto& slot : st_->streams.dropAll(tun_->id)) slot->refuse("the tunnel client went away");
}

void HttpTunnel::onResponse(const tunnel::Message& msg) {
  // Only a request this tunnel was sent can be answered, and only once.
  if (auto wait = route_->replies.drop(tun_->id, msg.ID)) wait->answer(msg);
}

void HttpTunnel::onStreamError(const tunnel::Message& msg) {
  // Nothing comes back when the stream was already claimed or given up, and a late error is then
  // ignored.
  auto slot = st_->streams.drop(tun_->id, msg.ID);
  if (!slot) return;
  st_->log("client " + tun_->clientId + " could not open stream " + msg.ID + ": " + msg.Error);
  slot->refuse(msg.Error);
}

}  // namespace devserver
