// velmora-floor: the relay benchmark's floor. Two processes in the shape of
// the tunnel's two ends, making the same socket calls and sealing every byte
// once with AES-128-GCM, with no TLS library around it: what a relay of this
// shape can carry on this machine at all. Loopback only.
//
// Each process runs one event loop on its main thread. The tunnel's ends
// keep a forwarded connection's pair on one single-threaded loop as well
// (the devserver moves the public socket onto its data connection's loop,
// the client dials both sides onto one connection loop), and the bulk
// figures carry one connection at a time.
#include "floor_client.hpp"
#include "floor_server.hpp"

#include "../loadgen/flags.hpp"
#include "core/server.hpp"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr const char* kUsage =
    "usage: velmora-floor server -listen 127.0.0.1:P -public-port Q\n"
    "       velmora-floor client -server 127.0.0.1:P -local 127.0.0.1:S\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), kUsage);
  return 2;
}

// "host:port" on a loopback address, or nothing.
std::optional<tcp::endpoint> loopbackEndpoint(const std::string& text) {
  auto where = devserver::splitListenAddress(text);
  if (!where) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(where->first, ec);
  if (ec || !addr.is_loopback()) return std::nullopt;
  return tcp::endpoint(addr, where->second);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing role");
  const std::string role = argv[1];
  loadgen::Flags flags;
  if (role == "server") {
    if (auto err = flags.parse(argc - 2, argv + 2, {"listen", "public-port"})) return usage(*err);
    const auto listen = loopbackEndpoint(flags.text("listen", ""));
    if (!listen) return usage("-listen needs a loopback host:port");
    const auto port = flags.number("public-port", 0);
    if (!port || *port == 0 || *port > 65535) return usage("-public-port needs a port number");
    return relayfloor::runServer(*listen, static_cast<std::uint16_t>(*port));
  }
  if (role == "client") {
    if (auto err = flags.parse(argc - 2, argv + 2, {"server", "local"})) return usage(*err);
    const auto server = loopbackEndpoint(flags.text("server", ""));
    const auto local = loopbackEndpoint(flags.text("local", ""));
    if (!server || !local) return usage("-server and -local need a loopback host:port");
    return relayfloor::runClient(*server, *local);
  }
  return usage("unknown role: " + role);
}
