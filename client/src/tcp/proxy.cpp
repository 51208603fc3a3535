#include "tcp/proxy.hpp"

#include "async/copy_stream.hpp"
#include "async/socket_conn.hpp"
#include "control/control_session.hpp"
#include "control/json_writer.hpp"
#include "core/log.hpp"
#include "http/origin_dial.hpp"
#include "platform/tcp_options.hpp"
#include "transport/tcp_dial.hpp"
#include "core/text.hpp"
#include "transport/tls_dial.hpp"
#include "tunnel/message_codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace velmora {

namespace asio = boost::asio;

namespace {

// The upstream direction owns the active count: the pair stops carrying data
// when local-to-server copying ends, whichever side ended it.
asio::awaitable<void> upstream(client& c, async::StreamConnPtr data, async::StreamConnPtr local) {
  co_await proxyCopyCount(data, local, &c.bytesUp);
  c.activeSessions.fetch_sub(1);
}

}  // namespace

boost::asio::any_io_executor connectionExecutorOf(const client& c) {
  if (c.connectionExecutor) return c.connectionExecutor();
  return asio::make_strand(c.executor);
}

proxyTarget proxyTargetOf(const client& c) {
  return proxyTarget{c.protocol, c.localAddr, c.localURL, c.originTLS, c.key, c.clientID};
}

asio::awaitable<dialResult> dialLocal(proxyTarget target) {
  auto ex = co_await asio::this_coro::executor;
  if (target.protocol == "http") {
    std::string origin = target.localURL.empty() ? "http://" + target.localAddr : target.localURL;
    co_return co_await dialOrigin(ex, std::move(origin), std::move(target.originTLS));
  }
  auto sock = co_await dialTCP(target.localAddr, async::Clock::now() + kLocalDialTimeout);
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

asio::awaitable<void> handleProxy(client& c, proxyTarget target, std::string id) {
  if (target.protocol == "udp") {
    logLine("[client] bỏ qua proxy TCP vì tunnel đang ở chế độ UDP");
    co_return;
  }
  if (trimSpace(id).empty()) co_return;
  auto ex = co_await asio::this_coro::executor;

  auto local = co_await dialLocal(target);
  if (!local) {
    logLine("[client] không kết nối được backend " + target.localAddr + ": " + local.error().text());
    co_await reportProxyError(c, std::move(id), local.error());
    co_return;
  }
  async::StreamConnPtr localConn = std::move(*local);
  setTCPOpts(*localConn);
  c.activeSessions.fetch_add(1);
  c.totalSessions.fetch_add(1);

  auto data = co_await dialProxyConn(c, ex);
  if (!data) {
    logLine("[client] không connect server cho proxy: " + data.error().text());
    localConn->close();
    c.activeSessions.fetch_sub(1);
    co_await reportProxyError(c, std::move(id), data.error());
    co_return;
  }
  async::StreamConnPtr dataConn = std::move(*data);

  // The identifier goes back exactly as it came, blanks included: it is the
  // server's key for the public connection waiting on this one.
  tunnel::Message hello;
  hello.Type = "proxy";
  hello.Key = target.key;
  hello.ClientID = target.clientID;
  hello.ID = std::move(id);
  tunnel::Encoder enc(dataConn);
  if (auto err = co_await enc.Encode(hello)) {
    logLine("[client] gửi proxy handshake lỗi: " + err.text());
    localConn->close();
    dataConn->close();
    c.activeSessions.fetch_sub(1);
    co_return;
  }

  // No answer is awaited on the data connection: whatever the server sends
  // from now on is data for the local side.
  asio::co_spawn(ex, upstream(c, dataConn, localConn), asio::detached);
  asio::co_spawn(ex, proxyCopyCount(localConn, dataConn, &c.bytesDown), asio::detached);
}

}  // namespace velmora
