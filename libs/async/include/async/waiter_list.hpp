#pragma once
// The wake-up machinery behind Signal, WorkerCounter and LatestQueue: a set of
// parked completion handlers, woken all at once. Waiters may sit on any
// executor; each is resumed on its own. A waiter whose operation is cancelled
// (for example the losing side of an `a || b` race) leaves the list at once.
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
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace async {

class WaiterList {
 public:
  // A parked completion handler of any type; resuming posts it to its own executor.
  struct Parked {
    virtual ~Parked() = default;
    virtual void resume(boost::system::error_code ec) = 0;
  };
  using Handler = std::unique_ptr<Parked>;

  // Parks `token` unless `ready()` (evaluated under the list's lock) already
  // holds, in which case it completes at once.
  template <class Ready, class Token>
  auto wait(Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, ready = std::move(ready)](auto handler) mutable {
          park(std::move(handler), std::move(ready));
        },
        token);
  }

  // Wakes every parked waiter with success.
  void wakeAll();

 private:
  struct Entry {
    std::uint64_t id;
    Handler handler;
  };
  using Entries = std::list<Entry>;

  template <class H, class Ready>
  void park(H handler, Ready ready) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(state_->mu);
    if (ready()) {
      lock.unlock();
      complete(wrap(std::move(handler)), {});
      return;
    }
    const std::uint64_t id = ++state_->nextId;
    state_->entries.push_back(Entry{id, wrap(std::move(handler))});
    lock.unlock();
    if (slot.is_connected()) {
      // Looked up by id: once woken, the entry is gone and a late cancel is a no-op.
      std::weak_ptr<State> weak = state_;
      slot.assign([weak, id](boost::asio::cancellation_type) {
        if (auto state = weak.lock()) cancelWaiter(*state, id);
      });
    }
  }

  struct State {
    std::mutex mu;
    Entries entries;
    std::uint64_t nextId = 0;
  };
  template <class H>
  struct ParkedHandler final : Parked {
    explicit ParkedHandler(H h) : handler(std::move(h)) {}
    void resume(boost::system::error_code ec) override {
      // Never resume a waiter inline: the waker may hold locks of its own.
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, boost::asio::append(std::move(handler), ec));
    }
    H handler;
  };
  template <class H>
  static Handler wrap(H h) {
    return std::make_unique<ParkedHandler<H>>(std::move(h));
  }
  static void complete(Handler h, boost::system::error_code ec) { h->resume(ec); }
  static void cancelWaiter(State& state, std::uint64_t id);

  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  // Lets an owner change its own state under the same lock that `ready()`
  // is checked under, so no wake-up is lost between a check and a park.
  std::mutex& mutex() { return state_->mu; }
};

}  // namespace async
