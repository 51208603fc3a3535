/*
 * Runs one control connection from its registration to its end. The registration passes the token
 * check, the protocol lookup, the making of the tunnel's identity and the service's open; a
 * failure at one of these sends an "error" message and closes the connection. Otherwise the reply
 * is queued, the service and the ping task start, and the read loop holds the coroutine until a
 * read fails. The reply, pings and pongs share the tunnel's one writer, while refusals write to
 * the connection directly.
 */
#include "control/serve_control.hpp"

#include "control/protocol_services.hpp"
#include "control/tunnel.hpp"
#include "core/secrets.hpp"
#include "tunnel/constant_time.hpp"
#include "tunnel/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cctype>

namespace devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Gives the form serviceFor compares: " HTTP " becomes "http", and an empty or all-blank name
// becomes "tcp". The casts to unsigned char matter because isspace is undefined for negative char
// values.
std::string normalProtocol(std::string_view p) {
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.remove_prefix(1);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.remove_suffix(1);
  std::string out(p);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out.empty() ? "tcp" : out;
}

// Refuses a registration: the reply must reach the client before the close,
// or it would only see the connection drop.
asio::awaitable<void> refuse(const async::StreamConnPtr& conn, std::string text) {
  tunnel::Message m;
  m.Type = "error";
  m.Error = std::move(text);
  const std::string line = tunnel::EncodeMessage(m);
  // The deadline keeps a client that does not read from holding up the close.
  conn->setWriteDeadline(async::Clock::now() + kControlWriteTimeout);
  co_await conn->writeAll(asio::buffer(line));
  conn->close();
}

// The identity a registration hands out. The proxy key is the secret of
// every data connection, so without a working random source there is no
// tunnel for this client; the server goes on serving the others.
async::Result<std::shared_ptr<Tunnel>> makeTunnel(const StatePtr& st, const tunnel::Message& reg,
                                                  std::string protocol, const async::StreamConnPtr& conn) {
  auto tun = std::make_shared<Tunnel>();
  // Taken before the random draws, so a registration refused for lack of randomness still uses up
  // a number. Ids are compared for equality, so gaps do no harm.
  tun->id = ++st->nextTunnelId;
  auto key = randomHex(32, st->random);
  if (!key) return key.error();
  tun->key = std::move(*key);
  // Public UDP frames name the client by a UUID, so a "udp" client that
  // brings anything else gets one.
  if (reg.ClientID.empty() || (protocol == "udp" && !tunnel::IsUUIDText(reg.ClientID))) {
    auto id = randomUUID(st->random);
    if (!id) return id.error();
    tun->clientId = std::move(*id);
  } else {
    tun->clientId = reg.ClientID;
  }
  tun->protocol = std::move(protocol);
  tun->capabilities = reg.Capabilities;
  tun->subdomain = reg.Subdomain;
  tun->localURL = reg.LocalURL;
  tun->writer = std::make_shared<tunnel::ControlWriter>(conn, kControlWriteTimeout, st->opts.controlQueueBytes);
  return tun;
}

asio::awaitable<void> refuseTunnel(const StatePtr& st, const async::StreamConnPtr& conn, const async::Error& why) {
  st->log("tunnel for " + conn->remoteAddress() + " refused: " + why.text());
  co_await refuse(conn, why.text());
}

tunnel::Message registeredReply(const StatePtr& st, const tunnel::Message& reg, const Tunnel& tun) {
  tunnel::Message reply;
  reply.Type = "registered";
  reply.Key = tun.key;
  reply.ClientID = tun.clientId;
  reply.Protocol = tun.protocol;
  // The client is told the served part of its list, while tun.capabilities keeps the list as
  // announced.
  reply.Capabilities = confirmCapabilities(reg.Capabilities, st->opts.capabilities);
  reply.BaseDomain = st->opts.baseDomain;
  return reply;
}

// Queues a ping after each full interval, so the first one comes one interval after the start. It
// shares ownership of the writer and the signal because the spawned task may still be finishing
// when serveControl returns.
asio::awaitable<void> pingLoop(std::shared_ptr<tunnel::ControlWriter> writer, std::shared_ptr<async::Signal> done,
                               std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  tunnel::Message ping;
  ping.Type = "ping";
  const std::string line = tunnel::EncodeMessage(ping);
  for (;;) {
    timer.expires_after(every);
    auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       done->wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the signal's wait finished first. The closed() check covers the timer firing
    // just as the session ends, so no ping is queued after that.
    if (r.index() == 1 || done->closed()) co_return;
    writer->sendEncoded(line);
  }
}

