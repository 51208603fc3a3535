#include "control/control_session.hpp"
#include "async/tuple_token.hpp"

#include "control/json_reader.hpp"
#include "control/json_writer.hpp"
#include "control/registration_reply.hpp"
#include "core/is_eof.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "dashboard/dashboard.hpp"
#include "transport/server_dial.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::kTok;

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- the session's own messages ----

asio::awaitable<void> onPing(client&, controlSessionPtr s, tunnel::Message) {
  // A lost pong only costs the server one round-trip figure.
  tunnel::Message pong;
  pong.Type = "pong";
  co_await s->enc->Encode(pong);
}

asio::awaitable<void> onPong(client& c, controlSessionPtr s, tunnel::Message) {
  recordPingReply(c, *s);
  co_return;
}

asio::awaitable<void> onError(client&, controlSessionPtr, tunnel::Message msg) {
  logLine("[client] server báo lỗi: " + msg.Error);
  co_return;
}

// Runs in the receive loop: the next message is read only when it returns.
using controlHandler = asio::awaitable<void> (*)(client&, controlSessionPtr, tunnel::Message);

struct controlHandlerRow {
  std::string_view type;
  controlHandler handle;
};

constexpr std::array<controlHandlerRow, 3> kSessionRows{{
    {"ping", onPing},
    {"pong", onPong},
    {"error", onError},
}};

// Types are matched byte for byte: "PING" is not "ping".
controlHandler sessionHandlerFor(std::string_view type) {
  for (const auto& row : kSessionRows) {
    if (row.type == type) return row.handle;
  }
  return nullptr;
}

// Messages of a kind of tunnel other than this session's: the two a server
// should never send it are said in the log, the rest pass without a word.
// False for a type no kind serves.
bool passOtherKind(std::string_view type) {
  if (type == "proxy") {
    logLine("[client] bỏ qua proxy TCP vì tunnel đang ở chế độ UDP");
  } else if (type == "http_request") {
    logLine("[client] Received HTTP request but not in HTTP mode");
  } else if (type != "http_stream" && type != "http_stream_cancel" && type != "udp_open" && type != "udp_close") {
    return false;
  }
  return true;
}

// A message the session does not serve itself goes to its service.
asio::awaitable<void> serveByKind(const controlSessionPtr& s, tunnel::Message msg) {
  const std::string type = msg.Type;
  if (co_await s->service->serve(std::move(msg))) co_return;
  if (!passOtherKind(type)) logLine("[client] unsupported control message type " + quoteText(type));
}

// ---- registration ----

// What a failed registration leaves behind: nothing a later attempt could
// trip over. `done` stays open because no task waits on it yet.
asio::awaitable<void> registrationCleanup(controlSessionPtr s) {
  s->control->close();
  if (s->service) co_await s->service->abandon();
  s->trafficQuit.close();
}

// Steps of a registration after the connection is up; any error fails it.
asio::awaitable<async::Error> registerSession(client& c, controlSessionPtr s) {
  const registrationPtr current = currentRegistration(c);
  // A server that never answers, or answers in part, must not hold the
  // client for good: the attempt fails at the deadline and counts as failed.
  s->control->setReadDeadline(async::Clock::now() + c.cfg.limits.registration);
  if (auto err = co_await s->enc->Encode(registerMessage(c.cfg, *current))) co_return err;

  tunnel::Message reply;
  if (auto err = co_await s->dec->Decode(reply)) co_return err;
  s->control->setReadDeadline(async::kNoDeadline);
  auto next = std::make_shared<registration>(*current);
  if (auto err = applyRegistration(c.cfg, *next, reply)) co_return err;
  s->reg = next;
  s->service = makeTunnelService(c, *s);
  co_return co_await s->service->open();
}

void startSessionTasks(client& c, const controlSessionPtr& s) {
  // Heartbeat and traffic share the control loop with the connection they
  // report on; the panel may block on the console, so it has a thread of
  // its own (runtime.hpp).
  const auto here = controlExecutor(c);
  const timings& limits = c.cfg.limits;
  s->controlWorkers.spawn(here, [&c, s, period = limits.heartbeat] { return heartbeatLoop(c, s, period); });
  s->controlWorkers.spawn(here, [&c, s, tick = limits.trafficTick] { return trafficLoop(c, s, tick); });
  s->controlWorkers.spawn(terminalExecutor(c), [&c, s] { return displayLoop(c, s); });
}

}  // namespace

controlSession::controlSession(async::StreamConnPtr conn, const timings& limits)
    : sessionFeed(conn), enc(newJSONWriter(conn, limits.controlWrite)), dec(std::make_shared<jsonReader>(conn)) {}

std::shared_ptr<jsonWriter> controlWriter(const client& c) {
  auto s = c.session.load();
  return s ? s->enc : nullptr;
}

asio::awaitable<async::Result<controlSessionPtr>> connectControl(client& c) {
  // The connection lives on this, the control loop.
  auto dialed = co_await dialControl(c.cfg, currentRegistration(c)->protocol);
  if (!dialed) co_return dialed.error();
  async::StreamConnPtr conn = std::move(dialed.value());

  auto s = std::make_shared<controlSession>(conn, c.cfg.limits);
  c.stats.restartSessionBytes();
  c.stats.pingSent.store(0);
  s->pingCh.send(std::chrono::nanoseconds(-1));

  if (auto err = co_await registerSession(c, s)) {
    co_await registrationCleanup(s);
    co_return err;
  }
  c.reg.store(s->reg);
  c.session.store(s);
  startSessionTasks(c, s);
  co_return s;
}

asio::awaitable<async::Error> receiveLoop(client& c, controlSessionPtr s) {
  async::Error readErr;
  for (;;) {
    tunnel::Message msg;
    readErr = co_await s->dec->Decode(msg);
    if (readErr) break;
    if (auto handler = sessionHandlerFor(msg.Type)) {
      co_await handler(c, s, std::move(msg));
    } else {
      co_await serveByKind(s, std::move(msg));
    }
  }
  if (isEOF(readErr)) co_return tunnel::ErrEndOfStream();
  co_return readErr;
}

asio::awaitable<void> heartbeatLoop(client& c, controlSessionPtr s, std::chrono::nanoseconds period) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    auto r = co_await (s->done.wait(kTok) || ticker.async_wait(kTok));
    if (r.index() != 1 || std::get<0>(std::get<1>(r))) co_return;
    // A ticker drops the ticks it could not deliver rather than bursting.
    next += period;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;

    const std::int64_t sentAt = unixNanosNow();
    tunnel::Message ping;
    ping.Type = "ping";
    // A ping that cannot be written closes the connection (jsonWriter), which
    // ends the receive loop and with it the session.
    if (co_await s->enc->Encode(ping)) co_return;
    c.stats.pingSent.store(sentAt);
  }
}

asio::awaitable<void> closeControl(client&, controlSessionPtr s) {
  if (!s->closeOnce.claim()) co_return;
  // The client keeps naming this session until the next one registers:
  // tasks that report on it then meet a closed connection, not a null one.
  // Signal first: the session tasks and stream watchers stop before their
  // connection goes, so none of them reports the close as a failure.
  s->done.close();
  s->trafficQuit.close();
  s->control->close();
  // Streams, then the public UDP channel, then the legacy one's sessions,
  // ping and socket: each kind closes its own, and a session has one kind.
  if (s->service) co_await s->service->close();
  s->controlWorkers.close();
  co_await s->controlWorkers.join(kTok);
}

}  // namespace velmora
