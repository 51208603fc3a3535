#include "sealed_conn.hpp"

#include "sealed_errors.hpp"

#include "async/conn_errors.hpp"
#include "async/endpoint_text.hpp"
#include "async/tuple_token.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace relayfloor {

namespace asio = boost::asio;
using asio::ip::tcp;
using async::IoResult;

namespace {

// As much as the tunnel's TLS connection asks the socket for in one read,
// behind at most one partial record kept from the read before.
constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kInboundSize = kReadAhead + kMaxRecordSize;
// Room for the records of the largest copy block either relay end writes;
// a larger write's buffer goes once it is sent.
constexpr std::size_t kKeepOutgoing = sealedSize(64 * 1024);

// Fixed on purpose: both ends are this program, and the floor leaves the
// handshake out of what it measures.
constexpr LinkKey kLinkKey = {0x4c, 0x69, 0x6e, 0x6b, 0x20, 0x66, 0x6c, 0x6f,
                              0x6f, 0x72, 0x20, 0x6b, 0x65, 0x79, 0x21, 0x0a};
constexpr std::uint32_t kClientToServer = 1;
constexpr std::uint32_t kServerToClient = 2;

}  // namespace

std::shared_ptr<SealedConn> SealedConn::create(tcp::socket sock, Side side) {
  return std::shared_ptr<SealedConn>(new SealedConn(std::move(sock), side));
}

SealedConn::SealedConn(tcp::socket sock, Side side)
    : sock_(std::move(sock)),
      ex_(sock_.get_executor()),
      sealer_(kLinkKey, side == Side::client ? kClientToServer : kServerToClient, RecordCipher::Mode::seal),
      opener_(kLinkKey, side == Side::client ? kServerToClient : kClientToServer, RecordCipher::Mode::open),
      in_(new unsigned char[kInboundSize]),
      rest_(new unsigned char[kMaxRecordPlaintext]) {
  boost::system::error_code ec;
  // Reads go to the socket first and wait only when it has nothing, as the
  // TLS connection's do.
  sock_.non_blocking(true, ec);
  remote_ = async::endpointText(sock_.remote_endpoint(ec));
  local_ = async::endpointText(sock_.local_endpoint(ec));
}

// Waits for the socket, then reads what it brought; the first read was
// tried already.
struct SealedConn::ReadOp {
  std::shared_ptr<SealedConn> conn;
  asio::mutable_buffer buf;
  bool waited = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    if (waited) {
      if (ec) return self.complete(conn->settle(IoResult{ec, 0}).ec, 0);
      if (const auto r = conn->tryRead(buf)) return self.complete(r->ec, r->bytes);
    }
    waited = true;
    conn->sock_.async_wait(tcp::socket::wait_read, std::move(self));
  }
};

void SealedConn::startRead(asio::mutable_buffer buf, async::IoHandler handler) {
  if (closed_) return completeSoon(std::move(handler), async::ConnErrc::closed);
  if (const auto r = tryRead(buf)) return completeSoon(std::move(handler), r->ec, r->bytes);
  asio::async_compose<async::IoHandler, void(boost::system::error_code, std::size_t)>(ReadOp{shared(), buf}, handler,
                                                                                       ex_);
}

std::optional<IoResult> SealedConn::tryRead(asio::mutable_buffer buf) {
  auto* out = static_cast<unsigned char*>(buf.data());
  for (;;) {
    const std::size_t n = deliver(out, buf.size());
    if (n > 0) return IoResult{{}, n};
    if (readFailed_) return settle(IoResult{readFailed_, 0});
    boost::system::error_code ec;
    if (receive(ec)) continue;
    if (!ec) return std::nullopt;
    readFailed_ = ec;
  }
}

