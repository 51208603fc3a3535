#pragma once
// Parked completion handlers: the wake-up machinery behind Signal,
// WorkerCounter, LatestQueue and AsyncMutex. Waiters may sit on any
// executor; each is resumed on its own, never inline. They are woken all at
// once or one at a time in arrival order. A waiter whose operation is
// cancelled (for example the losing side of an `a || b` race) leaves the
// list at once and completes with operation_aborted.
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

class WaiterList {
 public:
  // Parks `token` unless `ready()`, evaluated under the list's lock, holds,
  // in which case it completes at once. `ready` may also take what it
  // checks for (a free lock), since nothing else runs under that lock.
  template <class Ready, class Token>
  auto wait(Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, ready = std::move(ready)](auto handler) mutable { park(std::move(handler), std::move(ready)); },
        token);
  }

  // Wakes every parked waiter with success.
  void wakeAll();

  // Wakes the longest waiter with success; with none parked, runs
  // `ifNone()` under the list's lock instead.
  template <class IfNone>
  void wakeOne(IfNone ifNone) {
    Handler next;
    {
      std::lock_guard g(state_->mu);
      if (state_->entries.empty()) {
        ifNone();
        return;
      }
      next = std::move(state_->entries.front().handler);
      state_->entries.pop_front();
    }
    next->resume({});
  }

  // Lets an owner change its own state under the same lock that `ready()`
  // is checked under, so no wake-up is lost between a check and a park.
  std::mutex& mutex() { return state_->mu; }

 private:
  // A parked completion handler of any type.
  struct Parked {
    virtual ~Parked() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  using Handler = std::unique_ptr<Parked>;

  template <class H>
  struct ParkedHandler final : Parked {
    explicit ParkedHandler(H h) : handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override {
      // Never inline: the waker may hold locks of its own, or be inside
      // another waiter's completion.
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    H handler;
  };

  struct Entry {
    std::uint64_t id;
    Handler handler;
  };
  struct State {
    std::mutex mu;
    std::list<Entry> entries;
    std::uint64_t nextId = 0;
  };

  template <class H, class Ready>
  void park(H handler, Ready ready) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    Handler parked = std::make_unique<ParkedHandler<H>>(std::move(handler));
    std::unique_lock lock(state_->mu);
    if (ready()) {
      lock.unlock();
      parked->resume({});
      return;
    }
    const std::uint64_t id = ++state_->nextId;
    state_->entries.push_back(Entry{id, std::move(parked)});
    if (slot.is_connected()) {
      // Assigned under the lock, before anyone can wake the entry: a waiter
      // already woken may be on to its next operation, whose handler in
      // the same slot must not be replaced. Found by id, so a cancel that
      // comes after the wake-up does nothing.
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
