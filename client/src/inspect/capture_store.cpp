/*
 * Keeps captured entries in a ring ordered by ID, together with a running total of their cost.
 * Adding or replacing an entry raises the change count, stamps the snapshot with it and evicts
 * from the old end until the bounds hold; since() uses the stamps to return what a reader has not
 * seen. Costs are worked out before the lock is taken, and dropped snapshots are held in locals
 * that outlive it, so freeing them does not delay other threads.
 */
#include "inspect/capture_store.hpp"

#include <algorithm>

namespace velmora {

const char* captureKindName(captureKind k) {
  switch (k) {
    case captureKind::request:
      return "request";
    case captureKind::stream:
      return "stream";
    case captureKind::tcp:
      return "tcp";
    case captureKind::udp:
      return "udp";
    case captureKind::replay:
      return "replay";
  }
  return "request";
}

// With a limit of 1048576, a body of 1500000 bytes keeps the first 1048576 and a size of 1500000,
// so cut() is true. An empty body leaves `kept` null.
capturedBody capturedBody::copyOf(std::string_view bytes, std::size_t limit) {
  capturedBody b;
  b.size = bytes.size();
  if (bytes.empty()) return b;
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  b.kept = std::make_shared<const std::vector<std::uint8_t>>(p, p + std::min(bytes.size(), limit));
  return b;
}

capturedBody capturedBody::take(std::vector<std::uint8_t>&& bytes, std::size_t limit) {
  capturedBody b;
  // Read before the move below, which would leave nothing to measure.
  b.size = bytes.size();
  if (bytes.empty()) return b;
  if (bytes.size() <= limit) {
    b.kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  } else {
    // A copy of the kept part, so the rest of a large body is freed now.
    b.kept = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.begin() + limit);
  }
  return b;
}

namespace {

// Counts capacity, not length, since that is what the strings and the vector have allocated.
std::size_t headersCost(const capturedHeaders& h) {
  std::size_t n = h.capacity() * sizeof(h[0]);
  for (const auto& [name, value] : h) n += name.capacity() + value.capacity();
  return n;
}

}  // namespace

std::size_t captureEntry::cost() const {
  return sizeof(captureEntry) + ref.capacity() + peer.capacity() + note.capacity() + method.capacity() +
         path.capacity() + headersCost(requestHeaders) + requestBody.keptSize() + headersCost(responseHeaders) +
         responseBody.keptSize() + upgrade.capacity() + error.capacity() + ended.capacity() +
         (live ? sizeof(liveBytes) : 0);
}

std::uint64_t captureStore::add(captureEntry e) {
  auto next = std::make_shared<captureEntry>(std::move(e));
  const std::size_t cost = next->cost();
  std::vector<capturePtr> gone;
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mu_);
    id = nextId_++;
    // Relaxed is enough here because seq_ is written only under mu_. The release store below pairs
    // with the acquire in seq().
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
    next->id = id;
    next->seq = seq;
    ring_.push_back({std::move(next), cost});
    bytes_ += cost;
    evict(gone);
    seq_.store(seq, std::memory_order_release);
  }
  return id;
}

bool captureStore::replace(std::shared_ptr<captureEntry> next) {
  const std::size_t cost = next->cost();
  capturePtr old;
  std::vector<capturePtr> gone;
  {
    const std::lock_guard lock(mu_);
    // Looked up again because update let go of the lock while the change ran, and the entry may
    // have been evicted meanwhile.
    slot* s = findSlot(next->id);
    if (!s) return false;
    const std::uint64_t seq = seq_.load(std::memory_order_relaxed) + 1;
    next->seq = seq;
    old = std::exchange(s->entry, std::move(next));
    // A total of 1000 with an old cost of 300 and a new one of 500 becomes 1200.
    bytes_ = bytes_ - s->cost + cost;
    s->cost = cost;
    seq_.store(seq, std::memory_order_release);
    // May remove the entry just replaced if it is the oldest, so `s` must not be used after this.
    evict(gone);
  }
  return true;
}

void captureStore::evict(std::vector<capturePtr>& out) {
  // The newest entry stays whatever it costs: a body is cut to its limit
  // before it gets here, so one entry never holds more than a few of them.
  while (ring_.size() > 1 && (bytes_ > limits_.memory || ring_.size() > limits_.entries)) {
    bytes_ -= ring_.front().cost;
    out.push_back(std::move(ring_.front().entry));
    ring_.pop_front();
  }
}

captureStore::slot* captureStore::findSlot(std::uint64_t id) {
  return const_cast<slot*>(std::as_const(*this).findSlot(id));
}

const captureStore::slot* captureStore::findSlot(std::uint64_t id) const {
  // IDs rise along the ring: a binary search finds the slot.
  auto it = std::lower_bound(ring_.begin(), ring_.end(), id,
                             [](const slot& s, std::uint64_t want) { return s.entry->id < want; });
  // lower_bound gives the first ID not below the wanted one: in a ring of 7, 8, 9, asking for 3
  // lands on 7 and counts as not found.
  if (it == ring_.end() || it->entry->id != id) return nullptr;
  return &*it;
}

captureStore::changes captureStore::since(std::uint64_t seq) const {
  changes out;
  const std::lock_guard lock(mu_);
  // Read under the same lock as the entries, so a reader that passes it back misses no change.
  out.seq = seq_.load(std::memory_order_relaxed);
  out.oldest = ring_.empty() ? 0 : ring_.front().entry->id;
  for (const auto& s : ring_) {
    // With stamps 5, 9 and 7 along the ring, since(6) returns the second and third, in ID order
    // and not in order of change.
    if (s.entry->seq > seq) out.entries.push_back(s.entry);
  }
  return out;
}

capturePtr captureStore::find(std::uint64_t id) const {
  const std::lock_guard lock(mu_);
  const slot* s = findSlot(id);
  // The returned pointer keeps the snapshot alive even if the entry is evicted afterwards.
  return s ? s->entry : nullptr;
}

std::size_t captureStore::bytes() const {
  const std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t captureStore::size() const {
  const std::lock_guard lock(mu_);
  return ring_.size();
}

}  // namespace velmora
