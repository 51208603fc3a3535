#include "async/tls_conn.hpp"

#include "async/conn_errors.hpp"
#include "async/socket_conn.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>

namespace async {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Enough for four full records per read system call while data streams in;
// an idle connection holds none of it.
constexpr std::size_t kReadAhead = 64 * 1024;

// A record carries at most 16 KiB of data; header, nonce, tag and OpenSSL's
// minimal padding add less than this to it. A record that takes more only
// makes the buffer grow.
constexpr std::size_t kMaxRecordPlaintext = 16 * 1024;
constexpr std::size_t kMaxRecordOverhead = 320;

long bioControl(BIO*, int cmd, long, void*) {
  // Records are collected and sent by the connection, so a flush has
  // nothing to do; nothing else is asked of a socket-like BIO here.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

}  // namespace

std::shared_ptr<TlsConn> TlsConn::create(tcp::socket sock, SSL* ssl) {
  auto c = std::shared_ptr<TlsConn>(new TlsConn(std::move(sock), ssl));
  c->readDl_.setOwner(c);
  c->writeDl_.setOwner(c);
  return c;
}

TlsConn::TlsConn(tcp::socket sock, SSL* ssl)
    : sock_(std::move(sock)), ex_(sock_.get_executor()), ssl_(ssl), readDl_(ex_), writeDl_(ex_) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream socket");
    BIO_meth_set_read(m, &TlsConn::bioRead);
    BIO_meth_set_write(m, &TlsConn::bioWrite);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  boost::system::error_code ec;
  // OpenSSL reads the socket itself and must never block an event loop.
  sock_.non_blocking(true, ec);
  remote_ = endpointText(sock_.remote_endpoint(ec));
  local_ = endpointText(sock_.local_endpoint(ec));

  BIO* bio = BIO_new(method);
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

int TlsConn::bioRead(BIO* bio, char* out, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  boost::system::error_code ec;
  const std::size_t n = self->sock_.read_some(asio::buffer(out, static_cast<std::size_t>(len)), ec);
  if (!ec) {
    self->drained_ = n < static_cast<std::size_t>(len);
    return static_cast<int>(n);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    self->drained_ = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  self->socketError_ = ec;
  return ec == asio::error::eof ? 0 : -1;
}

int TlsConn::bioWrite(BIO* bio, const char* in, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  self->out_.insert(self->out_.end(), in, in + len);
  return len;
}

// Sends out_ until it stays empty: a read may add records (a key update's
// answer) while a batch is leaving.
struct TlsConn::FlushOp {
  std::shared_ptr<TlsConn> conn;
  std::size_t bytes;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    TlsConn& c = *conn;
    c.sending_.clear();
    if (ec) {
      // Part of a record may have left: the peer cannot read past it.
      c.writeFailed_ = ec;
      c.releaseOutgoing();
      return self.complete(c.settle(IoResult{ec, 0}).ec, 0);
    }
    if (c.out_.empty()) {
      c.trimOutgoing();
      if (started) return self.complete({}, bytes);
      started = true;
      return asio::post(c.ex_, std::move(self));
    }
    started = true;
    c.sending_.swap(c.out_);
    c.writeDl_.start([&c](auto done) { asio::async_write(c.sock_, asio::buffer(c.sending_), std::move(done)); },
                     std::move(self));
  }
};

template <class Token>
auto TlsConn::asyncFlush(std::size_t bytes, Token&& token) {
  return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(FlushOp{shared(), bytes}, token,
                                                                                  ex_);
}

template <class Token>
auto TlsConn::asyncWaitReadable(Token&& token) {
  return readDl_.async_run([this](auto done) { sock_.async_wait(tcp::socket::wait_read, std::move(done)); },
                           std::forward<Token>(token));
}

// Waits for the socket, then reads; the first read was tried already.
struct TlsConn::ReadOp {
  std::shared_ptr<TlsConn> conn;
  asio::mutable_buffer buf;
  bool waited = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    if (waited) {
      if (ec) {
        const IoResult r = conn->settle(IoResult{ec, 0});
        return self.complete(r.ec, 0);
      }
      if (const auto r = conn->tryRead(buf)) return self.complete(r->ec, r->bytes);
    }
    waited = true;
    conn->asyncWaitReadable(std::move(self));
  }
};

