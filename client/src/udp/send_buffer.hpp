#pragma once
// A buffer to build one outgoing datagram in, lent for one send and then
// kept by the thread for the next: a channel sends without allocating in
// steady state. A lease may be held across a wait (a send that must wait
// for room), so a thread keeps as many as its tasks hold at once, up to a
// few; a further one is freed when it comes back.
//
// Thread safety: a lease belongs to the task that took it; each thread has
// its own buffers.
#include <cstdint>
#include <vector>

namespace velmora {

class sendBuffer {
 public:
  sendBuffer();
  ~sendBuffer();
  sendBuffer(const sendBuffer&) = delete;
  sendBuffer& operator=(const sendBuffer&) = delete;

  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace velmora
