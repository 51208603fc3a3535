#pragma once
// The inspector's ring of the latest captured entries (VELMORA_INSPECT),
// bounded in memory and in count: when either bound is passed, the oldest
// entries go. Bodies are cut to a limit of their own before they get here,
// and an entry still open costs the ring only its snapshot.
//
// Writers are the forwarding tasks on the connection loops; readers are
// the inspector's handlers on the monitor loop (see runtime.hpp). Both
// take the one lock for a short section: an insert, a replacement, or a
// copy of pointers. Nothing is freed and nothing waits under it.
//
// Thread safety: every member may be called from any thread.
#include "inspect/capture_entry.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

using capturePtr = std::shared_ptr<const captureEntry>;

class captureStore {
 public:
  struct limits {
    std::size_t memory = 64 * 1024 * 1024;  // every entry held, bodies included
    std::size_t entries = 5000;
    std::size_t body = 1024 * 1024;        // each body of a buffered request
    std::size_t streamSample = 64 * 1024;  // each direction of an HTTP stream
  };

  captureStore() : captureStore(limits{}) {}
  explicit captureStore(limits l) : limits_(l) {}
  captureStore(const captureStore&) = delete;
  captureStore& operator=(const captureStore&) = delete;

  const limits& bounds() const { return limits_; }

  // Enters `e` as the newest entry and returns the ID it was given.
  std::uint64_t add(captureEntry e);

  // Replaces entry `id` by a copy changed by `change(captureEntry&)`; the
  // copy shares the old bodies unless `change` replaces them. False when
  // the entry has left the ring. Each entry has one writer, the task that
  // added it, so two changes of one entry never race.
  template <class Change>
  bool update(std::uint64_t id, Change&& change) {
    std::unique_lock lock(mu_);
    auto* slot = findSlot(id);
    if (!slot) return false;
    auto next = std::make_shared<captureEntry>(*slot->entry);
    lock.unlock();
    // The change may copy or parse; the lock is taken again to put it in.
    change(*next);
    next->id = id;
    return replace(std::move(next));
  }

  struct changes {
    std::vector<capturePtr> entries;  // changed after the given count, oldest first
    std::uint64_t seq = 0;            // the count they bring the reader to
    std::uint64_t oldest = 0;         // the oldest ID still held; 0 when empty
  };
  // What changed after `seq` (0: everything held).
  changes since(std::uint64_t seq) const;
  capturePtr find(std::uint64_t id) const;

  // The count of changes so far; readers poll it without the lock.
  std::uint64_t seq() const { return seq_.load(std::memory_order_acquire); }
  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct slot {
    capturePtr entry;
    std::size_t cost = 0;
  };

  slot* findSlot(std::uint64_t id);
  const slot* findSlot(std::uint64_t id) const;
  bool replace(std::shared_ptr<captureEntry> next);
  // Under the lock: moves the oldest entries beyond the bounds to `out`,
  // to be freed once the lock is let go.
  void evict(std::vector<capturePtr>& out);

  const limits limits_;
  mutable std::mutex mu_;
  std::deque<slot> ring_;  // by rising ID
  std::size_t bytes_ = 0;
  std::uint64_t nextId_ = 1;
  std::atomic<std::uint64_t> seq_{0};
};

}  // namespace velmora
