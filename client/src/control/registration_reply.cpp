/*
 * Builds the register message and turns the server's reply into the client's next registration.
 * registerMessage draws on the current registration, so a reconnect asks for what it had before.
 * applyRegistration then edits a copy of that registration in place, passing HTTP replies through
 * takeOverHTTP and UDP settings through configureUDPRegistration. On error the copy may be half
 * changed and must be discarded.
 */
#include "control/registration_reply.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "transport/tcp_dial.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/origin.hpp"
#include "control/udp_registration.hpp"

#include <boost/asio/ip/address.hpp>

namespace velmora {

namespace {

// The bytes a stream key must have at least; a shorter one is as good as none.
constexpr std::size_t kMinStreamKey = 32;

bool isLoopbackName(const std::string& host) {
  if (asciiLower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

// The server may point an HTTP tunnel at the origin configured for it, but
// only on the host the user chose to expose (a loopback name for any
// loopback name): never at another machine, and never a tunnel the user
// started as TCP, whose target stays what the user gave.
bool towardUserHost(const config& cfg, const std::string& originAddr) {
  if (!cfg.requestedLocalURL.empty()) return true;  // checked against -url byte for byte
  // Tests the user's configured protocol, not the one in the reply: a tunnel started as TCP that
  // the server switches to HTTP still keeps its target.
  if (asciiLower(cfg.protocol) != "http") return false;
  auto user = splitHostPort(cfg.localAddr);
  auto origin = splitHostPort(originAddr);
  if (!user || !origin) return false;
  if (asciiLower(user->host) == asciiLower(origin->host)) return true;
  return isLoopbackName(user->host) && isLoopbackName(origin->host);
}

async::Error takeOverHTTP(const config& cfg, registration& next, const tunnel::Message& reply) {
  if (!reply.LocalURL.empty()) {
    auto origin = tunnel::ParseOrigin(reply.LocalURL);
    if (!origin) return async::Error::wrap("server supplied an invalid canonical local_url", origin.error());
    // Comparison, storage and logging all use this normalised form, so an explicit URL in the
    // configuration has to be in the same form to match.
    const std::string canonical = origin->String();
    if (!cfg.requestedLocalURL.empty() && cfg.requestedLocalURL != canonical) {
      return async::Error("server local_url does not match --url");
    }
    if (towardUserHost(cfg, tunnel::OriginAddress(*origin))) {
      next.localURL = canonical;
      next.localAddr = tunnel::OriginAddress(*origin);
    } else if (next.refusedLocalURL != canonical) {
      // Remembered in the registration, which the next attempt copies, so a server repeating the
      // same refused URL on each reconnect is logged once. A different URL is logged again.
      next.refusedLocalURL = canonical;
      logLine("[client] server local_url " + quoteText(canonical) + " ignored: forwarding stays on " +
              quoteText(next.localAddr));
    }
  }
  // The copy still carries the previous session's key; clearing it first means a server without
  // streaming leaves none behind.
  next.streamKey.clear();
  if (!tunnel::HasCapability(reply.Capabilities, tunnel::kCapHTTPStream)) {
    // An explicit URL requires streaming, so registration fails here; without one the client falls
    // back to buffered mode.
    if (!cfg.requestedLocalURL.empty()) return async::Error("server upgrade required for explicit --url and streaming");
    logLine("[client] Legacy buffered HTTP mode: 10 MiB limit; SSE unavailable; upgrade server for streaming");
  } else {
    if (reply.StreamKey.size() < kMinStreamKey) return async::Error("server omitted the HTTP stream capability key");
    next.streamKey = reply.StreamKey;
  }
  // Taken even when empty, unlike the client ID or base domain: an empty value means the root
  // domain.
  next.subdomain = reply.Subdomain;
  if (next.subdomain.empty()) logLine("[client] Using root domain (no subdomain prefix)");
  return {};
}

// Joins the server's host with the public port: "host:8882" and port 9000 give "host:9000". An
// address that cannot be split is used whole as the host.
std::string publicHostOf(const std::string& serverAddr, std::int64_t remotePort) {
  std::string host = serverAddr;
  if (auto hp = splitHostPort(serverAddr)) host = hp->host;
  // A colon within the host marks an IPv6 literal, which needs brackets to keep it apart from the
  // port: ::1 becomes [::1]:9000.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(remotePort);
}

void announce(const registration& r) {
  if (r.protocol != "http") {
    logLine("[client] đăng ký thành công, public port " + std::to_string(r.remotePort));
    return;
  }
  logLine("[client] HTTP Tunnel Active");
  const std::string domain = r.baseDomain.empty() ? "[no-domain-configured]" : r.baseDomain;
  if (!r.subdomain.empty()) {
    logLine("[client] Public URL: https://" + r.subdomain + "." + domain);
  } else {
    logLine("[client] Public URL: https://" + domain);
  }
  logLine("[client] Forwarding to: " + r.localAddr);
}

}  // namespace

tunnel::Message registerMessage(const config& cfg, const registration& current) {
  tunnel::Message m;
  m.Type = "register";
  m.Key = cfg.authToken;
  m.ClientID = current.clientID;
  m.Target = current.localAddr;
  m.Version = kEngineVersion;
  m.Protocol = current.protocol;
  m.Subdomain = current.subdomain;
  m.LocalURL = cfg.requestedLocalURL;
  m.Capabilities = current.protocol == "udp" ? clientCapabilities() : tunnel::Capabilities();
  return m;
}

async::Error applyRegistration(const config& cfg, registration& next, const tunnel::Message& reply) {
  if (reply.Type != "registered") return async::Error("registration failed: " + reply.Error);
  // Kept from before the reply is applied, so the log lines at the end can tell what the server
  // changed.
  const std::string protocolBefore = next.protocol;
  const std::string targetBefore = next.localAddr;

  // Blank fields in the reply leave the copied values in place, so a reconnect keeps its key,
  // client ID and protocol. The remote port below is overwritten regardless.
  if (const auto key = trimSpace(reply.Key); !key.empty()) next.key = std::string(key);
  if (!reply.ClientID.empty()) next.clientID = reply.ClientID;
  next.remotePort = reply.RemotePort;
  // Must come before the HTTP branch and the UDP set-up, which work from the protocol the server
  // settled on; lower-casing lets "HTTP" match "http".
  if (const auto proto = trimSpace(reply.Protocol); !proto.empty()) next.protocol = asciiLower(proto);

  if (next.protocol == "http") {
    if (auto err = takeOverHTTP(cfg, next, reply)) return err;
  }
  if (auto err = configureUDPRegistration(next, reply)) return err;
  if (!reply.BaseDomain.empty()) next.baseDomain = reply.BaseDomain;

  // The derived host is a default that an explicit PublicHost in the reply replaces.
  next.publicHost = publicHostOf(cfg.serverAddr, next.remotePort);
  if (!reply.PublicHost.empty()) next.publicHost = reply.PublicHost;

  // Said once: a reconnect starts from what the server set before.
  if (next.protocol != protocolBefore) {
    logLine("[client] server changed the tunnel protocol from " + quoteText(protocolBefore) + " to " +
            quoteText(next.protocol));
  }
  if (next.localAddr != targetBefore) {
    logLine("[client] server moved forwarding from " + quoteText(targetBefore) + " to " + quoteText(next.localAddr));
  }
  announce(next);
  return {};
}

}  // namespace velmora
