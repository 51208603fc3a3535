// The cipher's nonce pool across fork(): a POSIX matter, so this file is
// left out of the Windows build.
#include "tunnel/udp_cipher.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using ForkTestNonce = std::array<std::uint8_t, 12>;

Bytes forkTestKey() { return Bytes(32, 0x5A); }

Bytes forkTestDatagram() { return Bytes{0x42}; }

ForkTestNonce forkTestNonce(const Bytes& sealed) {
  ForkTestNonce n;
  std::memcpy(n.data(), sealed.data(), n.size());
  return n;
}

// A forked child must not seal with the nonces its parent already drew:
// both would send them under the same key.
TEST(UDPCipher, ForkedChildDrawsItsOwnNonces) {
  const Bytes key = forkTestKey();
  ASSERT_TRUE(tunnel::EncryptUDP(key, forkTestDatagram()));  // the parent's pool is now filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto s = tunnel::EncryptUDP(key, forkTestDatagram());
    const ForkTestNonce n = s ? forkTestNonce(*s) : ForkTestNonce{};
    const bool ok = s && write(fds[1], n.data(), n.size()) == static_cast<ssize_t>(n.size());
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  ForkTestNonce child{};
  const ssize_t got = read(fds[0], child.data(), child.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 12);
  auto parent = tunnel::EncryptUDP(key, forkTestDatagram());
  ASSERT_TRUE(parent);
  EXPECT_NE(forkTestNonce(*parent), child);
}

}  // namespace
