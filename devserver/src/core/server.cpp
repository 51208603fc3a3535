#include "core/server.hpp"

#include "core/accept_next.hpp"
#include "core/certificate.hpp"
#include "core/incoming.hpp"
#include "core/kept_identity.hpp"
#include "core/listener.hpp"
#include "core/server_state.hpp"
#include "http/host_certificates.hpp"
#include "http/public_connection.hpp"
#include "http/public_https.hpp"
#include "udp/udp_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <charconv>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// How long stop() lets tasks wind down after everything was closed.
constexpr std::chrono::seconds kStopGrace{5};
// Free port numbers tried when the UDP side of the first is taken.
constexpr int kBindAttempts = 8;
// Identities in the state folder last long: a client only pins the
// certificate, and a user trusts the authority by hand, once.
constexpr std::chrono::hours kKeptValidity{24 * 3650};

using ServeFn = asio::awaitable<void> (*)(StatePtr, tcp::socket);

asio::awaitable<void> acceptLoop(StatePtr st, AcceptorPtr acceptor, ServeFn serve) {
  for (;;) {
    // Each connection lives on one single-threaded loop: its reads, writes,
    // deadlines and close never run at the same time, with no lock.
    auto sock = co_await acceptNext(*acceptor, st->nextLoop());
    if (!sock) co_return;
    const auto ex = sock->get_executor();
    st->tasks.spawn(ex, [st, serve, s = std::make_shared<tcp::socket>(std::move(*sock))]() mutable {
      return serve(st, std::move(*s));
    });
  }
}

// Accepts until the server stops. Closing the listener belongs on its own
// strand; the stop signal gets it there.
void serveListener(const StatePtr& st, const AcceptorPtr& acceptor, ServeFn serve) {
  st->tasks.spawn(acceptor->get_executor(), [st, acceptor, serve] { return acceptLoop(st, acceptor, serve); });
  st->tasks.spawn(acceptor->get_executor(), [st, acceptor]() -> asio::awaitable<void> {
    co_await st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
}

// The certificate a client pins: the one given, else the one kept in the
// state folder (made there the first time), else one made for this run.
async::Result<ServerCertificate> serverIdentity(const Options& o) {
  if (!o.certFile.empty() || !o.keyFile.empty()) return loadCertificateFiles(o.certFile, o.keyFile);
  if (o.stateDir.empty()) return makeSelfSignedCertificate();
  return keptIdentity(o.stateDir, kControlIdentityFile, [] { return makeSelfSignedCertificate(kKeptValidity); });
}

// The authority behind the HTTPS front's leaves, kept like the identity, and
// its certificate alone next to it for users to trust.
async::Result<ServerCertificate> frontAuthority(const Options& o) {
  if (o.stateDir.empty()) return makeCertificateAuthority(kKeptValidity);
  auto kept = keptIdentity(o.stateDir, kFrontAuthorityFile, [] { return makeCertificateAuthority(kKeptValidity); });
  if (!kept) return kept;
  if (auto err = writePublicFile(o.stateDir + "/" + kFrontAuthorityCertFile, kept->chainPem)) return err;
  return kept;
}

std::string routeDomain(const Options& o) {
  std::string d = o.baseDomain.empty() ? "localhost" : o.baseDomain;
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d;
}

// Where this process reaches a listener of its own: its address, or
// loopback when it listens on every address.
tcp::endpoint loopbackOf(const tcp::endpoint& bound) {
  if (!bound.address().is_unspecified()) return bound;
  return {bound.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                  : asio::ip::address(asio::ip::address_v4::loopback()),
          bound.port()};
}

}  // namespace

async::Result<std::pair<std::string, std::uint16_t>> splitListenAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return async::Error("address " + text + ": missing port");
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return async::Error("address " + text + ": too many colons");
  }
  unsigned port = 0;
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || err != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return async::Error("address " + text + ": invalid port");
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

Server::Server(Options opts)
    : opts_(std::move(opts)), loops_(opts_.threads ? opts_.threads : async::IoPool::defaultSize()) {}

Server::~Server() { stop(); }

