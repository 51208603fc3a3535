#pragma once
// One direction of a splice: the hot loop of every forwarded connection.
#include "async/stream_conn.hpp"

#include <atomic>
#include <cstdint>

namespace async {

inline constexpr std::size_t kCopyBlockSize = 32 * 1024;
// Reads start this small and move to the full block once a read fills them.
// Most connections spend their life idle or trading small messages; they
// never need the full block, and thousands of them holding one each would
// make the block the largest thing a quiet connection keeps.
inline constexpr std::size_t kCopyFirstReadSize = 512;

// Reads from `src` and writes to `dst` until `src` ends or either side fails,
// in reads of up to `blockSize` bytes (kCopyFirstReadSize at first).
// Every block read is added to `counter` (when given) before it is written,
// so bytes count even if the write then fails. Returns the error that ended
// the copy (eof for a clean end). Both connections must live on the calling
// coroutine's executor.
boost::asio::awaitable<boost::system::error_code> copyStream(StreamConn& dst, StreamConn& src,
                                                             std::atomic<std::uint64_t>* counter,
                                                             std::size_t blockSize = kCopyBlockSize);

}  // namespace async
