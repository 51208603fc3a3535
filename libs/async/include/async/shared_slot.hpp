#pragma once
// A shared pointer that one thread replaces while others take copies of it.
// libstdc++ 12's std::atomic<std::shared_ptr> releases its internal lock
// with relaxed ordering after a load, so the pointer it read is not ordered
// before the next store on weakly ordered processors (ThreadSanitizer
// reports exactly that). A mutex held for a pointer copy costs about the
// same and is plainly correct.
#include <memory>
#include <mutex>
#include <utility>

namespace async {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard g(mu_);
    return ptr_;
  }

  void store(std::shared_ptr<T> next) {
    {
      std::lock_guard g(mu_);
      std::swap(ptr_, next);
    }
    // The one replaced may be the last owner: its destructor runs here,
    // outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
};

}  // namespace async
