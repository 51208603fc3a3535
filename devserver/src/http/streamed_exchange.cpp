#include "http/streamed_exchange.hpp"

#include "http/plain_answer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// What the front reads ahead while the stream connects; beyond it the peer
// waits, as it would behind a slow origin.
constexpr std::size_t kReadAhead = 256 * 1024;

enum class Waited { woken, peerLeft, expired, stopping };

// The next thing that ends or advances the wait; bytes the peer sends
// meanwhile are added to `bytes`.
asio::awaitable<Waited> waitStep(const StatePtr& st, StreamSlot& slot, asio::ip::tcp::socket& sock,
                                 asio::steady_timer& timer, std::string& bytes) {
  constexpr auto use = asio::as_tuple(asio::use_awaitable);
  if (bytes.size() >= kReadAhead) {
    auto r = co_await (slot.woken.wait(use) || timer.async_wait(use) || st->tasks.stopping().wait(use));
    co_return r.index() == 0 ? Waited::woken : r.index() == 1 ? Waited::expired : Waited::stopping;
  }
  char buf[16384];
  for (;;) {
    auto r = co_await (slot.woken.wait(use) || timer.async_wait(use) || st->tasks.stopping().wait(use) ||
                       sock.async_read_some(asio::buffer(buf), use));
    switch (r.index()) {
      case 0: co_return Waited::woken;
      case 1: co_return Waited::expired;
      case 2: co_return Waited::stopping;
      default: break;
    }
    auto [ec, n] = std::get<3>(r);
    bytes.append(buf, n);
    if (ec) co_return Waited::peerLeft;
    if (bytes.size() >= kReadAhead) co_return co_await waitStep(st, slot, sock, timer, bytes);
  }
}

tunnel::Message streamMessage(const char* type, const std::string& id, const HttpRoute& route) {
  tunnel::Message m;
  m.Type = type;
  m.ID = id;
  if (std::string_view(type) == "http_stream") m.ClientID = route.tun->clientId;
  m.StreamKey = route.streamKey;
  return m;
}

}  // namespace

asio::awaitable<void> serveStreamed(StatePtr st, RoutePtr route, std::shared_ptr<asio::ip::tcp::socket> sock,
                                    std::string bytes) {
  auto id = randomHex(16, st->random);
  if (!id) {
    co_await answerAndClose(st, sock, 502, "no stream id: " + id.error().text());
    co_return;
  }
  auto slot = std::make_shared<StreamSlot>();
  const ClaimOwner owner{route->tun->id, route->streamKey, route->tun->clientId};
  // Filed before it is announced, so even the fastest client finds it.
  if (!st->streams.add(*id, owner, slot)) co_return;
  route->tun->writer->send(streamMessage("http_stream", *id, *route));

  asio::steady_timer timer(sock->get_executor(), st->opts.dataTimeout);
  const Waited waited = co_await waitStep(st, *slot, *sock, timer, bytes);
  if (waited != Waited::woken && st->streams.remove(*id, slot)) {
    // Still unclaimed, and now never will be: the client is told, so a
    // stream it has begun to open is dropped on its side too.
    if (waited != Waited::stopping) route->tun->writer->send(streamMessage("http_stream_cancel", *id, *route));
    if (waited == Waited::expired) {
      co_await answerAndClose(st, sock, 504,
                              "the tunnel client did not open the stream within " +
                                  std::to_string(st->opts.dataTimeout.count()) + " ms");
    }
    co_return;
  }
  // Someone took the slot out of the table; it says which way it went as
  // soon as it has.
  if (waited != Waited::woken) {
    co_await (slot->woken.wait(asio::as_tuple(asio::use_awaitable)) ||
              st->tasks.stopping().wait(asio::as_tuple(asio::use_awaitable)));
  }
  switch (slot->outcome()) {
    case StreamSlot::Outcome::claimed:
      slot->handOver(std::move(*sock), std::move(bytes));
      break;
    case StreamSlot::Outcome::refused:
      co_await answerAndClose(st, sock, 502, "the tunnel client could not open the stream: " + slot->refusal());
      break;
    case StreamSlot::Outcome::waiting:
      // The server stops while the claimant is between taking and claiming.
      slot->handOver(std::nullopt, {});
      break;
  }
}

}  // namespace devserver
