#pragma once
// Plain blocking UDP sockets on loopback for the UDP benchmarks, moved in
// batches (recvmmsg/sendmmsg) so that the load generator and the service
// cost as few system calls as possible next to the relay under test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

// A socket connected to 127.0.0.1:`port` with big buffers and a receive
// time-out; -1 on failure, with the reason in `why`.
int connectUDP(std::uint16_t port, std::chrono::milliseconds receiveTimeout, std::string& why);

// Up to `count` datagrams of equal size from `bufs` (count × size bytes) on
// a connected socket; the number sent.
int sendBatch(int fd, const std::uint8_t* bufs, std::size_t size, int count);

// Up to `count` datagrams into `bufs` (count × `cap` bytes); their lengths in
// `lens`. 0 when the receive time-out passed with nothing, -1 on errors.
int receiveBatch(int fd, std::uint8_t* bufs, std::size_t cap, int count, std::vector<unsigned>& lens);

}  // namespace loadgen
