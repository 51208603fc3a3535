/*
 * One blocking loop takes in a batch of datagrams together with their senders' addresses and sends
 * the same buffers back through the same headers. It ends only on a receive error it does not
 * tolerate.
 */
#include "udp_serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace loadgen {

namespace {

constexpr int kEchoBatch = 64;
// Larger than any UDP payload over IPv4, so no datagram is cut short.
constexpr std::size_t kEchoCap = 65536;
constexpr int kEchoBuffer = 4 * 1024 * 1024;

}  // namespace

int udpServe(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::fprintf(stderr, "udpserve: %s\n", std::strerror(errno));
    return 1;
  }
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kEchoBuffer, sizeof kEchoBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kEchoBuffer, sizeof kEchoBuffer);
  socklen_t len = sizeof at;
  // Fills in the port the kernel chose when 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  std::printf("%u\n", ntohs(at.sin_port));
  std::fflush(stdout);

  std::vector<std::uint8_t> bufs(kEchoBatch * kEchoCap);
  mmsghdr msgs[kEchoBatch];
  iovec iov[kEchoBatch];
  sockaddr_in from[kEchoBatch];
  for (;;) {
    // Rebuilt every round: receiving overwrites the address lengths, and echoing shrinks the
    // buffer lengths. Without this, a 1000-byte datagram arriving in a slot that last held 64
    // bytes would be truncated.
    std::memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < kEchoBatch; ++i) {
      iov[i] = {bufs.data() + i * kEchoCap, kEchoCap};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Blocks for the first datagram only, then takes whatever else is already waiting.
    const int n = recvmmsg(fd, msgs, kEchoBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (n < 0 && errno != EINTR && errno != ECONNREFUSED) return 1;
      continue;
    }
    // The same headers go back out: each datagram to where it came from.
    for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
    // A call may send only part of the batch: after 40 of 64, the next one starts at header 40
    // with 24 left.
    for (int done = 0; done < n;) {
      const int sent = sendmmsg(fd, msgs + done, n - done, 0);
      if (sent <= 0) {
        if (sent < 0 && errno == EINTR) continue;
        break;  // an unreachable sender loses its echo, as over a network
      }
      done += sent;
    }
  }
}

}  // namespace loadgen
