#include "http/http_streams.hpp"
#include "async/tuple_token.hpp"

#include "async/splice.hpp"
#include "control/control_session.hpp"
#include "core/client.hpp"
#include "control/json_writer.hpp"
#include "http/origin_dial.hpp"
#include "inspect/capture_recorders.hpp"
#include "transport/server_dial.hpp"
#include "tunnel/constant_time.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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

using streamStart = httpStreamStart;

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
asio::awaitable<void> reportStreamError(const clientWebStream& st, const streamStart& start, async::Error err,
                                        streamCapture& cap) {
  if (st.ctx.closed()) {
    cap.finish(true);
    co_return;
  }
  cap.failed(err.text());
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
  streamCapture cap(c.inspector, start.id);
  auto origin = co_await underStream(*st, dialOrigin(start.origin, c.cfg.originTLS, c.cfg.limits.dial));
  if (!origin) {
    co_await reportStreamError(*st, start, origin.error(), cap);
    co_return false;
  }
  cap.connected();
  async::StreamConnPtr originConn = cap.tap(std::move(*origin));
  if (!st->add(originConn)) co_return false;

  // Over the connector the stream key, not the auth token, is the bearer
  // credential: it proves this connection answers this stream.
  auto dial = dialServer(c.cfg, serverCredentials{start.streamKey, start.clientID});
  auto data = co_await underStream(*st, std::move(dial));
  if (!data) {
    co_await reportStreamError(*st, start, data.error(), cap);
    co_return false;
  }
  if (!st->add(*data)) co_return false;
  if (auto err = co_await writeHello(*data, start, c.cfg.limits.streamHello)) {
    co_await reportStreamError(*st, start, err, cap);
    co_return false;
  }

  c.stats.activeSessions.fetch_add(1);
  c.stats.totalSessions.fetch_add(1);
  c.stats.activeHTTPStreams.fetch_add(1);
  // A side that ends its sending ends that direction only, passed on as a
  // half-close, so the answer to a request whose sender has finished still
  // comes back; both close once both directions are done or either fails.
  co_await async::splice(*data, std::move(originConn), tasks, {&c.stats.bytesDown, &c.stats.bytesUp});
  cap.finish(st->ctx.closed());
  co_return true;
}

// Ends the stream when its session shuts down; ends by itself when the
// stream does.
asio::awaitable<void> streamWatcher(controlSessionPtr s, std::shared_ptr<clientWebStream> st) {
  auto r = co_await (st->ctx.wait(kTok) || s->done.wait(kTok));
  if (r.index() == 1) st->close();
}

}  // namespace

bool clientWebStream::add(async::StreamConnPtr conn) {
  if (ctx.closed()) {
    conn->close();
    return false;
  }
  conns.push_back(std::move(conn));
  return true;
}

void clientWebStream::close() {
  ctx.close();
  // A dial that completes after this finds `ctx` closed and closes its own
  // connection, since both run on the stream's loop.
  asio::dispatch(ex, [self = shared_from_this()] {
    for (const auto& conn : std::exchange(self->conns, {})) conn->close();
  });
}

httpStreams::httpStreams(client& c, controlSession& owner, asio::any_io_executor ex)
    : c_(c), owner_(owner), ex_(std::move(ex)) {}

asio::awaitable<void> httpStreams::worker(std::shared_ptr<clientWebStream> st, streamStart start,
                                          controlSessionPtr keep) {
  std::string id = start.id;
  const bool wasActive = co_await connectAndRelay(c_, workers_, st, std::move(start));
  if (wasActive) {
    c_.stats.activeSessions.fetch_sub(1);
    c_.stats.activeHTTPStreams.fetch_sub(1);
  }
  st->close();
  // The entry counts against the capacity until the table has dropped it.
  asio::post(ex_, [this, keep = std::move(keep), st = std::move(st), id = std::move(id)] { forget(id, st); });
}

void httpStreams::forget(const std::string& id, const std::shared_ptr<clientWebStream>& st) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second != st) return;
  streams_.erase(it);
  size_.store(streams_.size(), std::memory_order_relaxed);
}

httpStreams::admission httpStreams::admit(const std::shared_ptr<clientWebStream>& st, const streamStart& start) {
  if (owner_.done.closed()) return admission::ignored;
  if (streams_.contains(start.id)) return admission::ignored;
  if (streams_.size() >= kMaxHTTPStreams) return admission::full;
  // `done` is checked on the table's executor, where the tear-down closes
  // the group only after closing `done`: both spawns are counted before
  // its wait begins.
  auto keep = owner_.shared_from_this();
  if (!workers_.spawn(st->ex, [keep, st] { return streamWatcher(keep, st); })) return admission::ignored;
  streams_.emplace(start.id, st);
  size_.store(streams_.size(), std::memory_order_relaxed);
  workers_.spawn(st->ex, [this, keep, st, start] { return worker(st, start, keep); });
  return admission::admitted;
}

asio::awaitable<void> httpStreams::start(const tunnel::Message& msg) {
  const registration& reg = *owner_.reg;
  if (reg.streamKey.empty() || msg.ID.empty() || msg.ClientID != reg.clientID) co_return;
  if (!tunnel::ConstantTimeEquals(msg.StreamKey, reg.streamKey)) co_return;

  // A stream's sockets, tasks and copies all live on one connection loop.
  auto st = std::make_shared<clientWebStream>(connectionExecutor(c_));
  streamStart start{msg.ID, msg.StreamKey, reg.clientID,
                    reg.localURL.empty() ? "http://" + reg.localAddr : reg.localURL, owner_.enc};
  switch (admit(st, start)) {
    case admission::admitted:
      co_return;
    case admission::ignored:
      st->close();
      co_return;
    case admission::full:
      st->close();
      streamCapture::refused(c_.inspector, start.id, "connector capacity exceeded");
      co_await sendStreamError(start, "connector capacity exceeded");
      co_return;
  }
}

void httpStreams::cancel(const tunnel::Message& msg) {
  const std::string& key = owner_.reg->streamKey;
  if (key.empty() || !tunnel::ConstantTimeEquals(msg.StreamKey, key)) return;
  // Its worker then ends and removes the entry itself.
  if (auto it = streams_.find(msg.ID); it != streams_.end()) it->second->close();
}

asio::awaitable<void> httpStreams::shutdown() {
  for (const auto& [id, st] : std::exchange(streams_, {})) st->close();
  size_.store(0, std::memory_order_relaxed);
  workers_.stop();
  co_await workers_.join(kTok);
}

}  // namespace velmora
