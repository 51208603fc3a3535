#include "control/control_session.hpp"

#include "async/signal.hpp"
#include "async/worker_counter.hpp"
#include "transport/control_transport.hpp"
#include "http/http_requests.hpp"
#include "http/http_streams.hpp"
#include "core/is_eof.hpp"
#include "control/json_reader.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "platform/tcp_options.hpp"
#include "tcp/proxy.hpp"
#include "udp/public_udp_channel.hpp"
#include "core/startup.hpp"
#include "transport/tcp_dial.hpp"
#include "core/text.hpp"
#include "tunnel/capabilities.hpp"
#include "tunnel/message_codec.hpp"
#include "tunnel/origin.hpp"
#include "udp/udp_channel.hpp"
#include "udp/udp_ping.hpp"
#include "udp/udp_registration.hpp"
#include "udp/udp_sessions.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The bytes a stream key must have at least; a shorter one is as good as none.
constexpr std::size_t kMinStreamKey = 32;

void closeUDPSocket(client& c, bool clearReady) {
  std::shared_ptr<asio::ip::udp::socket> sock;
  {
    std::lock_guard g(c.udpMu);
    sock = std::exchange(c.udpConn, nullptr);
    if (clearReady) c.udpReady = false;
  }
  // A socket is closed on its own executor, where its reader waits.
  if (sock) {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  }
}

// What a failed registration leaves behind: nothing a later attempt could
// trip over. `done` stays open because no task waits on it yet.
asio::awaitable<void> registrationCleanup(client& c) {
  if (auto conn = std::atomic_exchange(&c.control, async::StreamConnPtr{})) conn->close();
  co_await closePublicUDP(c);
  if (auto quit = std::exchange(c.trafficQuit, nullptr)) quit->close();
  std::atomic_store(&c.enc, std::shared_ptr<jsonWriter>{});
  std::atomic_store(&c.dec, std::shared_ptr<jsonReader>{});
  closeUDPSocket(c, false);
  stopUDPPing(c);
}

std::int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps a session task counted in `controlWorkers` until its body ends, however
// it ends, so the tear-down's wait cannot miss one.
asio::awaitable<void> countedTask(asio::awaitable<void> body, async::WorkerGuard) { co_await std::move(body); }

void startSessionTasks(client& c, const sessionTiming& timing) {
  c.controlWorkers.add(3);
  // Each on a strand of its own: their races of timers against signals must
  // not run on two threads at once.
  asio::co_spawn(asio::make_strand(c.executor),
                 countedTask(heartbeatLoop(c, timing.heartbeat), async::WorkerGuard(c.controlWorkers)),
                 asio::detached);
  asio::co_spawn(asio::make_strand(c.executor),
                 countedTask(trafficLoop(c, timing.trafficTick), async::WorkerGuard(c.controlWorkers)),
                 asio::detached);
  asio::co_spawn(asio::make_strand(c.executor),
                 countedTask(displayLoop(c, timing.display), async::WorkerGuard(c.controlWorkers)),
                 asio::detached);
}

// Steps of a registration after the connection is up; any error fails it.
asio::awaitable<async::Error> registerSession(client& c) {
  auto enc = controlWriter(c);
  auto dec = std::atomic_load(&c.dec);
  if (auto err = co_await enc->Encode(registerMessage(c))) co_return err;

  tunnel::Message reply;
  if (auto err = co_await dec->Decode(reply)) co_return err;
  if (auto err = applyRegistration(c, reply)) co_return err;

  if (c.protocol == "udp") {
    if (auto err = co_await setupUDPChannel(c)) {
      bool publicUDP;
      {
        std::lock_guard g(c.udpMu);
        publicUDP = c.publicUDPEnabled;
      }
      // The server agreed to public UDP only; without its channel the tunnel
      // would carry nothing, so the attempt fails. The legacy channel is a
      // best effort and the tunnel registers without it.
      if (publicUDP) co_return async::Error::wrap("public UDP setup", err);
      logLine("[client] thiết lập UDP control lỗi: " + err.text());
    }
  }
  co_return async::Error{};
}

// ---- receive loop dispatch ----

// What every handler may use besides the client: the writer of the
// connection the message came in on, which a reconnect cannot swap.
struct loopHandles {
  std::shared_ptr<jsonWriter> enc;
};

using controlHandler = asio::awaitable<void> (*)(client&, loopHandles, tunnel::Message);

