/*
 * Opens a connected loopback socket and moves batches of datagrams through it, each batch laid out
 * as equal slots in one flat buffer that the caller owns. Passing conditions such as a time-out or
 * a refused port come back as 0, so a caller's loop can carry on.
 */
#include "udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace loadgen {

namespace {

constexpr int kBuffer = 4 * 1024 * 1024;
constexpr int kMaxBatch = 64;

}  // namespace

int connectUDP(std::uint16_t port, std::chrono::milliseconds receiveTimeout, std::string& why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A zero time-out
  // would make receives wait without limit.
  tv.tv_sec = receiveTimeout.count() / 1000;
  tv.tv_usec = (receiveTimeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For UDP this sends nothing; it fixes the peer, so the batches need no addresses and datagrams
  // from other senders are not delivered.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    why = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int sendBatch(int fd, const std::uint8_t* bufs, std::size_t size, int count) {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  // The header arrays hold 64 entries; a larger request is cut, so callers should go by the
  // returned count.
  if (count > kMaxBatch) count = kMaxBatch;
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    // iovec has no const form; sending only reads the bytes.
    iov[i].iov_base = const_cast<std::uint8_t*>(bufs + i * size);
    iov[i].iov_len = size;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int n = sendmmsg(fd, msgs, count, 0);
    if (n >= 0) return n;
    // A refused send (nothing listening yet, an ICMP answer) loses the
    // batch, as the network would; only an interrupted call is retried.
    if (errno != EINTR) return 0;
  }
}

int receiveBatch(int fd, std::uint8_t* bufs, std::size_t cap, int count, std::vector<unsigned>& lens) {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  if (count > kMaxBatch) count = kMaxBatch;
  std::memset(msgs, 0, sizeof(mmsghdr) * count);
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = bufs + i * cap;
    iov[i].iov_len = cap;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = recvmmsg(fd, msgs, count, MSG_WAITFORONE, nullptr);
  if (n < 0) {
    // An interrupted wait looks the same as a time-out, which lets the caller check its own stop
    // condition.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // An ICMP answer to an earlier send is reported once; the socket goes on.
    if (errno == ECONNREFUSED) return 0;
    return -1;
  }
  // Touched only on success: after 0 or -1 the lengths of an earlier batch may still be there, so
  // only the first n returned entries count.
  lens.resize(n);
  for (int i = 0; i < n; ++i) lens[i] = msgs[i].msg_len;
  return n;
}

}  // namespace loadgen
