#include "core/pair_budget.hpp"

#include "core/runtime.hpp"
#include "platform/open_file_limit.hpp"

namespace velmora {

namespace {

// Where the system sets no limit (Windows), a fixed budget still bounds
// what a server can make the client open: 16,384 pairs being set up, twice
// as many copying.
constexpr std::uint64_t kUnlimited = 65536;

// Kept aside from the limit for everything but forwarded pairs. A fixed
// part: standard input, output and error; the control connection with a
// dial in flight beside it (both address families and a lookup); the stop
// signals' pipe; the trust roots read at the first TLS dial; the metrics
// endpoint's listener and the UDP channel's socket. An idle client holds
// about eight of these.
constexpr std::uint64_t kFixed = 32;
// Each event loop, once it serves sockets, holds its poller, its wake-up
// and its timer.
constexpr std::uint64_t kPerLoop = 3;
// And an eighth of the limit for what grows with load outside the budget:
// HTTP requests and streams dialling the origin, UDP sessions, scrapes. A
// shortfall here turns into "too many open files" on those paths, so it is
// generous; an eighth of the common 1024 is 128, above the 80 origin
// connections that buffered requests and streams can hold at once.
constexpr std::uint64_t kLoadShare = 8;

}  // namespace

std::uint64_t pairBudget::forOpenFileLimit(std::optional<std::uint64_t> limit, unsigned eventLoops) {
  if (!limit) return kUnlimited;
  const std::uint64_t reserve = kFixed + kPerLoop * eventLoops + *limit / kLoadShare;
  return *limit > reserve ? *limit - reserve : 0;
}

std::uint64_t pairBudget::forThisProcess() {
  // The control, terminal and monitor loops besides the connection loops.
  return forOpenFileLimit(platform::openFileLimit(), runtime::defaultConnectionLoops() + 3);
}

pairBudget::hold::~hold() {
  if (owner_) owner_->held_.fetch_sub(n_);
}

void pairBudget::hold::keep(std::uint64_t n) {
  if (!owner_ || n >= n_) return;
  owner_->held_.fetch_sub(n_ - n);
  n_ = n;
}

std::optional<pairBudget::hold> pairBudget::take(std::uint64_t n) {
  std::uint64_t now = held_.load();
  do {
    if (now + n > capacity_.load()) return std::nullopt;
  } while (!held_.compare_exchange_weak(now, now + n));
  // A spell at the limit ends once a quarter of the budget is free again.
  if (fullSaid_.load() && now + n <= capacity_.load() / 4 * 3) fullSaid_.store(false);
  return hold(this, n);
}

}  // namespace velmora
