#pragma once
// What is left of a gathered write (WriteBuffers), kept by the connection
// while the write is in progress. An operation holds only a view of it: a
// copy of the pieces in each operation would make it too large for Asio's
// recycled memory, so every write would allocate.
//
// Thread safety: used only on the owning connection's executor.
#include "async/stream_conn.hpp"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <array>
#include <cstddef>

namespace async {

class UnsentPieces {
 public:
  using value_type = boost::asio::const_buffer;
  using const_iterator = const boost::asio::const_buffer*;

  UnsentPieces() = default;
  explicit UnsentPieces(const WriteBuffers& out) : count_(out.count()) {
    std::copy(out.begin(), out.end(), pieces_.begin());
  }

  // The rest as a buffer sequence two pointers in size.
  struct View {
    using value_type = boost::asio::const_buffer;
    using const_iterator = const boost::asio::const_buffer*;
    const_iterator b;
    const_iterator e;
    const_iterator begin() const { return b; }
    const_iterator end() const { return e; }
  };
  View view() const { return {pieces_.data() + first_, pieces_.data() + count_}; }

  void consume(std::size_t n) {
    while (n > 0 && first_ < count_) {
      auto& b = pieces_[first_];
      const std::size_t take = std::min(n, b.size());
      b += take;
      n -= take;
      if (b.size() == 0) ++first_;
    }
  }

 private:
  std::array<boost::asio::const_buffer, WriteBuffers::kMaxPieces> pieces_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

}  // namespace async
