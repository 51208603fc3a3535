#include "sealed_conn.hpp"

#include "sealed_errors.hpp"

#include "async/conn_errors.hpp"
#include "async/endpoint_text.hpp"
#include "async/tuple_token.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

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

asio::awaitable<IoResult> SealedConn::readSome(asio::mutable_buffer buf) {
  if (closed_) co_return IoResult{async::ConnErrc::closed, 0};
  if (buf.size() == 0) co_return IoResult{};
  auto* out = static_cast<unsigned char*>(buf.data());
  for (;;) {
    const std::size_t n = deliver(out, buf.size());
    if (n > 0) co_return IoResult{{}, n};
    if (readFailed_) co_return settle(IoResult{readFailed_, 0});
    boost::system::error_code ec;
    if (receive(ec)) continue;
    if (ec) {
      readFailed_ = ec;
      continue;
    }
    auto [waited] = co_await sock_.async_wait(tcp::socket::wait_read, async::kTok);
    if (waited) co_return settle(IoResult{waited, 0});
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

asio::awaitable<IoResult> SealedConn::writeAll(asio::const_buffer buf) {
  if (closed_) co_return IoResult{async::ConnErrc::closed, 0};
  if (writeFailed_) co_return settle(IoResult{writeFailed_, 0});
  if (buf.size() == 0) co_return IoResult{};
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
  auto [ec, sent] = co_await asio::async_write(sock_, asio::buffer(out_.get(), wire), async::kTok);
  if (outRoom_ > kKeepOutgoing) {
    out_.reset();
    outRoom_ = 0;
  }
  if (ec) {
    writeFailed_ = ec;
    co_return settle(IoResult{ec, 0});
  }
  co_return IoResult{{}, buf.size()};
}

IoResult SealedConn::settle(IoResult r) const {
  if (r.ec && closed_) return IoResult{async::ConnErrc::closed, r.bytes};
  return r;
}

void SealedConn::close() {
  asio::dispatch(ex_, [self = std::static_pointer_cast<SealedConn>(shared_from_this())] { self->closeHere(); });
}

void SealedConn::closeHere() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

}  // namespace relayfloor
