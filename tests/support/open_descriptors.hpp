#pragma once
// Descriptors this process holds. A loopback test runs the client, its
// peers and the local services in one process, so a socket any of them
// forgot to close shows up in the count. An event loop's own descriptors
// (its epoll set, wake-up eventfd and timerfd, all "anon_inode:") are left
// out: a loop makes them once, the first time it is handed a socket, so
// they follow which loop a connection landed on, not what was leaked.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace testsupport {

// Each open descriptor and what it refers to ("socket:[1234]", a path...).
using DescriptorSet = std::map<int, std::string>;

inline DescriptorSet openDescriptors() {
  DescriptorSet out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    const std::string what = ec ? std::string("?") : target.string();
    if (what.rfind("anon_inode:", 0) == 0) continue;
    out.emplace(std::stoi(e.path().filename().string()), what);
  }
  return out;
}

// The descriptors once they stop changing: just after a registration a
// dial's losing connection attempt or a closing socket may still be open for
// a moment on a loaded machine, and a count taken then is one too high.
inline DescriptorSet settledDescriptors(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  DescriptorSet last = openDescriptors();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    DescriptorSet now = openDescriptors();
    if (now == last) return now;
    last = std::move(now);
  }
  return last;
}

// Waits for the count to settle back to what `before` held: sockets are
// closed on the loops that own them, a moment after whatever ended them.
// Safe to call on any thread, a test script's own included, as it never
// waits on a loop. A failure names the descriptors that are new.
inline ::testing::AssertionResult descriptorsBackTo(const DescriptorSet& before,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  DescriptorSet now = openDescriptors();
  while (now.size() != before.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    now = openDescriptors();
  }
  if (now.size() == before.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << now.size() << " descriptors open, " << before.size()
                                               << " before; new:";
  for (const auto& [fd, target] : now) {
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) failure << ' ' << fd << "=" << target;
  }
  return failure;
}

}  // namespace testsupport
