#pragma once
// One direction of a splice: the hot loop of every forwarded connection.
#include "async/stream_conn.hpp"

#include <atomic>
#include <cstdint>

namespace async {

inline constexpr std::size_t kCopyBlockSize = 32 * 1024;

// Reads from `src` and writes to `dst` until `src` ends or either side fails.
// Every block read is added to `counter` (when given) before it is written,
// so bytes count even if the write then fails. Returns the error that ended
// the copy (eof for a clean end). Both connections must live on the calling
// coroutine's executor.
boost::asio::awaitable<boost::system::error_code> copyStream(StreamConn& dst, StreamConn& src,
                                                             std::atomic<std::uint64_t>* counter,
                                                             std::size_t blockSize = kCopyBlockSize);

}  // namespace async
