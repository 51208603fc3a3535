#include "tcp/tcp_service.hpp"

#include "async/cancellation.hpp"
#include "async/socket_conn.hpp"
#include "async/splice.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "inspect/capture_recorders.hpp"
#include "transport/tcp_dial.hpp"
#include "transport/server_dial.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

namespace velmora {

namespace asio = boost::asio;

// The service keeps nothing but its registration, so it stays on the control
// loop, which bulk copying never delays; each pair takes the next connection
// loop, so pairs spread over the cores.
tcpService::tcpService(client& c, registrationPtr reg)
    : tunnelService(controlExecutor(c)), c_(c), reg_(std::move(reg)) {}

asio::awaitable<bool> tcpService::onMessage(tunnel::Message& msg) {
  if (msg.Type != "proxy") co_return false;
  c_.tasks.spawn(connectionExecutor(c_), [&c = c_, reg = reg_, id = std::move(msg.ID)]() mutable {
    return handleProxy(c, reg, std::move(id), dialLocalTCP);
  });
  co_return true;
}

namespace {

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
                                                    localDialer dialLocal, connectionCapture& cap) {
  auto local = co_await dialLocal(c, *reg);
  if (!local) {
    logLine("[client] không kết nối được backend " + reg->localAddr + ": " + local.error().text());
    cap.fail(local.error().text());
    co_await reportProxyError(c, std::move(id), local.error());
    co_return std::nullopt;
  }
  cap.connected();
  async::StreamConnPtr localConn = cap.tap(std::move(*local));
  c.stats.activeSessions.fetch_add(1);
  c.stats.totalSessions.fetch_add(1);

  // The data connection runs to its own end or deadline, whatever the task
  // that asked for it does.
  auto dial = dialServer(c.cfg, serverCredentials{c.cfg.authToken, reg->clientID});
  auto data = co_await async::withoutCancellation(std::move(dial));
  if (!data) {
    logLine("[client] không connect server cho proxy: " + data.error().text());
    cap.fail(data.error().text());
    localConn->close();
    c.stats.activeSessions.fetch_sub(1);
    co_await reportProxyError(c, std::move(id), data.error());
    co_return std::nullopt;
  }
  async::StreamConnPtr dataConn = std::move(*data);

  if (auto err = co_await sendProxyHello(dataConn, reg, std::move(id))) {
    logLine("[client] gửi proxy handshake lỗi: " + err.text());
    cap.fail(err.text());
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
  connectionCapture cap(c.inspector, captureKind::tcp, id, "", reg->localAddr);
  auto descriptors = c.pairDescriptors.take(pairBudget::kSettingUp);
  if (!descriptors) {
    cap.fail(kPairBudgetFull);
    co_await refuseOverBudget(c, std::move(id));
    co_return;
  }
  auto pair = co_await openPair(c, std::move(reg), std::move(id), dialLocal, cap);
  if (!pair) co_return;
  descriptors->keep(pairBudget::kOpen);
  // No answer is awaited on the data connection: whatever the server sends
  // from now on is data for the local side. Both directions are tasks of the
  // client's group, so the pair is counted there for as long as it copies,
  // and the client's stop closes it. A pair outlives its control session.
  co_await async::splice(std::move(pair->data), std::move(pair->local), c.tasks,
                         {&c.stats.bytesDown, &c.stats.bytesUp});
  c.stats.activeSessions.fetch_sub(1);
  cap.finish();
}

}  // namespace velmora
