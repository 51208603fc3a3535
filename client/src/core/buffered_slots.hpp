#pragma once
// The bound on buffered HTTP requests held at once. A buffered request
// holds its whole body while it waits and up to both bodies (and the
// reply's encoding) while it talks to the origin, so without a bound a
// flood of requests against a slow origin grows the client by tens of MiB
// per request.
//
// A request first joins the queue, which is bounded in requests and in the
// body bytes they hold; one that would go over either bound is refused at
// once. A queued request then waits, in arrival order, for one of a fixed
// number of origin exchanges, as an HTTP client waits for a connection of
// a bounded pool. The wait counts against the request's own time limit.
//
// Memory budget with the default bounds: 16 exchanges of at most about
// 45 MiB each (10 MiB request body, 10 MiB response body, the reply's
// base64 text of 13.3 MiB and its copy during a resize) and 64 MiB of
// queued bodies: under 800 MiB in the worst case, whatever the number of
// requests sent. With the 64 HTTP streams (a few hundred KiB each) this
// is the client's bound for HTTP tunnels.
//
// Thread safety: every member may be called from any thread.
#include "async/stream_conn.hpp"
#include "async/waiter_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace velmora {

class bufferedSlots {
 public:
  struct bounds {
    std::size_t exchanges = 16;
    std::size_t queuedRequests = 1024;
    std::size_t queuedBytes = 64 * 1024 * 1024;
  };

  bufferedSlots() : bufferedSlots(bounds{}) {}
  explicit bufferedSlots(bounds b) : bounds_(b) {}

  // What one request holds: a place in the queue, then an exchange.
  // Gives back whatever it holds when it goes.
  class pass {
   public:
    pass(pass&& o) noexcept;
    pass(const pass&) = delete;
    pass& operator=(const pass&) = delete;
    pass& operator=(pass&&) = delete;
    ~pass();

   private:
    friend class bufferedSlots;
    pass(bufferedSlots* owner, std::size_t bytes) : owner_(owner), bytes_(bytes) {}
    bufferedSlots* owner_;
    std::size_t bytes_;
    bool exchanging_ = false;
  };

  // A place in the queue for a request holding `bytes` of body; empty when
  // the queue is full.
  std::optional<pass> queue(std::size_t bytes);

  // Waits for an exchange, in arrival order; false when `deadline` passes
  // first. The request's body then no longer counts as queued.
  boost::asio::awaitable<bool> exchange(pass& p, async::Clock::time_point deadline);

  std::size_t exchanging();
  std::size_t queued();

 private:
  void endExchange();
  void leaveQueue(std::size_t bytes);

  bounds bounds_;
  // The counts are guarded by the waiter list's own lock, so an exchange
  // given back is handed straight to the longest waiter.
  std::size_t exchanging_ = 0;
  std::size_t queuedRequests_ = 0;
  std::size_t queuedBytes_ = 0;
  async::WaiterList waiters_;
};

}  // namespace velmora