asio::awaitable<boost::system::error_code> TlsConn::handshake(Role role) {
  if (role == Role::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    ERR_clear_error();
    socketError_ = {};
    const int r = SSL_do_handshake(ssl_);
    const int sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Taken before the flush, which may run other OpenSSL calls' clean-up.
    const boost::system::error_code failed =
        sslError == SSL_ERROR_NONE || sslError == SSL_ERROR_WANT_READ ? boost::system::error_code() : failure(sslError);
    // Whatever the step produced goes out, an alert on failure included.
    const auto [sent, sentBytes] = co_await asyncFlush(0, kTok);
    if (failed) co_return failed;
    if (sent) co_return sent;
    if (sslError == SSL_ERROR_NONE) co_return boost::system::error_code();
    const auto [waited, waitedBytes] = co_await asyncWaitReadable(kTok);
    if (waited) co_return waited;
  }
}

void TlsConn::startRead(asio::mutable_buffer buf, IoHandler handler) {
  if (closed_) return completeSoon(std::move(handler), ConnErrc::closed);
  if (endedBy_) return completeSoon(std::move(handler), settle(IoResult{endedBy_, 0}).ec);
  // Request and reply traffic finds the socket empty at almost every read:
  // waiting first spares the receive that would only say so. The wait
  // re-arms the socket with the reactor, which reports data that came
  // while no read was pending.
  if (!drained_ || SSL_has_pending(ssl_)) {
    if (const auto r = tryRead(buf)) return completeSoon(std::move(handler), r->ec, r->bytes);
  }
  asio::async_compose<IoHandler, void(boost::system::error_code, std::size_t)>(ReadOp{shared(), buf}, handler, ex_);
}

std::optional<IoResult> TlsConn::readReady(asio::mutable_buffer buf) {
  // Only records already received: a read of the socket that finds it
  // empty would cost a system call the wait in startRead spares.
  if (closed_ || endedBy_ || !SSL_has_pending(ssl_)) return std::nullopt;
  return tryRead(buf);
}

std::optional<IoResult> TlsConn::tryRead(asio::mutable_buffer buf) {
  ERR_clear_error();
  socketError_ = {};
  std::size_t n = 0;
  const int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
  if (r == 1) return IoResult{{}, n + readBuffered(static_cast<char*>(buf.data()) + n, buf.size() - n)};
  const int sslError = SSL_get_error(ssl_, r);
  if (sslError != SSL_ERROR_WANT_READ) return settle(IoResult{failure(sslError), 0});
  return std::nullopt;
}

std::size_t TlsConn::readBuffered(char* out, std::size_t room) {
  // One record holds at most 16 KiB; the caller's buffer is usually larger,
  // and filling it from records already received halves the writes on the
  // other side of a splice.
  std::size_t total = 0;
  while (total < room && SSL_has_pending(ssl_)) {
    ERR_clear_error();
    socketError_ = {};
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, out + total, room - total, &n);
    if (r != 1) {
      // What ended the stream is reported by the next read, after the bytes
      // that came before it.
      const int sslError = SSL_get_error(ssl_, r);
      if (sslError != SSL_ERROR_WANT_READ) endedBy_ = failure(sslError);
      break;
    }
    total += n;
  }
  return total;
}

