#pragma once
// The descriptors forwarded TCP pairs may hold at once, sized from the
// open-file limit. Without a bound every "proxy" announcement opened its
// local connection at once and held it while dialling the server, so a
// burst (or a hostile server) used up the descriptors with half-made pairs
// and nearly every dial then failed with "too many open files", even where
// a few pairs would have fit. A pair takes its share before it opens
// anything; one that finds no room is refused at once.
//
// Thread safety: every member may be called from any thread.
#include <atomic>
#include <cstdint>
#include <optional>

namespace velmora {

class pairBudget {
 public:
  // A pair being set up: its local connection, two attempts at the server
  // in flight together (a host with both address families), and one more
  // for the name lookup under way (the resolver's socket or hosts file).
  static constexpr std::uint64_t kSettingUp = 4;
  // A pair that copies holds just its two connections.
  static constexpr std::uint64_t kOpen = 2;

  explicit pairBudget(std::uint64_t descriptors) : capacity_(descriptors) {}
  pairBudget(const pairBudget&) = delete;
  pairBudget& operator=(const pairBudget&) = delete;

  // The budget for a soft limit of `limit` descriptors (absent: none) with
  // `eventLoops` loops running; see the .cpp for what is kept aside.
  static std::uint64_t forOpenFileLimit(std::optional<std::uint64_t> limit, unsigned eventLoops);
  // The budget for this process's limit as it stands now.
  static std::uint64_t forThisProcess();

  // A share of the budget; what it still holds goes back when it goes.
  class hold {
   public:
    hold(hold&& o) noexcept : owner_(o.owner_), n_(o.n_) { o.owner_ = nullptr; }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    hold& operator=(hold&&) = delete;
    ~hold();
    // Gives back all but `n` (no more than it holds).
    void keep(std::uint64_t n);

   private:
    friend class pairBudget;
    hold(pairBudget* owner, std::uint64_t n) : owner_(owner), n_(n) {}
    pairBudget* owner_;
    std::uint64_t n_;
  };

  // `n` descriptors, or nothing when they would go over the budget.
  std::optional<hold> take(std::uint64_t n);

  // True for the first refusal of a spell at the limit (which ends when a
  // quarter of the budget is free again), so a spell is reported once
  // rather than once per refused pair.
  bool firstRefusal() { return !fullSaid_.exchange(true); }

  std::uint64_t held() const { return held_.load(); }
  std::uint64_t capacity() const { return capacity_.load(); }
  // For tests that need a small budget in a process with a large limit.
  void setCapacity(std::uint64_t descriptors) { capacity_.store(descriptors); }

 private:
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> capacity_;
  std::atomic<bool> fullSaid_{false};
};

}  // namespace velmora
