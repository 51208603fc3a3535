#pragma once
// One captured exchange as the inspector shows it: a buffered request with
// both bodies, an HTTP stream with the heads it carried, a forwarded TCP
// pair or a UDP session. Entries in the store are immutable snapshots; a
// change is a new snapshot that shares the bodies of the old one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

enum class captureKind {
  request,  // a buffered HTTP request
  stream,   // an HTTP stream, relayed raw
  tcp,      // a forwarded TCP pair
  udp,      // a UDP session
  replay,   // a request the inspector sent to the origin again
};

const char* captureKindName(captureKind k);

using capturedHeaders = std::vector<std::pair<std::string, std::string>>;

// A body as far as it was kept: at most the store's body limit, and the
// length it had in full.
struct capturedBody {
  std::shared_ptr<const std::vector<std::uint8_t>> kept;  // null: no body
  std::uint64_t size = 0;

  bool cut() const { return kept ? kept->size() < size : size > 0; }
  std::size_t keptSize() const { return kept ? kept->size() : 0; }

  // Copies at most `limit` bytes.
  static capturedBody copyOf(std::string_view bytes, std::size_t limit);
  // Takes the bytes over without a copy when they are within `limit`.
  static capturedBody take(std::vector<std::uint8_t>&& bytes, std::size_t limit);
};

// Bytes of a connection still open, counted by the forwarding path and
// read by the inspector at any time.
struct liveBytes {
  std::atomic<std::uint64_t> up{0};    // toward the server
  std::atomic<std::uint64_t> down{0};  // toward the local side
};

struct captureEntry {
  std::uint64_t id = 0;   // given by the store, rising
  std::uint64_t seq = 0;  // the store's count of changes when this snapshot went in
  captureKind kind = captureKind::request;
  bool open = true;  // still in progress

  // Wall clock of the start, for people; the steps below are measured on a
  // steady clock from the same start, in microseconds (-1: not reached).
  std::int64_t startedUnixMs = 0;
  std::int64_t connectedUs = -1;  // origin or local service connected
  std::int64_t answeredUs = -1;   // the answer's head was in
  std::int64_t endedUs = -1;      // replied, or the connection ended

  // The server's name for it: request, stream, proxy or session ID.
  std::string ref;
  // The public peer as the server announced it (UDP sessions).
  std::string peer;
  // More about where it went: the local address, the UDP channel, the
  // entry a replay repeated.
  std::string note;
  std::uint64_t replayOf = 0;

  std::string method;
  std::string path;
  capturedHeaders requestHeaders;
  capturedBody requestBody;

  int status = 0;  // 0: no answer
  capturedHeaders responseHeaders;
  capturedBody responseBody;
  // "websocket" or "event-stream" for a stream that became one.
  std::string upgrade;

  // The error text sent back (buffered) or how the connection ended.
  std::string error;
  std::string ended;

  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  // While open: the counts as they grow.
  std::shared_ptr<liveBytes> live;

  // What the entry holds in memory, as the store counts it.
  std::size_t cost() const;
};

}  // namespace velmora
