#include "udp/udp_relay.hpp"

#include "async/endpoint_text.hpp"
#include "core/secrets.hpp"
#include "udp/legacy_channel.hpp"
#include "udp/public_channel.hpp"
#include "udp/udp_hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Peers a tunnel serves at once; datagrams from further peers are dropped
// rather than letting a scan of source ports grow the table without end.
constexpr std::size_t kMaxSessions = 4096;
// Session IDs: 32 hexadecimal digits, a form both channel formats carry.
constexpr std::size_t kSessionIdBytes = 16;

}  // namespace

UDPRelay::UDPRelay(StatePtr st, TunnelPtr tun, UDPMode mode, UDPSocketPtr publicSock)
    : st_(std::move(st)),
      tun_(std::move(tun)),
      mode_(mode),
      public_(std::move(publicSock)),
      sweep_(public_->get_executor()) {}

async::Result<std::shared_ptr<UDPRelay>> UDPRelay::open(StatePtr st, TunnelPtr tun, UDPMode mode,
                                                        std::vector<std::uint8_t> secret, std::uint16_t port) {
  auto hub = st->udp;
  if (!hub) return async::Error("udp tunnels need the server's UDP port");
  auto sock = bindDatagramSocket(hub->executor(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  if (!sock) return sock.error();
  std::shared_ptr<UDPRelay> r(new UDPRelay(st, tun, mode, std::move(*sock)));
  r->hub_ = hub;
  r->port_ = r->public_->local_endpoint().port();
  auto log = [st, id = tun->clientId](std::string_view line) {
    st->log("udp channel of " + id + " " + std::string(line));
  };
  if (mode == UDPMode::publicFrames) {
    PublicChannel::CookieKey cookieKey{};
    if (auto err = st->random(cookieKey)) return err;
    r->channel_ = std::make_unique<PublicChannel>(hub->socket(), tun->clientId, std::move(secret), cookieKey, *r,
                                                  std::move(log));
  } else {
    r->channel_ = std::make_unique<LegacyChannel>(hub->socket(), tun->key, std::move(secret), *r, std::move(log));
  }
  // Filed before the reply goes out, so the client's first handshake finds it.
  hub->add(r);
  return r;
}

void UDPRelay::start() {
  auto self = shared_from_this();
  st_->tasks.spawn(hub_->executor(), [self] {
    return receiveDatagrams(self->public_, [self](std::span<const std::uint8_t> d, const udp::endpoint& from) {
      self->onPeerDatagram(d, from);
    });
  });
  st_->tasks.spawn(hub_->executor(), [self] { return sweepIdle(self); });
}

void UDPRelay::shutdown() {
  hub_->remove(this);
  asio::post(hub_->executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    boost::system::error_code ignored;
    self->public_->close(ignored);
    self->sweep_.cancel();
    // The client's control connection is gone: nobody to tell.
    self->sessions_.clear();
  });
}

void UDPRelay::onOpened(std::string id) {
  asio::post(hub_->executor(), [self = shared_from_this(), id = std::move(id)] {
    if (auto* s = self->sessions_.byId(id)) self->markOpen(*s);
  });
}

void UDPRelay::onClientClose(std::string id) {
  asio::post(hub_->executor(), [self = shared_from_this(), id = std::move(id)] {
    self->forget(id, "closed by the client");
  });
}

void UDPRelay::onChannelDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  if (!closed_) channel_->onDatagram(datagram, from);
}

void UDPRelay::onPeerDatagram(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  // Until the client's channel is up there is nowhere to send a datagram;
  // one too big for a packet or frame cannot be carried at all.
  if (closed_ || datagram.empty() || !channel_->ready() || datagram.size() > channel_->maxPayload()) return;
  UDPSession* s = sessions_.byPeer(from);
  if (!s && !(s = openSession(from))) return;
  s->lastActive = async::Clock::now();
  if (s->open) {
    channel_->sendData(s->id, datagram);
  } else if (s->waiting.size() < SessionTable::kMaxWaiting) {
    s->waiting.emplace_back(datagram.begin(), datagram.end());
  }
}

UDPSession* UDPRelay::openSession(const udp::endpoint& peer) {
  if (sessions_.size() >= kMaxSessions) return nullptr;
  auto id = randomHex(kSessionIdBytes, st_->random);
  if (!id) {
    st_->log("udp session for " + async::endpointText(peer) + " refused: " + id.error().text());
    return nullptr;
  }
  UDPSession& s = sessions_.add(std::move(*id), peer, async::Clock::now());
  tunnel::Message open;
  open.Type = "udp_open";
  open.ID = s.id;
  open.Protocol = "udp";
  open.RemoteAddr = async::endpointText(peer);
  tun_->writer->send(open);
  st_->log("udp session " + s.id + " of " + tun_->clientId + " opened for " + open.RemoteAddr);
  // A public client confirms with "udp_opened"; a legacy one never says,
  // so its sessions start after a pause that lets "udp_open" arrive first.
  if (mode_ != UDPMode::publicFrames) {
    st_->tasks.spawn(hub_->executor(), [self = shared_from_this(), id = s.id] { return settleOpen(self, id); });
  }
  return &s;
}

void UDPRelay::markOpen(UDPSession& s) {
  if (s.open) return;
  s.open = true;
  for (const auto& d : s.waiting) channel_->sendData(s.id, d);
  s.waiting.clear();
}

void UDPRelay::deliverToPeer(const std::string& id, std::span<const std::uint8_t> payload) {
  UDPSession* s = sessions_.byId(id);
  if (!s) return;
  s->lastActive = async::Clock::now();
  // Data from the client proves it has the session, whatever was said.
  markOpen(*s);
  sendDatagram(*public_, payload, s->peer);
}

void UDPRelay::closedByClient(const std::string& id) { forget(id, "closed by the client"); }

void UDPRelay::forget(const std::string& id, std::string_view why) {
  if (!sessions_.byId(id)) return;
  sessions_.remove(id);
  st_->log("udp session " + id + " of " + tun_->clientId + " closed: " + std::string(why));
}

void UDPRelay::closeIdle() {
  const auto cutoff = async::Clock::now() - st_->opts.udpIdleTimeout;
  for (const auto& id : sessions_.idleSince(cutoff)) {
    forget(id, "idle");
    tunnel::Message close;
    close.Type = "udp_close";
    close.ID = id;
    tun_->writer->send(close);
  }
}

asio::awaitable<void> UDPRelay::sweepIdle(std::shared_ptr<UDPRelay> self) {
  // A quarter of the limit: a session ends at most that late.
  const auto every = std::max<std::chrono::milliseconds>(self->st_->opts.udpIdleTimeout / 4, std::chrono::milliseconds(5));
  while (!self->closed_) {
    self->sweep_.expires_after(every);
    co_await self->sweep_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->closed_) co_return;
    self->closeIdle();
  }
}

asio::awaitable<void> UDPRelay::settleOpen(std::shared_ptr<UDPRelay> self, std::string id) {
  asio::steady_timer t(self->hub_->executor(), self->st_->opts.udpOpenSettle);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (self->closed_) co_return;
  if (auto* s = self->sessions_.byId(id)) self->markOpen(*s);
}

}  // namespace devserver