async::Result<StartInfo> Server::start() {
  if (started_) return async::Error("server already started");
  auto cert = serverIdentity(opts_);
  if (!cert) return async::Error::wrap("certificate", cert.error());
  auto tls = makeServerTLSContext(*cert);
  if (!tls) return tls.error();
  std::shared_ptr<HostCertificates> hostCerts;
  std::shared_ptr<asio::ssl::context> httpsTls;
  std::string httpsCaPem;
  if (!opts_.httpsListen.empty()) {
    auto ca = frontAuthority(opts_);
    if (!ca) return async::Error::wrap("https front authority", ca.error());
    httpsCaPem = ca->chainPem;
    hostCerts = std::make_shared<HostCertificates>(std::move(*ca), routeDomain(opts_));
    httpsTls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(httpsTls->native_handle(), TLS1_2_VERSION);
    hostCerts->install(httpsTls->native_handle());
  }

  auto where = splitListenAddress(opts_.listen);
  if (!where) return where.error();
  auto httpAcceptor = listenOn(loops_.first().get_executor(), opts_.httpListen);
  if (!httpAcceptor) return httpAcceptor.error();
  const auto httpBound = (*httpAcceptor)->local_endpoint();
  AcceptorPtr httpsAcceptor;
  if (httpsTls) {
    auto opened = listenOn(loops_.first().get_executor(), opts_.httpsListen);
    if (!opened) return opened.error();
    httpsAcceptor = std::move(*opened);
  }

  st_ = std::make_shared<ServerState>(opts_, [this] { return loops_.next(); });
  st_->tls = std::move(*tls);
  st_->httpPort = httpBound.port();
  st_->httpFront = loopbackOf(httpBound);
  st_->hostCerts = std::move(hostCerts);
  st_->httpsTls = std::move(httpsTls);
  if (httpsAcceptor) st_->httpsPort = httpsAcceptor->local_endpoint().port();
  // UDP tunnels reach the server at the listener's port number, over UDP.
  // When any free port will do, a number whose UDP side is taken is given
  // back and another one tried.
  AcceptorPtr acceptor;
  tcp::endpoint bound;
  std::optional<asio::ip::udp::endpoint> udpAt;
  if (!opts_.udpListen.empty()) {
    auto at = splitListenAddress(opts_.udpListen);
    if (!at) return at.error();
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(at->first, ec);
    if (ec) return async::Error("udp listen address " + opts_.udpListen + ": " + ec.message(), ec);
    udpAt = asio::ip::udp::endpoint(ip, at->second);
  }
  for (int attempt = 1;; ++attempt) {
    auto opened = listenOn(loops_.first().get_executor(), opts_.listen);
    if (!opened) return opened.error();
    acceptor = std::move(*opened);
    bound = acceptor->local_endpoint();
    auto hub = UDPHub::bind(st_->nextLoop(), udpAt.value_or(asio::ip::udp::endpoint(bound.address(), bound.port())));
    if (hub) {
      st_->udp = std::move(*hub);
      break;
    }
    if (udpAt || where->second != 0 || attempt == kBindAttempts) return hub.error();
    boost::system::error_code ignored;
    acceptor->close(ignored);
  }

  serveListener(st_, acceptor, &serveIncoming);
  st_->udp->start(st_);
  serveListener(st_, *httpAcceptor, &servePublicHTTP);
  if (httpsAcceptor) serveListener(st_, httpsAcceptor, &servePublicHTTPS);

  loops_.start();
  started_ = true;

  StartInfo info;
  info.port = bound.port();
  info.address = endpointAddress(bound);
  info.pin = cert->pin;
  info.httpPort = httpBound.port();
  info.httpAddress = endpointAddress(httpBound);
  info.udpPort = st_->udp->socket()->local_endpoint().port();
  if (httpsAcceptor) {
    info.httpsPort = st_->httpsPort;
    info.httpsAddress = endpointAddress(httpsAcceptor->local_endpoint());
    info.httpsCaPem = std::move(httpsCaPem);
    if (!opts_.stateDir.empty()) info.httpsCaFile = opts_.stateDir + "/" + kFrontAuthorityCertFile;
  }
  st_->log("listening on " + info.address + ", public HTTP on " + info.httpAddress +
           (httpsAcceptor ? ", public HTTPS on " + info.httpsAddress : std::string()));
  return info;
}

void Server::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // Signal first (ends the listener and handshakes in progress), then close
  // what is open: every task ends once its connections are closed.
  st_->tasks.requestStop();
  st_->conns.closeAll();
  st_->pending.closeAll();
  st_->streams.closeAll();

  if (!st_->tasks.joinFor(kStopGrace)) st_->log("stop: tasks still running, leaving them");
  loops_.stop();
  st_->routes.clear();
}

std::size_t Server::pendingCount() const { return st_ ? st_->pending.size() : 0; }
std::size_t Server::connectionCount() const { return st_ ? st_->conns.size() : 0; }
std::size_t Server::waitingStreamCount() const { return st_ ? st_->streams.size() : 0; }

}  // namespace devserver
