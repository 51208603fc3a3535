#include "http/http_streams.hpp"
#include "async/tuple_token.hpp"

#include "async/splice.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "http/origin_dial.hpp"
#include "transport/data_transport.hpp"
#include "tunnel/constant_time.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <utility>

namespace velmora {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

using async::kTok;

constexpr std::array<controlHandlerRow, 2> kStreamRows{{
    {"http_stream", startHTTPStream},
    {"http_stream_cancel", cancelHTTPStream},
}};

// What a stream takes once, when it is admitted, for the whole of its life.
struct streamStart {
  std::string id;
  std::string streamKey;  // as the message carried it
  std::string clientID;
  std::string origin;
  std::shared_ptr<jsonWriter> enc;
};

asio::awaitable<void> sendStreamError(const streamStart& start, std::string text) {
  tunnel::Message m;
  m.Type = "http_stream_error";
  m.ID = start.id;
  m.StreamKey = start.streamKey;
  m.Error = std::move(text);
  // The server gives up on the stream by itself when this does not arrive.
  co_await start.enc->Encode(m);
}

// A failure of a stream that was cancelled or closed is the cancel's doing,
// not news for the server.
asio::awaitable<void> reportStreamError(const clientWebStream& st, const streamStart& start, async::Error err) {
  if (st.ctx.closed()) co_return;
  co_await sendStreamError(start, err.text());
}

// Runs a dial of the stream until it ends or the stream does.
asio::awaitable<dialResult> underStream(clientWebStream& st, asio::awaitable<dialResult> dial) {
  auto r = co_await (std::move(dial) || st.ctx.wait(kTok));
  if (r.index() == 1) co_return async::Error("context canceled");
  co_return std::move(std::get<0>(r));
}

asio::awaitable<async::Error> writeHello(async::StreamConnPtr data, const streamStart& start,
                                         std::chrono::nanoseconds limit) {
  tunnel::Message hello;
  hello.Type = "http_stream";
  hello.ID = start.id;
  hello.ClientID = start.clientID;
  hello.StreamKey = start.streamKey;
  tunnel::Encoder enc(data);
  data->setWriteDeadline(async::Clock::now() + limit);
  auto err = co_await enc.Encode(hello);
  data->setWriteDeadline(async::kNoDeadline);
  co_return err;
}

// Connects both sides and relays until both directions are done, one of
// them a task of `tasks`. Returns whether the stream counted as active, for
// the exit steps.
asio::awaitable<bool> connectAndRelay(client& c, async::TaskGroup& tasks, std::shared_ptr<clientWebStream> st,
                                      streamStart start) {
  const auto ex = co_await asio::this_coro::executor;
  auto origin = co_await underStream(*st, dialOrigin(ex, start.origin, c.cfg.originTLS, c.cfg.limits.dial));
  if (!origin) {
    co_await reportStreamError(*st, start, origin.error());
    co_return false;
  }
  if (!st->add(*origin)) co_return false;

  // Over the connector the stream key, not the auth token, is the bearer
  // credential: it proves this connection answers this stream.
  auto data = co_await underStream(*st, dialDataConn(c.cfg, ex, start.streamKey, start.clientID));
  if (!data) {
    co_await reportStreamError(*st, start, data.error());
    co_return false;
  }
  if (!st->add(*data)) co_return false;
  if (auto err = co_await writeHello(*data, start, c.cfg.limits.streamHello)) {
    co_await reportStreamError(*st, start, err);
    co_return false;
  }

  c.stats.activeSessions.fetch_add(1);
  c.stats.totalSessions.fetch_add(1);
  c.stats.activeHTTPStreams.fetch_add(1);
  // A side that ends its sending ends that direction only, passed on as a
  // half-close, so the answer to a request whose sender has finished still
  // comes back; both close once both directions are done or either fails.
  co_await async::splice(*data, *origin, tasks, {&c.stats.bytesDown, &c.stats.bytesUp});
  co_return true;
}

asio::awaitable<void> streamWorker(client& c, controlSessionPtr s, std::shared_ptr<clientWebStream> st,
                                   streamStart start) {
  const std::string id = start.id;
  const bool wasActive = co_await connectAndRelay(c, s->web.webWorkers, st, std::move(start));
  if (wasActive) {
    c.stats.activeSessions.fetch_sub(1);
    c.stats.activeHTTPStreams.fetch_sub(1);
  }
  {
    // The entry counts against the capacity until here, cancelled or not.
    std::lock_guard g(s->web.webMu);
    auto it = s->web.webStreams.find(id);
    if (it != s->web.webStreams.end() && it->second == st) s->web.webStreams.erase(it);
  }
  st->close();
}

// Ends the stream when its session shuts down; ends by itself when the
// stream does.
asio::awaitable<void> streamWatcher(controlSessionPtr s, std::shared_ptr<clientWebStream> st) {
  auto r = co_await (st->ctx.wait(kTok) || s->done.wait(kTok));
  if (r.index() == 1) st->close();
}

enum class admission { ignored, full, admitted };

admission admit(client& c, const controlSessionPtr& s, const std::shared_ptr<clientWebStream>& st,
                const streamStart& start) {
  httpStreams& web = s->web;
  std::lock_guard g(web.webMu);
  if (s->done.closed()) return admission::ignored;
  if (web.webStreams.contains(start.id)) return admission::ignored;
  if (web.webStreams.size() >= kMaxHTTPStreams) return admission::full;
  // A stream's sockets, tasks and copies all live on one connection loop.
  const auto ex = connectionExecutor(c);
  // `done` is checked under the lock the tear-down takes after closing it,
  // so the group is still open here and both spawns are counted before the
  // tear-down's wait begins.
  if (!web.webWorkers.spawn(ex, [s, st] { return streamWatcher(s, st); })) return admission::ignored;
  web.webStreams.emplace(start.id, st);
  web.webWorkers.spawn(ex, [&c, s, st, start] { return streamWorker(c, s, st, start); });
  return admission::admitted;
}

}  // namespace

