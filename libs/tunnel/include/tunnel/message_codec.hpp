#pragma once
// The wire form of control messages: each message is one compact JSON object
// followed by "\n", fields in declaration order, empty fields left out (the
// type always written), map keys in byte order, the body as padded standard
// base64, and "<", ">", "&" written as themselves.
//
// Reading is split in two: Decoder is a pure push decoder (bytes in,
// messages out) so it can be tested and fuzzed without sockets, and DecodeFrom
// pulls bytes from any stream reader into it.
#include "async/error.hpp"
#include "async/stream_conn.hpp"
#include "tunnel/json_scanner.hpp"
#include "tunnel/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tunnel {

// Appends the encoding of `msg` (object and newline) to `out`.
void EncodeMessage(const Message& msg, std::string& out);
std::string EncodeMessage(const Message& msg);

// A clean end of the stream between two messages. Its text is "EOF" and it
// carries the platform's end-of-file code, so end-of-stream checks that look
// at codes accept it.
async::Error ErrEndOfStream();
// The stream ended inside a message, or the byte budget ran out inside one.
async::Error ErrUnexpectedEndOfStream();

// Writes each message with one write of the whole encoding onto its stream:
// the first message of a data connection, whose bytes then belong to what
// it carries. (The control connection's messages go through ControlWriter.)
//
// Thread safety: none; one Encode at a time, on the stream's executor, as
// every operation of a connection.
class Encoder {
 public:
  explicit Encoder(async::StreamConnPtr writer) : writer_(std::move(writer)) {}

  // Returns the write error, if any. A write that fails after part of a
  // message went out leaves the peer with a torn message that no later
  // message can follow, so from then on every Encode fails without writing.
  boost::asio::awaitable<async::Error> Encode(const Message& msg);

  const async::StreamConnPtr& writer() const { return writer_; }

 private:
  async::StreamConnPtr writer_;
  std::string buf_;
  int smallInARow_ = 0;
  async::Error broken_;
};

// Decodes a stream of JSON values into messages, one per Next call. White
// space between values is skipped; values may follow each other directly or
// arrive split anywhere. Keys match field names without regard to letter
// case; unknown keys are skipped whatever their value; null leaves a field
// empty; a value of the wrong JSON type fails that message (the stream can go
// on with the next one). A syntax error, the end of input and a read error
// are final: every later Next returns the same error.
//
// Thread safety: none.
class Decoder {
 public:
  struct Step {
    bool needMore = false;  // feed more bytes (or the end) and call again
    async::Error error;     // when !needMore: empty if a message was decoded
  };

  // Decodes the next message into `msg` (cleared first) when its bytes are
  // all here.
  Step Next(Message& msg);

  // Room for the next read, at least `minFree` bytes; report what was read
  // with Commit.
  std::span<char> WritableSpan(std::size_t minFree = 4096);
  void Commit(std::size_t n);
  void Feed(std::string_view bytes);
  // No more bytes will come: a clean end when `readError` is empty,
  // otherwise that error is what Next reports once buffered values are used.
  void FeedEnd(async::Error readError = {});

  // Bytes received but not yet decoded, for a stream that switches to raw
  // bytes after its first message.
  std::string_view Buffered() const;

 private:
  Step finishValue(Message& msg);

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first byte not yet decoded
  std::size_t scan_ = 0;   // how far the current value was checked
  std::size_t end_ = 0;    // first free byte
  bool inValue_ = false;
  bool ended_ = false;
  async::Error endError_;
  async::Error err_;  // final error, once set
  int smallInARow_ = 0;
  JSONScanner scanner_;
};

// Decodes one message from `reader` (anything with
// `awaitable<async::IoResult> readSome(mutable_buffer)`), reading only when
// the decoder needs more bytes.
template <class Reader>
boost::asio::awaitable<async::Error> DecodeFrom(Reader& reader, Decoder& dec, Message& msg) {
  for (;;) {
    auto step = dec.Next(msg);
    if (!step.needMore) co_return step.error;
    const auto room = dec.WritableSpan();
    const async::IoResult r = co_await reader.readSome(boost::asio::buffer(room.data(), room.size()));
    if (r.bytes > 0) dec.Commit(r.bytes);
    if (r.ec) dec.FeedEnd(r.ec == boost::asio::error::eof ? async::Error{} : async::Error::fromCode(r.ec));
  }
}

// One message from a complete text: a single JSON value, white space around
// it allowed and nothing else.
async::Result<Message> DecodeMessage(std::string_view text);

}  // namespace tunnel
