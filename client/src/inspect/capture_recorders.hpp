#pragma once
// What the forwarding tasks call to fill the inspector's store: one
// recorder per buffered request, HTTP stream, TCP pair or UDP session.
// A recorder made without a store (VELMORA_INSPECT off) is empty: every
// call on it is a test of one pointer and nothing more.
//
// A recorder belongs to the task that made it and is used on that task's
// loop only; it enters its entry when made and changes it as the exchange
// goes on, so the inspector shows it while it is still in progress.
#include "async/stream_conn.hpp"
#include "inspect/capture_entry.hpp"
#include "inspect/capture_store.hpp"
#include "inspect/connection_tap.hpp"
#include "tunnel/message.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

using captureStorePtr = std::shared_ptr<captureStore>;

// The fields a message carries, in the server's sense: every value listed
// under a name in HeaderValues, then the one value of a name in Headers
// that HeaderValues does not name.
capturedHeaders messageHeaders(const tunnel::Message& msg);

class requestCapture {
 public:
  requestCapture() = default;
  // Enters the request as it arrived.
  requestCapture(captureStorePtr store, const tunnel::Message& msg, captureKind kind = captureKind::request,
                 std::uint64_t replayOf = 0);

  explicit operator bool() const { return store_ != nullptr; }
  std::uint64_t id() const { return id_; }

  void connected();
  void answered();
  // The reply as it went back; its body is taken over. `error` says the
  // reply is the client's own error answer. `notSent`: why it could not go.
  void replied(tunnel::Message& reply, bool error, std::string notSent = {});
  // The request ended without a reply (the client is stopping).
  void abandoned(std::string why);

 private:
  std::int64_t sinceStart() const;

  captureStorePtr store_;
  std::uint64_t id_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// An HTTP stream: the heads it carried, the bytes each way, how it ended.
class streamCapture {
 public:
  streamCapture() = default;
  streamCapture(const captureStorePtr& store, std::string_view streamID);
  ~streamCapture();
  streamCapture(const streamCapture&) = delete;
  streamCapture& operator=(const streamCapture&) = delete;

  explicit operator bool() const { return state_ != nullptr; }

  // The origin connection as the stream should use it.
  async::StreamConnPtr tap(async::StreamConnPtr origin);
  void connected();
  // The error text the server was sent for the stream.
  void failed(std::string text);
  // Ends the entry; `cancelled` when the stream was closed from outside.
  void finish(bool cancelled);

  // A stream refused before it began.
  static void refused(const captureStorePtr& store, std::string_view streamID, std::string_view text);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

// A forwarded TCP pair, or a UDP session: the bytes each way, how long,
// how it ended.
class connectionCapture {
 public:
  connectionCapture();
  // Copies nothing when `store` is null.
  connectionCapture(const captureStorePtr& store, captureKind kind, std::string_view ref, std::string_view peer,
                    std::string_view note);
  ~connectionCapture();
  connectionCapture(connectionCapture&&) noexcept;
  connectionCapture& operator=(connectionCapture&&) noexcept;

  explicit operator bool() const { return state_ != nullptr; }

  // The local connection as the pair should use it (TCP).
  async::StreamConnPtr tap(async::StreamConnPtr local);
  // The counters to add datagrams to (UDP); null when off.
  liveBytes* counters() const;
  void connected();
  // Ends the entry with `how`, or with what the tap saw when empty.
  void finish(std::string how = {});
  // Ends the entry with the error that kept it from starting.
  void fail(std::string text);

  struct state;

 private:
  // One pointer, so a pair that stays open for days keeps nothing more
  // than that when capture is off.
  std::unique_ptr<state> state_;
};

}  // namespace velmora
