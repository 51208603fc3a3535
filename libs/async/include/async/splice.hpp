#pragma once
// Two connections joined both ways. Each direction copies until its source
// ends; a clean end is passed on as the end of the other connection's
// sending side (TCP shutdown, or TLS close_notify and shutdown), so a peer
// that has finished sending still gets its answer. Both connections close
// once both directions are done, or at once when either direction fails: a
// read or write error, a reset. Nothing is closed while the other direction
// may still have bytes to read, so a close never resets away what is queued.
//
// A pair may stay open for days, mostly idle, and a server holds thousands:
// what it keeps is the pair's cost. The b-to-a direction runs in the calling
// coroutine and the a-to-b direction as a task of the given group, rather
// than both as branches of a parallel group, whose frames would stay for
// the pair's whole life. The group's stop is watched by a parked handler,
// not by a coroutine racing the copies, for the same reason.
//
//   co_await async::splice(a, b, tasks, {&down, &up});
//
// Thread safety: both connections on one executor, the caller's.
#include "async/copy_stream.hpp"
#include "async/stream_conn.hpp"
#include "async/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>

namespace async {

// Every block read from a (or b) is added to its counter, when given,
// before it is written on.
struct SpliceCounters {
  std::atomic<std::uint64_t>* aToB = nullptr;
  std::atomic<std::uint64_t>* bToA = nullptr;
};

struct SpliceOptions {
  std::size_t blockSize = kCopyBlockSize;
  // The first byte b delivers is dropped when it is this one: what is left
  // of the line that opened b, which a line reader stopped short of.
  std::optional<char> dropFirstFromB;
};

// Returns once both directions are done and both connections closed. The
// group's stop closes both; a group already closed to new tasks refuses the
// pair, which then closes at once. `tasks` must outlive the pair, as it
// must any of its tasks.
boost::asio::awaitable<void> splice(StreamConnPtr a, StreamConnPtr b, TaskGroup& tasks, SpliceCounters counters = {},
                                    SpliceOptions opts = {});

}  // namespace async