// Reads the session's messages until the connection ends, each to the
// session's own row for its type or else to the service's.
asio::awaitable<void> serveMessages(const StatePtr& st, tunnel::ControlReader& reader, const Tunnel& tun,
                                    const TunnelService& service) {
  tunnel::Message pong;
  pong.Type = "pong";
  // The pong is encoded once and kept in the lambda. Holding `tun` by reference works because the
  // table dies with this coroutine, and serveControl owns the tunnel while it awaits it.
  const HandlerTable session{
      {"ping", [&tun, line = tunnel::EncodeMessage(pong)](const tunnel::Message&) { tun.writer->sendEncoded(line); }},
  };
  for (;;) {
    tunnel::Message msg;
    const async::Error readErr = co_await reader.next(msg);
    if (readErr) co_return;
    if (st->opts.onControlMessage) st->opts.onControlMessage(msg);
    // The session's rows come first, so a service's own row for "ping" would not run. The second
    // result is dropped, which is how unknown types get skipped.
    if (!session.dispatch(msg)) service.handlers().dispatch(msg);
  }
}

}  // namespace

// The second find drops repeats: announced {"b", "a", "b", "x"} with served {"a", "b"} gives {"b",
// "a"}.
std::vector<std::string> confirmCapabilities(const std::vector<std::string>& announced,
                                             const std::vector<std::string>& served) {
  std::vector<std::string> out;
  for (const auto& name : announced) {
    if (std::find(served.begin(), served.end(), name) != served.end() &&
        std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(name);
    }
  }
  return out;
}

asio::awaitable<void> serveControl(StatePtr st, std::shared_ptr<tunnel::ControlReader> reader, tunnel::Message reg) {
  const auto conn = reader->conn();
  if (st->opts.onControlMessage) st->opts.onControlMessage(reg);
  // An empty configured token turns the check off, so any registration passes it.
  if (!st->opts.token.empty() && !tunnel::ConstantTimeEquals(reg.Key, st->opts.token)) {
    st->log("registration from " + conn->remoteAddress() + " refused: invalid token");
    co_await refuse(conn, "invalid token");
    co_return;
  }
  const std::string protocol = normalProtocol(reg.Protocol);
  const ServiceMaker makeService = serviceFor(protocol);
  if (!makeService) {
    co_await refuse(conn, "unsupported protocol " + protocol);
    co_return;
  }

  auto made = makeTunnel(st, reg, protocol, conn);
  if (!made) {
    co_await refuseTunnel(st, conn, made.error());
    co_return;
  }
  const TunnelPtr tun = *made;
  const auto service = makeService(st, tun, conn->executor());
  tunnel::Message reply = registeredReply(st, reg, *tun);
  // Comes before the reply is sent because open adds its fields to that same message. After an
  // error the service is destroyed without start or shutdown having been called.
  if (const async::Error err = service->open(reply)) {
    co_await refuseTunnel(st, conn, err);
    co_return;
  }
  // Queued before start, so that what the service's tasks send through this writer follows
  // "registered".
  tun->writer->send(reply);
  st->log("registered " + protocol + " tunnel " + tun->clientId + " from " + conn->remoteAddress() +
          service->describe());

  service->start();
  auto done = std::make_shared<async::Signal>();
  // An interval of zero or less means no ping task. The lambda copies the shared pointers instead
  // of referring to this coroutine's locals, since the task runs on its own.
  if (st->opts.pingInterval.count() > 0) {
    st->tasks.spawn(conn->executor(), [writer = tun->writer, done, every = st->opts.pingInterval] {
      return pingLoop(writer, done, every);
    });
  }
  co_await serveMessages(st, *reader, *tun, *service);

  // Connections already spliced and public connections still waiting live
  // on: the client may reconnect its control channel while they run.
  done->close();
  tun->writer->close();
  service->shutdown();
  // The read loop drops its error, so this is where an overrun send queue gets named as the cause.
  if (tun->writer->overflowed()) {
    st->log("control connection of " + tun->clientId + " cut off: more than " +
            std::to_string(st->opts.controlQueueBytes) + " bytes waiting to be sent");
  }
  st->log("control connection of " + tun->clientId + " ended");
}

}  // namespace devserver
