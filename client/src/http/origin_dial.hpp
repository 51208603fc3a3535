#pragma once
// Connections to the local web origin: plain TCP for http, TLS with full
// verification for https. The origin CA file only adds trust anchors;
// verification is never switched off.
#include "transport/tcp_dial.hpp"
#include "core/tls_config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace velmora {

struct config;
struct registration;

// Dials the origin given as text (parsed with ParseOrigin). `tls` is the
// trust of an https origin (originTLS); absent means the system's roots.
// Every TLS handshake failure reads "HTTPS origin verification failed: ...",
// a time-out included, and leaves no connection open. One deadline of
// `timeout` covers connect and handshake. Runs in the caller's coroutine: the
// connection lives on its executor, and cancelling it abandons the dial.
boost::asio::awaitable<dialResult> dialOrigin(std::string origin, TLSConfigPtr tls, std::chrono::nanoseconds timeout);

// Dials the origin of a registration: its localURL, or http://localAddr
// without one.
boost::asio::awaitable<dialResult> dialHTTPOrigin(const config& cfg, const registration& reg);

}  // namespace velmora
