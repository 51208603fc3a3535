#include "async/copy_stream.hpp"

#include <array>
#include <memory>

namespace async {

boost::asio::awaitable<boost::system::error_code> copyStream(StreamConn& dst, StreamConn& src,
                                                             std::atomic<std::uint64_t>* counter,
                                                             std::size_t blockSize) {
  std::array<char, kCopyFirstReadSize> first;
  std::unique_ptr<char[]> block;
  char* buf = first.data();
  std::size_t size = std::min(first.size(), blockSize);
  for (;;) {
    auto r = co_await src.readSome(boost::asio::buffer(buf, size));
    if (r.bytes > 0) {
      if (counter) counter->fetch_add(r.bytes, std::memory_order_relaxed);
      auto w = co_await dst.writeAll(boost::asio::buffer(buf, r.bytes));
      if (w.ec) co_return w.ec;
    }
    if (r.ec) co_return r.ec;
    // A read that filled the buffer means more is coming: from then on the
    // full block, left uninitialised so only the pages used become resident.
    if (r.bytes == size && size < blockSize) {
      block.reset(new char[blockSize]);
      buf = block.get();
      size = blockSize;
    }
  }
}

}  // namespace async
