#pragma once
// Runs an action once; unlike std::once_flag it can be re-armed, because one
// flag guards the tear-down of each control connection in turn.
#include <atomic>

namespace async {

class OnceFlag {
 public:
  // True for exactly one caller until rearm().
  bool claim() { return !taken_.exchange(true); }
  template <class F>
  bool run(F&& f) {
    if (!claim()) return false;
    f();
    return true;
  }
  void rearm() { taken_.store(false); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace async
