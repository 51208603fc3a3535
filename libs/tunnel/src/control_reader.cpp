#include "tunnel/control_reader.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>

namespace tunnel {

boost::asio::awaitable<async::Error> ControlReader::next(Message& msg) {
  std::size_t remaining = budget_;
  for (;;) {
    auto step = dec_.Next(msg);
    if (!step.needMore) co_return step.error;
    if (remaining == 0) {
      // Seen by the decoder as an end inside a value: the message is refused
      // and the stream is over.
      dec_.FeedEnd();
      continue;
    }
    const auto room = dec_.WritableSpan(std::min(kControlReadChunk, remaining));
    const std::size_t want = std::min(room.size(), remaining);
    const async::IoResult r = co_await conn_->readSome(boost::asio::buffer(room.data(), want));
    if (r.bytes > 0) {
      dec_.Commit(r.bytes);
      remaining -= r.bytes;
    }
    if (r.ec) dec_.FeedEnd(r.ec == boost::asio::error::eof ? async::Error{} : async::Error::fromCode(r.ec));
  }
}

}  // namespace tunnel
