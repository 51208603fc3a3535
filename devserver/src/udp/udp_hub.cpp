/*
 * Receives on the server's UDP port and routes each datagram to a relay found by client ID or key.
 * Relays enter and leave through add() and remove() under mu_, which also guards lookups. When the
 * server stops, the socket is closed first, then the maps are emptied and each relay is shut down.
 */
#include "udp/udp_hub.hpp"

#include "tunnel/public_udp_frame.hpp"
#include "udp/udp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The client ID is readable at bytes 4 to 39 of a public frame, so the tunnel can be found before
// its secret is needed.
constexpr std::size_t kClientIdOffset = 4;
constexpr std::size_t kClientIdSize = 36;

std::string_view textAt(std::span<const std::uint8_t> d, std::size_t off, std::size_t n) {
  return {reinterpret_cast<const char*>(d.data()) + off, n};
}

}  // namespace

async::Result<std::shared_ptr<UDPHub>> UDPHub::bind(const asio::any_io_executor& ex, const udp::endpoint& at) {
  auto sock = bindDatagramSocket(ex, at);
  if (!sock) return sock.error();
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<UDPHub>(new UDPHub(ex, std::move(*sock)));
}

void UDPHub::start(const StatePtr& st) {
  auto self = shared_from_this();
  st->tasks.spawn(ex_, [self] {
    return receiveDatagrams(self->sock_, [self](std::span<const std::uint8_t> d, const udp::endpoint& from) {
      self->dispatch(d, from);
    });
  });
  // Both tasks hold self, keeping the hub alive until they finish. Closing the socket here is what
  // ends the receive loop.
  st->tasks.spawn(ex_, [self, st]() -> asio::awaitable<void> {
    co_await st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    self->sock_->close(ignored);
    // takeAll() has released mu_ by now, so a relay may call remove() while shutting down without
    // deadlock.
    for (auto& relay : self->takeAll()) relay->shutdown();
  });
}

void UDPHub::add(const std::shared_ptr<UDPRelay>& relay) {
  const auto& tun = relay->tunnel();
  std::lock_guard g(mu_);
  if (relay->mode() == UDPMode::publicFrames) {
    byClientId_[tun.clientId] = relay;
  } else {
    byKey_[tun.key] = relay;
  }
}

void UDPHub::remove(const UDPRelay* relay) {
  const auto& tun = relay->tunnel();
  std::lock_guard g(mu_);
  for (auto* map : {&byClientId_, &byKey_}) {
    auto it = map->find(relay->mode() == UDPMode::publicFrames ? tun.clientId : tun.key);
    // If relay B has replaced A under the same name, removing A finds B's entry and leaves it
    // alone.
    if (it != map->end() && it->second.get() == relay) map->erase(it);
  }
}

std::vector<std::shared_ptr<UDPRelay>> UDPHub::takeAll() {
  std::vector<std::shared_ptr<UDPRelay>> out;
  std::lock_guard g(mu_);
  for (auto* map : {&byClientId_, &byKey_}) {
    for (auto& [name, relay] : *map) out.push_back(relay);
    map->clear();
  }
  return out;
}

std::shared_ptr<UDPRelay> UDPHub::find(std::span<const std::uint8_t> d) {
  std::lock_guard g(mu_);
  if (tunnel::IsPublicUDPFrame(d)) {
    auto it = byClientId_.find(textAt(d, kClientIdOffset, kClientIdSize));
    return it == byClientId_.end() ? nullptr : it->second;
  }
  // The legacy packet's key: type, then a 16-bit big-endian length.
  if (d.size() < 3) return nullptr;
  // Length bytes 0x01 0x02 give 258, so the datagram must hold at least 261 bytes for the key to
  // be read in bounds.
  const std::size_t keyLen = (std::size_t{d[1]} << 8) | d[2];
  if (3 + keyLen > d.size()) return nullptr;
  auto it = byKey_.find(textAt(d, 3, keyLen));
  // The returned shared_ptr keeps the relay alive after the lock is gone, even if it is removed
  // meanwhile.
  return it == byKey_.end() ? nullptr : it->second;
}

void UDPHub::dispatch(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  // Looked up under the lock, handled outside it: handling sends datagrams.
  if (auto relay = find(datagram)) relay->onChannelDatagram(datagram, from);
}

}  // namespace devserver