std::size_t SealedConn::deliver(unsigned char* out, std::size_t room) {
  std::size_t total = takeRest(out, room);
  while (total < room && !readFailed_) {
    const std::size_t have = inEnd_ - inStart_;
    if (have < kRecordHeaderSize) break;
    const unsigned char* record = in_.get() + inStart_;
    const auto size = recordSize(record);
    if (!size) {
      readFailed_ = SealedErrc::badRecord;
      break;
    }
    if (have < *size) break;
    // Straight into the reader's buffer when the record fits, as a TLS
    // library with the reader's buffer at hand would.
    const std::size_t plain = *size - kRecordHeaderSize - kRecordTagSize;
    const bool fits = plain <= room - total;
    if (!opener_.open(record, *size, fits ? out + total : rest_.get())) {
      readFailed_ = SealedErrc::badRecord;
      break;
    }
    inStart_ += *size;
    if (fits) {
      total += plain;
    } else {
      restStart_ = 0;
      restEnd_ = plain;
      total += takeRest(out + total, room - total);
    }
  }
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
  return total;
}

std::size_t SealedConn::takeRest(unsigned char* out, std::size_t room) {
  const std::size_t n = std::min(room, restEnd_ - restStart_);
  std::memcpy(out, rest_.get() + restStart_, n);
  restStart_ += n;
  return n;
}

bool SealedConn::receive(boost::system::error_code& ec) {
  // Only a partial record is left here: it moves to the front so a whole
  // read ahead fits behind it.
  if (inStart_ > 0) {
    std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  const std::size_t n = sock_.read_some(asio::buffer(in_.get() + inEnd_, kReadAhead), ec);
  if (!ec) {
    inEnd_ += n;
    return true;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
  } else if (ec == asio::error::eof && inEnd_ > 0) {
    ec = SealedErrc::truncated;
  }
  return false;
}

// Sends the sealed records, then lets a large write's buffer go.
struct SealedConn::WriteOp {
  std::shared_ptr<SealedConn> conn;
  std::size_t plain;
  std::size_t wire;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
    SealedConn& c = *conn;
    if (!started) {
      started = true;
      return asio::async_write(c.sock_, asio::buffer(c.out_.get(), wire), std::move(self));
    }
    if (c.outRoom_ > kKeepOutgoing) {
      c.out_.reset();
      c.outRoom_ = 0;
    }
    if (ec) {
      c.writeFailed_ = ec;
      return self.complete(c.settle(IoResult{ec, 0}).ec, 0);
    }
    self.complete({}, plain);
  }
};

void SealedConn::startWrite(const async::WriteBuffers& pieces, async::IoHandler handler) {
  if (closed_) return completeSoon(std::move(handler), async::ConnErrc::closed);
  if (writeFailed_) return completeSoon(std::move(handler), settle(IoResult{writeFailed_, 0}).ec);
  asio::const_buffer buf = *pieces.begin();
  if (pieces.count() > 1) {
    thread_local std::vector<unsigned char> gathered;
    gathered.clear();
    for (const asio::const_buffer& b : pieces) {
      const auto* p = static_cast<const unsigned char*>(b.data());
      gathered.insert(gathered.end(), p, p + b.size());
    }
    buf = asio::buffer(gathered);
  }
  const std::size_t need = sealedSize(buf.size());
  if (need > outRoom_) {
    out_.reset(new unsigned char[need]);
    outRoom_ = need;
  }
  const auto* plain = static_cast<const unsigned char*>(buf.data());
  std::size_t wire = 0;
  for (std::size_t done = 0; done < buf.size();) {
    const std::size_t n = std::min(kMaxRecordPlaintext, buf.size() - done);
    wire += sealer_.seal(plain + done, n, out_.get() + wire);
    done += n;
  }
  asio::async_compose<async::IoHandler, void(boost::system::error_code, std::size_t)>(
      WriteOp{shared(), buf.size(), wire}, handler, ex_);
}

IoResult SealedConn::settle(IoResult r) const {
  if (r.ec && closed_) return IoResult{async::ConnErrc::closed, r.bytes};
  return r;
}

void SealedConn::close() {
  asio::dispatch(ex_, [self = shared()] { self->closeHere(); });
}

void SealedConn::closeHere() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace relayfloor
