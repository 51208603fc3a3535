#include "udp/send_buffer.hpp"

#include <utility>

namespace velmora {
namespace {

constexpr std::size_t kKeptPerThread = 8;

std::vector<std::vector<std::uint8_t>>& kept() {
  thread_local std::vector<std::vector<std::uint8_t>> buffers = [] {
    std::vector<std::vector<std::uint8_t>> v;
    v.reserve(kKeptPerThread);
    return v;
  }();
  return buffers;
}

}  // namespace

sendBuffer::sendBuffer() {
  auto& pool = kept();
  if (pool.empty()) return;
  bytes_ = std::move(pool.back());
  pool.pop_back();
}

sendBuffer::~sendBuffer() {
  // Back to the thread the lease ends on: a task's sockets stay on one
  // loop, so that is the thread it came from.
  auto& pool = kept();
  if (pool.size() < kKeptPerThread) pool.push_back(std::move(bytes_));
}

}  // namespace velmora
