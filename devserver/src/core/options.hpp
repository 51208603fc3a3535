#pragma once
// What a development server is told at start.
#include "core/secrets.hpp"
#include "tunnel/message.hpp"
#include "udp/udp_mode.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace devserver {

struct Options {
  // "host:port"; port 0 picks a free one.
  std::string listen = "127.0.0.1:8882";
  // Both empty: the certificate kept in stateDir, or with no stateDir a
  // self-signed certificate made at start.
  std::string certFile;
  std::string keyFile;
  // Where identities are kept across restarts, so the pin clients were
  // given stays right; empty keeps nothing.
  std::string stateDir;
  // Empty: registration needs no token.
  std::string token;
  // Port of every tunnel's public listener; 0 gives each tunnel a free one.
  std::uint16_t publicPort = 0;
  // How long an announced public connection (TCP, or an HTTP stream) waits
  // for its data connection.
  std::chrono::milliseconds dataTimeout{10'000};
  // Limit for a new connection's TLS handshake and first message together.
  std::chrono::milliseconds helloTimeout{10'000};
  // Capabilities the server confirms when a client announces them. Only
  // what this server actually serves belongs here.
  std::vector<std::string> capabilities;
  std::string baseDomain;
  // How "udp" tunnels carry datagrams to the client.
  UDPMode udpMode = UDPMode::publicFrames;
  // A UDP session with no datagram either way for this long is closed.
  std::chrono::milliseconds udpIdleTimeout{60'000};
  // How long the first datagrams of a legacy UDP session wait before they
  // follow its "udp_open": that channel never confirms a session, and a
  // datagram that overtakes the message would be dropped by the client.
  std::chrono::milliseconds udpOpenSettle{50};

  // Public HTTP front, "host:port"; port 0 picks a free one. Requests are
  // routed by their Host, "<subdomain>.<domain>", where the domain is
  // baseDomain, or "localhost" when that is empty.
  std::string httpListen = "127.0.0.1:0";
  // Public HTTPS front, "host:port"; empty: none. Each host name it is asked
  // for gets a leaf from the server's own authority, and "http" tunnels are
  // told a base domain that carries its port, so the https:// address a
  // client shows is one that answers.
  std::string httpsListen;
  // A buffered request body larger than this is refused with 413. It sits
  // above the client's own 10 MiB limit so the client's answer to a body
  // just over it can be seen, and below what fits one control message.
  std::size_t httpBodyLimit = 12 * 1024 * 1024;
  // How long a public HTTP connection may take to send a request head, and
  // a buffered request's body.
  std::chrono::milliseconds httpReadTimeout{30'000};
  // How long a buffered request waits for the client's "http_response"; a
  // little over the client's own 30-second limit toward the origin.
  std::chrono::milliseconds httpReplyTimeout{35'000};
  // Bytes a control connection may have waiting behind the message being
  // written before the client is cut off as too slow. The client reads a
  // message of up to 20 MiB (kMessageBudget, the reader's limit here too),
  // so one of those always fits; more than that waiting means the client is
  // not keeping up with its public side.
  std::size_t controlQueueBytes = 20 * 1024 * 1024;
  // The server's own pings on every control connection; zero turns them off.
  std::chrono::milliseconds pingInterval{0};
  // Threads running the server; zero means one per core.
  unsigned threads = 0;
  // Where proxy keys, client ids and connection ids come from; empty means
  // the system's cryptographic source.
  RandomSource random;

  // Called with every message a control connection receives, "register"
  // included, on a server thread.
  std::function<void(const tunnel::Message&)> onControlMessage;
  // Receives one line per notable event, without a trailing newline.
  std::function<void(std::string_view)> log;
};

}  // namespace devserver
