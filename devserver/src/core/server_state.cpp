#include "core/server_state.hpp"

#include <vector>

namespace devserver {

ConnectionSet::Registration ConnectionSet::add(const async::StreamConnPtr& conn) {
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      const auto id = ++nextId_;
      conns_.emplace(id, conn);
      return Registration(this, id);
    }
  }
  conn->close();
  return Registration(nullptr, 0);
}

void ConnectionSet::remove(std::uint64_t id) {
  std::lock_guard g(mu_);
  conns_.erase(id);
}

void ConnectionSet::closeAll() {
  std::vector<async::StreamConnPtr> live;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& [id, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  // Outside the lock: the last reference may go here, and a connection's
  // end removes it from this set.
  for (auto& c : live) c->close();
}

std::size_t ConnectionSet::size() const {
  std::lock_guard g(mu_);
  return conns_.size();
}

}  // namespace devserver
