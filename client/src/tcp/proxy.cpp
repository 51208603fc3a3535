#include "tcp/proxy.hpp"

#include "async/copy_stream.hpp"
#include "async/socket_conn.hpp"
#include "async/splice.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "transport/tcp_dial.hpp"
#include "transport/server_dial.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

namespace velmora {

namespace asio = boost::asio;

namespace {

// A pair outlives its control session but not the process: when the client
// stops its tasks, closing both connections ends both copy directions. The
// watch is a parked handler rather than a coroutine racing the copies, as
// thousands of idle pairs would each keep such a race's frames; it is taken
// back once the pair has closed.
class stopWatch {
 public:
  stopWatch(async::Signal& stop, async::StreamConnPtr data, async::StreamConnPtr local) {
    auto ex = data->executor();
    auto closeBoth = [data = std::move(data), local = std::move(local)](boost::system::error_code ec) {
      if (ec) return;
      data->close();
      local->close();
    };
    // Run on the pair's own loop, like everything else of the pair.
    stop.wait(asio::bind_cancellation_slot(unwatch_.slot(), asio::bind_executor(ex, std::move(closeBoth))));
  }
  ~stopWatch() { unwatch_.emit(asio::cancellation_type::terminal); }
  stopWatch(const stopWatch&) = delete;
  stopWatch& operator=(const stopWatch&) = delete;

 private:
  asio::cancellation_signal unwatch_;
};

// The server-to-local direction is a task of its own in the client's group,
// not a branch of a parallel group with this one: such a group's frames
// would stay for the whole life of the pair. A side that ends its sending
// ends only that direction (the other may still carry the answer); the pair
// stops carrying data, and leaves the active count, once both connections
// are closed.
asio::awaitable<void> splice(client& c, async::StreamConnPtr data, async::StreamConnPtr local,
                             std::shared_ptr<pairBudget::hold> descriptors) {
  auto watch = std::make_shared<stopWatch>(c.tasks.stopping(), data, local);
  auto pair = async::Splice::create(data, local, [&c, watch, descriptors = std::move(descriptors)]() mutable {
    c.stats.activeSessions.fetch_sub(1);
    descriptors.reset();
  });
  const bool downStarted = c.tasks.spawn(
      data->executor(), [&c, pair] { return async::spliceCopy(pair, async::Splice::Way::aToB, &c.stats.bytesDown); });
  // Not started: the client is stopping and takes no new tasks.
  if (!downStarted) pair->close();
  co_await async::spliceCopy(std::move(pair), async::Splice::Way::bToA, &c.stats.bytesUp);
}

// The identifier goes back exactly as it came, blanks included: it is the
// server's key for the public connection waiting on this one. A coroutine of
// its own so that the message and its encoding are freed once sent, not kept
// in the frame of a connection that may stay open for days.
asio::awaitable<async::Error> sendProxyHello(async::StreamConnPtr dataConn, registrationPtr reg, std::string id) {
  tunnel::Message hello;
  hello.Type = "proxy";
  hello.Key = reg->key;
  hello.ClientID = reg->clientID;
  hello.ID = std::move(id);
  tunnel::Encoder enc(std::move(dataConn));
  co_return co_await enc.Encode(hello);
}

}  // namespace

asio::awaitable<dialResult> dialLocalTCP(const client& c, const registration& reg) {
  auto sock = co_await dialTCP(reg.localAddr, async::Clock::now() + c.cfg.limits.localDial);
  if (!sock) co_return sock.error();
  co_return async::StreamConnPtr(async::TcpConn::create(std::move(*sock)));
}

asio::awaitable<void> proxyCopyCount(async::StreamConnPtr dst, async::StreamConnPtr src,
                                     std::atomic<std::uint64_t>* counter) {
  co_await async::copyStream(*dst, *src, counter);
  src->close();
  dst->close();
}

asio::awaitable<void> reportProxyError(client& c, std::string id, async::Error err) {
  auto enc = controlWriter(c);
  if (!enc) co_return;
  tunnel::Message m;
  m.Type = "proxy_error";
  m.ID = std::move(id);
  m.Error = err.text();
  co_await enc->Encode(m);
}

namespace {

struct openedPair {
  async::StreamConnPtr data;
  async::StreamConnPtr local;
};

// Everything before the copying, as a coroutine of its own: its frame, with
// the dial results, their error texts and the identifier, is freed once the
// pair starts copying, rather than kept for the whole life of the pair.
asio::awaitable<std::optional<openedPair>> openPair(client& c, registrationPtr reg, std::string id,
                                                    localDialer dialLocal) {
  auto local = co_await dialLocal(c, *reg);
  if (!local) {
    logLine("[client] không kết nối được backend " + reg->localAddr + ": " + local.error().text());
    co_await reportProxyError(c, std::move(id), local.error());
    co_return std::nullopt;
  }
  async::StreamConnPtr localConn = std::move(*local);
  c.stats.activeSessions.fetch_add(1);
  c.stats.totalSessions.fetch_add(1);

  // The data connection runs to its own end or deadline, whatever the task
  // that asked for it does.
  auto dial = dialServer(c.cfg, serverCredentials{c.cfg.authToken, reg->clientID});
  auto data = co_await withoutCancellation(std::move(dial));
  if (!data) {
    logLine("[client] không connect server cho proxy: " + data.error().text());
    localConn->close();
    c.stats.activeSessions.fetch_sub(1);
    co_await reportProxyError(c, std::move(id), data.error());
    co_return std::nullopt;
  }
  async::StreamConnPtr dataConn = std::move(*data);

  if (auto err = co_await sendProxyHello(dataConn, reg, std::move(id))) {
    logLine("[client] gửi proxy handshake lỗi: " + err.text());
    localConn->close();
    dataConn->close();
    c.stats.activeSessions.fetch_sub(1);
    co_return std::nullopt;
  }
  co_return openedPair{std::move(dataConn), std::move(localConn)};
}

// Refused before anything is opened, so the server hears at once and can
// close the public connection. Said in the log once per full spell, not
// once per refusal: a burst would otherwise flood it.
asio::awaitable<void> refuseOverBudget(client& c, std::string id) {
  if (c.pairDescriptors.firstRefusal()) {
    logLine("[client] open-file limit reached: new forwarded connections are refused until some close (" +
            std::to_string(c.pairDescriptors.held()) + " descriptors held by forwarded connections)");
  }
  co_await reportProxyError(c, std::move(id), async::Error(kPairBudgetFull));
}

}  // namespace

asio::awaitable<void> handleProxy(client& c, registrationPtr reg, std::string id, localDialer dialLocal) {
  if (trimSpace(id).empty()) co_return;
  auto descriptors = c.pairDescriptors.take(pairBudget::kSettingUp);
  if (!descriptors) {
    co_await refuseOverBudget(c, std::move(id));
    co_return;
  }
  auto pair = co_await openPair(c, std::move(reg), std::move(id), dialLocal);
  if (!pair) co_return;
  descriptors->keep(pairBudget::kOpen);
  // No answer is awaited on the data connection: whatever the server sends
  // from now on is data for the local side. Both directions are tasks of the
  // client's group, so the pair is counted there for as long as it copies.
  co_await splice(c, std::move(pair->data), std::move(pair->local),
                  std::make_shared<pairBudget::hold>(std::move(*descriptors)));
}

}  // namespace velmora
