#pragma once
// A lock that coroutines hold across their own awaits (a whole message write
// or read), which a std::mutex must never be. Waiters are served in arrival
// order and the lock passes straight to the next one, so a steady stream of
// lockers cannot starve an early one. A waiter whose operation is cancelled
// leaves the queue at once.
//
// Thread safety: every member may be called from any thread.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace async {

class AsyncMutex {
 public:
  // Completes with success once the caller holds the lock (release it with
  // unlock or an AsyncMutex::Guard), or with operation_aborted if cancelled
  // while waiting, in which case the caller does not hold it.
  template <class Token>
  auto lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { park(std::move(handler)); }, token);
  }

  // Hands the lock to the longest waiter, or frees it.
  void unlock();

  // Releases a held lock when it leaves scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H h) : handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override {
      // Never inline: the caller may be inside another coroutine's unlock.
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    H handler;
  };
  struct Entry {
    std::uint64_t id;
    std::unique_ptr<Waiter> waiter;
  };
  struct State {
    std::mutex mu;
    bool locked = false;
    std::list<Entry> queue;
    std::uint64_t nextId = 0;
  };

  template <class H>
  void park(H handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Waiter> w = std::make_unique<WaiterOf<H>>(std::move(handler));
    std::unique_lock lock(state_->mu);
    if (!state_->locked) {
      state_->locked = true;
      lock.unlock();
      w->resume({});
      return;
    }
    const std::uint64_t id = ++state_->nextId;
    state_->queue.push_back(Entry{id, std::move(w)});
    if (slot.is_connected()) {
      // Assigned before the entry can be handed over, so a holder that has
      // already moved on to its next operation never has its slot replaced.
      // Found by id: once the lock was handed over the entry is gone and a
      // late cancel does nothing, so the new holder keeps the lock.
      std::weak_ptr<State> weak = state_;
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto state = weak.lock()) cancelWaiter(*state, id);
      });
    }
  }

  static void cancelWaiter(State& state, std::uint64_t id);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace async