void TlsConn::startWrite(const WriteBuffers& out, IoHandler handler) {
  if (closed_) return completeSoon(std::move(handler), ConnErrc::closed);
  if (writeFailed_) return completeSoon(std::move(handler), settle(IoResult{writeFailed_, 0}).ec);
  // Nothing is sealed yet, so the stream is still whole and stays usable.
  if (writeDl_.passed()) return completeSoon(std::move(handler), asio::error::timed_out);
  // Pieces sealed one by one would each become a record of their own.
  // OpenSSL copies what it seals, so one buffer per thread serves as the
  // place to gather them.
  asio::const_buffer buf = *out.begin();
  if (out.count() > 1) {
    thread_local std::vector<char> gathered;
    gathered.clear();
    for (const asio::const_buffer& b : out) {
      const auto* p = static_cast<const char*>(b.data());
      gathered.insert(gathered.end(), p, p + b.size());
    }
    buf = asio::buffer(gathered);
  }
  ERR_clear_error();
  // Room for the records at once: growing by doubling would hold up to
  // twice a large message while it is sent.
  out_.reserve(out_.size() + buf.size() + (buf.size() / kMaxRecordPlaintext + 1) * kMaxRecordOverhead);
  std::size_t n = 0;
  // The BIO takes every record at once, so the whole buffer is sealed here
  // and leaves in one send.
  const int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &n);
  if (r != 1) {
    writeFailed_ = failure(SSL_get_error(ssl_, r));
    releaseOutgoing();
    return completeSoon(std::move(handler), settle(IoResult{writeFailed_, 0}).ec);
  }
  asyncFlush(buf.size(), std::move(handler));
}

void TlsConn::trimOutgoing() {
  // Both are empty here. The one just sent from has the room the next
  // write most likely needs; the other is let go.
  if (sending_.capacity() > out_.capacity()) out_.swap(sending_);
  std::vector<char>().swap(sending_);
  if (out_.capacity() > kKeepOutgoing) std::vector<char>().swap(out_);
}

void TlsConn::releaseOutgoing() {
  std::vector<char>().swap(out_);
  std::vector<char>().swap(sending_);
}

boost::system::error_code TlsConn::failure(int sslError) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long queued = ERR_get_error();
  if (socketError_) return socketError_;
  if (queued == 0) return asio::error::eof;  // the peer hung up without a word
  if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
  return boost::system::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
}

IoResult TlsConn::settle(IoResult r) const {
  if (!r.ec) return r;
  if (closed_) return IoResult{ConnErrc::closed, r.bytes};
  // A peer that drops a TLS connection without close_notify has still ended it.
  if (r.ec == asio::ssl::error::stream_truncated) r.ec = asio::error::eof;
  return r;
}

void TlsConn::close() {
  asio::dispatch(ex_, [self = shared()] { self->closeHere(); });
}

void TlsConn::setReadDeadline(Clock::time_point t) {
  asio::dispatch(ex_, [self = std::static_pointer_cast<TlsConn>(shared_from_this()), t] { self->readDl_.set(t); });
}

void TlsConn::setWriteDeadline(Clock::time_point t) {
  asio::dispatch(ex_, [self = std::static_pointer_cast<TlsConn>(shared_from_this()), t] { self->writeDl_.set(t); });
}

bool TlsConn::sealEnd() {
  // Not inside a write (its records are still leaving), not after a failed
  // one (the peer cannot read past it), not before the handshake, once.
  if (writeFailed_ || !out_.empty() || !sending_.empty()) return false;
  if (!SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0) return false;
  ERR_clear_error();
  if (SSL_shutdown(ssl_) < 0) {
    releaseOutgoing();
    return false;
  }
  return true;
}

asio::awaitable<boost::system::error_code> TlsConn::closeWrite() {
  if (closed_) co_return ConnErrc::closed;
  if (writeFailed_) co_return writeFailed_;
  if (!sealEnd()) co_return boost::system::error_code();
  const auto [sent, n] = co_await asyncFlush(0, kTok);
  if (sent) co_return sent;
  // A peer that reads the socket rather than the records sees the end too.
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  writeFailed_ = asio::error::shut_down;
  co_return boost::system::error_code();
}

void TlsConn::closeHere() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  if (sealEnd()) {
    // What fits now; the socket never blocks.
    sock_.write_some(asio::buffer(out_), ec);
    releaseOutgoing();
  }
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace async
