#pragma once
// A connection toward the local side (an origin, a local TCP service) as the
// inspector sees it: every operation passes to the connection underneath,
// and on the way the tap counts the bytes each way, keeps the first bytes
// of each direction up to a limit, and notes how the connection ended.
//
// Only made while VELMORA_INSPECT is on; otherwise the forwarding path
// holds the plain connection and pays nothing. Bytes are seen in place,
// in the buffers the copy already uses: nothing is copied beyond the
// sample, and nothing at all once the sample is full.
//
// Thread safety: as the connection underneath; the record is touched on
// its executor only, except `live`, which is atomic.
#include "async/stream_conn.hpp"
#include "inspect/capture_entry.hpp"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

struct tapRecord {
  enum class end { none, localEnded, serverEnded, failed };

  explicit tapRecord(std::size_t sampleLimit) : sampleLimit(sampleLimit) {}

  const std::size_t sampleLimit;
  // The first bytes written to the local side (from the server) and read
  // from it (toward the server).
  std::string written;
  std::string read;
  const std::shared_ptr<liveBytes> live = std::make_shared<liveBytes>();
  // The first way the connection ended; a failure's text in `failure`.
  end ended = end::none;
  std::string failure;
  // Called after bytes joined a sample, while it still grows.
  std::function<void()> onSample;

  void sawWritten(const async::WriteBuffers& out);
  void sawRead(const void* data, std::size_t n);
  void sawEnd(end how, const boost::system::error_code& ec = {});
};

// The tapped connection: use it wherever the plain one would go.
async::StreamConnPtr tapConnection(async::StreamConnPtr conn, std::shared_ptr<tapRecord> rec);

}  // namespace velmora