asio::awaitable<void> onPing(client&, loopHandles h, tunnel::Message) {
  // A lost pong only costs the server one round-trip figure.
  tunnel::Message pong;
  pong.Type = "pong";
  co_await h.enc->Encode(pong);
}

asio::awaitable<void> onPong(client& c, loopHandles, tunnel::Message) {
  recordPingReply(c);
  co_return;
}

asio::awaitable<void> onError(client&, loopHandles, tunnel::Message msg) {
  logLine("[client] server báo lỗi: " + msg.Error);
  co_return;
}

asio::awaitable<void> onProxy(client& c, loopHandles, tunnel::Message msg) {
  // The target is read here, on the loop, because a reconnect rewrites the
  // client's identity while the data connection is still being made.
  asio::co_spawn(connectionExecutorOf(c), handleProxy(c, proxyTargetOf(c), std::move(msg.ID)), asio::detached);
  co_return;
}

asio::awaitable<void> onUDPOpen(client& c, loopHandles, tunnel::Message msg) {
  co_await handleUDPOpen(c, std::move(msg));
}

asio::awaitable<void> onUDPClose(client& c, loopHandles, tunnel::Message msg) {
  co_await handleUDPClose(c, std::move(msg.ID));
}

asio::awaitable<void> onHTTPStream(client& c, loopHandles, tunnel::Message msg) {
  co_await startHTTPStream(c, std::move(msg));
}

asio::awaitable<void> onHTTPRequest(client& c, loopHandles, tunnel::Message msg) {
  asio::co_spawn(connectionExecutorOf(c), handleHTTPRequest(c, std::move(msg)), asio::detached);
  co_return;
}

asio::awaitable<void> onHTTPStreamCancel(client& c, loopHandles, tunnel::Message msg) {
  co_await cancelHTTPStream(c, std::move(msg));
}

// Types are matched byte for byte: "PING" is not "ping".
constexpr std::array<std::pair<std::string_view, controlHandler>, 9> kControlHandlers{{
    {"ping", onPing},
    {"pong", onPong},
    {"error", onError},
    {"proxy", onProxy},
    {"udp_open", onUDPOpen},
    {"udp_close", onUDPClose},
    {"http_stream", onHTTPStream},
    {"http_request", onHTTPRequest},
    {"http_stream_cancel", onHTTPStreamCancel},
}};

