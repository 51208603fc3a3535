/*
 * Fills in the registration reply of a udp tunnel with its secret, capability and port, then hands
 * lifecycle calls and session messages to the relay that open creates. relay_ is null until open
 * succeeds, so describe, start, shutdown and the session handlers may run only after that. The
 * idle and ready messages just write a log line.
 */
#include "udp/udp_tunnel.hpp"

#include "tunnel/base64.hpp"
#include "tunnel/capabilities.hpp"
#include "udp/udp_relay.hpp"

#include <algorithm>
#include <array>

namespace devserver {

namespace {

constexpr std::size_t kSecretSize = 32;

UDPMode modeFor(UDPMode configured, const std::vector<std::string>& announced) {
  // A client that cannot speak public frames still gets its tunnel, sealed.
  if (configured == UDPMode::publicFrames && !tunnel::HasCapability(announced, tunnel::kCapPublicUDP)) {
    return UDPMode::legacySealed;
  }
  // A legacy setting holds even for a client that announces public frames.
  return configured;
}

}  // namespace

UDPTunnel::UDPTunnel(StatePtr st, TunnelPtr tun, boost::asio::any_io_executor)
    : st_(std::move(st)), tun_(std::move(tun)) {
  handlers_ = HandlerTable{
      {"udp_opened", [this](const tunnel::Message& m) { relay_->onOpened(m.ID); }},
      {"udp_close", [this](const tunnel::Message& m) { relay_->onClientClose(m.ID); }},
      {"udp_idle",
       [this](const tunnel::Message& m) {
         st_->log("udp session " + m.ID + " of " + tun_->clientId + ": the local service stopped answering");
       }},
      {"udp_ready", [this](const tunnel::Message&) { st_->log("udp channel of " + tun_->clientId + " in use"); }},
  };
}

async::Error UDPTunnel::open(tunnel::Message& reply) {
  const UDPMode mode = modeFor(st_->opts.udpMode, tun_->capabilities);
  std::vector<std::uint8_t> secret;
  if (mode != UDPMode::legacyClear) {
    secret.resize(kSecretSize);
    if (auto err = st_->random(secret)) return err;
    reply.UDPSecret = tunnel::Base64Encode(secret);
  }
  // This service alone decides whether public frames are on, whatever the
  // server confirms for other protocols.
  auto& caps = reply.Capabilities;
  // Erasing first leaves exactly one entry in public mode and none otherwise, even if the reply
  // already listed it.
  caps.erase(std::remove(caps.begin(), caps.end(), tunnel::kCapPublicUDP), caps.end());
  if (mode == UDPMode::publicFrames) caps.emplace_back(tunnel::kCapPublicUDP);

  auto relay = UDPRelay::open(st_, tun_, mode, std::move(secret), st_->opts.publicPort);
  if (!relay) return relay.error();
  relay_ = std::move(*relay);
  // Asked of the relay, because a configured port of 0 binds a free one.
  reply.RemotePort = relay_->publicPort();
  reply.PublicHost = "127.0.0.1:" + std::to_string(relay_->publicPort());
  return {};
}

std::string UDPTunnel::describe() const {
  return ", public UDP port " + std::to_string(relay_->publicPort()) + " (" +
         std::string(udpModeName(relay_->mode())) + ")";
}

void UDPTunnel::start() { relay_->start(); }

// Closing the port and clearing sessions is posted to the UDP loop, so it may still be pending on
// return.
void UDPTunnel::shutdown() { relay_->shutdown(); }

}  // namespace devserver
