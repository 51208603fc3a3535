#include "async/copy_stream.hpp"

#include <memory>

namespace async {

boost::asio::awaitable<boost::system::error_code> copyStream(StreamConn& dst, StreamConn& src,
                                                             std::atomic<std::uint64_t>* counter,
                                                             std::size_t blockSize) {
  // Left uninitialised on purpose: an idle connection only makes the pages it
  // has actually used resident, which keeps thousands of quiet connections cheap.
  std::unique_ptr<char[]> buf(new char[blockSize]);
  for (;;) {
    auto r = co_await src.readSome(boost::asio::buffer(buf.get(), blockSize));
    if (r.bytes > 0) {
      if (counter) counter->fetch_add(r.bytes, std::memory_order_relaxed);
      auto w = co_await dst.writeAll(boost::asio::buffer(buf.get(), r.bytes));
      if (w.ec) co_return w.ec;
    }
    if (r.ec) co_return r.ec;
  }
}

}  // namespace async