bool clientWebStream::add(async::StreamConnPtr conn) {
  std::lock_guard g(mu);
  if (ctx.closed()) {
    conn->close();
    return false;
  }
  conns.push_back(std::move(conn));
  return true;
}

void clientWebStream::close() {
  ctx.close();
  std::vector<async::StreamConnPtr> taken;
  {
    std::lock_guard g(mu);
    taken.swap(conns);
  }
  for (const auto& conn : taken) conn->close();
}

controlHandlerRows httpStreams::handlers() { return kStreamRows; }

asio::awaitable<void> startHTTPStream(client& c, std::shared_ptr<controlSession> s, tunnel::Message msg) {
  const registration& reg = *s->reg;
  if (reg.protocol != "http" || reg.streamKey.empty() || msg.ID.empty() || msg.ClientID != reg.clientID) co_return;
  if (!tunnel::ConstantTimeEquals(msg.StreamKey, reg.streamKey)) co_return;

  auto st = std::make_shared<clientWebStream>();
  streamStart start{msg.ID, msg.StreamKey, reg.clientID,
                    reg.localURL.empty() ? "http://" + reg.localAddr : reg.localURL, s->enc};
  switch (admit(c, s, st, start)) {
    case admission::admitted:
      co_return;
    case admission::ignored:
      st->close();
      co_return;
    case admission::full:
      st->close();
      co_await sendStreamError(start, "connector capacity exceeded");
      co_return;
  }
}

asio::awaitable<void> cancelHTTPStream(client&, std::shared_ptr<controlSession> s, tunnel::Message msg) {
  const std::string& key = s->reg->streamKey;
  if (key.empty() || !tunnel::ConstantTimeEquals(msg.StreamKey, key)) co_return;
  std::shared_ptr<clientWebStream> st;
  {
    std::lock_guard g(s->web.webMu);
    if (auto it = s->web.webStreams.find(msg.ID); it != s->web.webStreams.end()) st = it->second;
  }
  // Its worker then ends and removes the entry itself.
  if (st) st->close();
}

asio::awaitable<void> httpStreams::shutdown() {
  std::map<std::string, std::shared_ptr<clientWebStream>> streams;
  {
    std::lock_guard g(webMu);
    streams.swap(webStreams);
  }
  for (const auto& [id, st] : streams) st->close();
  webWorkers.stop();
  co_await webWorkers.join(kTok);
}

}  // namespace velmora