controlHandler handlerFor(std::string_view type) {
  for (const auto& [name, handler] : kControlHandlers) {
    if (name == type) return handler;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<jsonWriter> controlWriter(client& c) { return std::atomic_load(&c.enc); }

tunnel::Message registerMessage(const client& c) {
  tunnel::Message m;
  m.Type = "register";
  m.Key = c.authToken;
  m.ClientID = c.clientID;
  m.Target = c.localAddr;
  m.Version = kEngineVersion;
  m.Protocol = c.protocol;
  m.Subdomain = c.subdomain;
  m.LocalURL = c.requestedLocalURL;
  m.Capabilities = c.protocol == "udp" ? clientCapabilities() : tunnel::Capabilities();
  return m;
}

async::Error applyRegistration(client& c, const tunnel::Message& reply) {
  if (reply.Type != "registered") return async::Error("registration failed: " + reply.Error);

  if (const auto key = trimSpace(reply.Key); !key.empty()) c.key = std::string(key);
  if (!reply.ClientID.empty()) c.clientID = reply.ClientID;
  c.remotePort = reply.RemotePort;
  if (const auto proto = trimSpace(reply.Protocol); !proto.empty()) c.protocol = asciiLower(proto);

  if (c.protocol == "http") {
    if (!reply.LocalURL.empty()) {
      auto origin = tunnel::ParseOrigin(reply.LocalURL);
      if (!origin) return async::Error::wrap("server supplied an invalid canonical local_url", origin.error());
      const std::string canonical = origin->String();
      if (!c.requestedLocalURL.empty() && c.requestedLocalURL != canonical) {
        return async::Error("server local_url does not match --url");
      }
      c.localURL = canonical;
      c.localAddr = tunnel::OriginAddress(*origin);
    }
    c.streamKey.clear();
    if (!tunnel::HasCapability(reply.Capabilities, tunnel::kCapHTTPStream)) {
      if (!c.requestedLocalURL.empty()) return async::Error("server upgrade required for explicit --url and streaming");
      logLine("[client] Legacy buffered HTTP mode: 10 MiB limit; SSE unavailable; upgrade server for streaming");
    } else {
      if (reply.StreamKey.size() < kMinStreamKey) return async::Error("server omitted the HTTP stream capability key");
      c.streamKey = reply.StreamKey;
    }
    c.subdomain = reply.Subdomain;
    if (c.subdomain.empty()) logLine("[client] Using root domain (no subdomain prefix)");
  }

  if (auto err = configureUDPRegistration(c, reply)) return err;

  if (!reply.BaseDomain.empty()) c.baseDomain = reply.BaseDomain;

  std::string host = c.serverAddr;
  if (auto hp = splitHostPort(c.serverAddr)) host = hp->host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  c.publicHost = host + ":" + std::to_string(c.remotePort);
  if (!reply.PublicHost.empty()) c.publicHost = reply.PublicHost;

  if (c.protocol == "http") {
    logLine("[client] HTTP Tunnel Active");
    const std::string domain = c.baseDomain.empty() ? "[no-domain-configured]" : c.baseDomain;
    if (!c.subdomain.empty()) {
      logLine("[client] Public URL: https://" + c.subdomain + "." + domain);
    } else {
      logLine("[client] Public URL: https://" + domain);
    }
    logLine("[client] Forwarding to: " + c.localAddr);
  } else {
    logLine("[client] đăng ký thành công, public port " + std::to_string(c.remotePort));
  }
  return {};
}

asio::awaitable<async::Error> connectControl(client& c, sessionTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto dialed = co_await dialControlTransport(c, ex);
  if (!dialed) co_return dialed.error();
  async::StreamConnPtr conn = std::move(dialed.value());
  setTCPOpts(*conn);

  c.closeOnce.rearm();
  c.done = std::make_shared<async::Signal>();
  c.trafficQuit = std::make_shared<async::Signal>();
  c.statusCh = std::make_shared<async::LatestQueue<trafficStats>>();
  c.pingCh = std::make_shared<async::LatestQueue<std::chrono::nanoseconds>>();
  std::atomic_store(&c.control, conn);
  std::atomic_store(&c.enc, newJSONWriter(conn));
  std::atomic_store(&c.dec, std::make_shared<jsonReader>(conn));

  stopUDPPing(c);
  c.bytesUp.store(0);
  c.bytesDown.store(0);
  c.pingSent.store(0);
  c.pingCh->send(std::chrono::nanoseconds(-1));

  if (auto err = co_await registerSession(c)) {
    co_await registrationCleanup(c);
    co_return err;
  }
  startSessionTasks(c, timing);
  co_return async::Error{};
}

asio::awaitable<async::Error> receiveLoop(client& c) {
  const auto dec = std::atomic_load(&c.dec);
  const loopHandles handles{controlWriter(c)};
  async::Error readErr;
  for (;;) {
    tunnel::Message msg;
    readErr = co_await dec->Decode(msg);
    if (readErr) break;
    if (auto handler = handlerFor(msg.Type)) {
      co_await handler(c, handles, std::move(msg));
    } else {
      logLine("[client] unsupported control message type " + quoteText(msg.Type));
    }
  }
  if (isEOF(readErr)) co_return tunnel::ErrEndOfStream();
  co_return readErr;
}

asio::awaitable<void> heartbeatLoop(client& c, std::chrono::nanoseconds period) {
  const auto enc = controlWriter(c);
  const auto done = c.done;
  if (!enc || !done) co_return;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    auto r = co_await (done->wait(kTok) || ticker.async_wait(kTok));
    if (r.index() != 1 || std::get<0>(std::get<1>(r))) co_return;
    // A ticker drops the ticks it could not deliver rather than bursting.
    next += period;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + period;

    const std::int64_t sentAt = unixNanosNow();
    tunnel::Message ping;
    ping.Type = "ping";
    // A ping that cannot be written only ends the heartbeat: a dead connection
    // is the receive loop's to notice.
    const async::Error sendErr = co_await enc->Encode(ping);
    if (sendErr) co_return;
    c.pingSent.store(sentAt);
  }
}

asio::awaitable<void> closeControl(client& c) {
  if (!c.closeOnce.claim()) co_return;
  // Signal first: the session tasks and stream watchers stop before their
  // connection goes, so none of them reports the close as a failure.
  if (c.done) c.done->close();
  if (c.trafficQuit) c.trafficQuit->close();
  if (auto conn = std::atomic_load(&c.control)) conn->close();
  co_await closeHTTPStreams(c);
  co_await closePublicUDP(c);
  co_await closeAllUDPSessions(c);
  stopUDPPing(c);
  closeUDPSocket(c, true);
  co_await c.controlWorkers.wait(kTok);
}

}  // namespace velmora
