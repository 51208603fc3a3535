/*
 * Turns Message values into lines of JSON and a stream of bytes back into Message values. Encoder
 * builds each line in a reused buffer and writes it out. On the other side, bytes enter Decoder
 * through WritableSpan and Commit, or through Feed; Next then lets the scanner find the end of a
 * value, and only then does Parser read its fields in a second pass. Parser therefore relies on
 * sound syntax and checks types alone. When Next asks for more, the caller must add bytes or call
 * FeedEnd before trying again.
 */
#include "tunnel/message_codec.hpp"

#include "byte_scan.hpp"
#include "tunnel/base64.hpp"
#include "tunnel/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tunnel {

namespace {

namespace asio = boost::asio;
using detail::findFirst;

// High bytes matter only until a string is known not to be plain; after that rawString() looks for
// the end with the smaller set.
constexpr detail::ByteSet kStringEndOrSpecial{.quote = true, .backslash = true, .high = true};
constexpr detail::ByteSet kStringEnd{.quote = true, .backslash = true};

// A buffer that grew for a large message is kept while large messages keep
// coming: fresh memory costs a page fault per page on first touch, which
// dwarfs the codec itself. It is given back once this many messages in a
// row were small, so a connection that once carried a 10 MiB body does not
// hold that memory for the rest of its life.
constexpr std::size_t kKeepCapacity = 1 << 20;
constexpr std::size_t kInitialCapacity = 64 * 1024;
constexpr int kSmallBeforeRelease = 32;

// ---- encoding ----------------------------------------------------------

std::size_t textSize(const Message& m) {
  // An estimate used only to reserve space, so escapes that lengthen a text merely cause the
  // string to grow. The 6 per header stands for four quotes, a colon and a comma, and the 3 per
  // list item for two quotes and a comma.
  std::size_t n = m.Type.size() + m.Key.size() + m.AuthToken.size() + m.ClientID.size() + m.PublicHost.size() +
                  m.Target.size() + m.ID.size() + m.Error.size() + m.Version.size() + m.Protocol.size() +
                  m.RemoteAddr.size() + m.Payload.size() + m.Subdomain.size() + m.Method.size() + m.Path.size() +
                  m.LocalURL.size() + m.StreamKey.size() + m.UDPSecret.size() + m.BaseDomain.size();
  for (const auto& [k, v] : m.Headers) n += k.size() + v.size() + 6;
  for (const auto& [k, vs] : m.HeaderValues) {
    n += k.size() + 6;
    for (const auto& v : vs) n += v.size() + 3;
  }
  for (const auto& c : m.Capabilities) n += c.size() + 3;
  return n;
}

void appendText(std::string& out, std::string_view keyPrefix, const std::string& v) {
  if (v.empty()) return;
  out.append(keyPrefix);
  AppendJSONString(out, v);
}

void appendInt(std::string& out, std::string_view keyPrefix, std::int64_t v) {
  // Zero is left out just like an empty text, so a reader cannot tell a zero from a missing
  // member.
  if (v == 0) return;
  out.append(keyPrefix);
  // The longest 64-bit value, with its sign, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}

void appendStringList(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    AppendJSONString(out, list[i]);
  }
  out.push_back(']');
}

// An object member whose keys are texts, written only when it has entries.
template <class Map, class AppendValue>
void appendObject(std::string& out, std::string_view keyPrefix, const Map& map, AppendValue appendValue) {
  if (map.empty()) return;
  out.append(keyPrefix);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, k);
    out.push_back(':');
    appendValue(v);
  }
  out.push_back('}');
}

// ---- decoding a complete, syntax-checked value -------------------------

enum class Kind { Text, Integer, Headers, HeaderValues, List, Bytes };

// One row per known member. `text` is set only for Kind::Text and `integer` only for
// Kind::Integer; the other kinds have their target built into readField().
struct Field {
  std::string_view key;
  Kind kind;
  std::string Message::*text = nullptr;
  std::int64_t Message::*integer = nullptr;
};

// Keys must be in lower case, because lookupField() folds only the incoming key. They must also
// fit kLongestKey, here the 13 letters of "header_values"; a longer name would never match until
// that constant is raised.
constexpr Field kFields[] = {
    {"type", Kind::Text, &Message::Type},
    {"key", Kind::Text, &Message::Key},
    {"auth_token", Kind::Text, &Message::AuthToken},
    {"client_id", Kind::Text, &Message::ClientID},
    {"remote_port", Kind::Integer, nullptr, &Message::RemotePort},
    {"public_host", Kind::Text, &Message::PublicHost},
    {"target", Kind::Text, &Message::Target},
    {"id", Kind::Text, &Message::ID},
    {"error", Kind::Text, &Message::Error},
    {"version", Kind::Text, &Message::Version},
    {"protocol", Kind::Text, &Message::Protocol},
    {"remote_addr", Kind::Text, &Message::RemoteAddr},
    {"payload", Kind::Text, &Message::Payload},
    {"subdomain", Kind::Text, &Message::Subdomain},
    {"method", Kind::Text, &Message::Method},
    {"path", Kind::Text, &Message::Path},
    {"headers", Kind::Headers},
    {"body", Kind::Bytes},
    {"status_code", Kind::Integer, nullptr, &Message::StatusCode},
    {"local_url", Kind::Text, &Message::LocalURL},
    {"header_values", Kind::HeaderValues},
    {"capabilities", Kind::List},
    {"stream_key", Kind::Text, &Message::StreamKey},
    {"udp_secret", Kind::Text, &Message::UDPSecret},
    {"base_domain", Kind::Text, &Message::BaseDomain},
};
constexpr std::size_t kLongestKey = 13;

// Field names are lower-case ASCII, so folding the key's ASCII letters is
// enough to match it without regard to case.
const Field* lookupField(std::string_view key) {
  // The length check also keeps the loop within `folded`. "Auth_Token" folds to "auth_token" and
  // matches.
  if (key.empty() || key.size() > kLongestKey) return nullptr;
  char folded[kLongestKey];
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    folded[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view k(folded, key.size());
  for (const auto& f : kFields) {
    if (f.key == k) return &f;
  }
  return nullptr;
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks a value the scanner already accepted, so it checks types but never
// syntax, and never reads past the value's last byte.
class Parser {
 public:
  Parser(const char* begin, const char* end, Message& msg) : p_(begin), end_(end), msg_(msg) {}

  async::Error run() {
    skipSpace();
    // A top-level null is accepted and leaves the message at its defaults, while any other value
    // that is not an object is a type error.
    if (*p_ == '{') {
      parseMessage();
    } else if (*p_ != 'n') {
      typeError("message", "object");
    }
    return std::move(err_);
  }

 private:
  struct RawString {
    std::string_view raw;  // between the quotes, escapes unresolved
    bool plain;            // ASCII without escapes: usable as it is
  };

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  // Expects p_ on the opening quote and leaves it just past the closing one. The view points into
  // the input, so nothing is copied. No end check is needed in the loop, as the scanner has
  // already seen the closing quote.
  RawString rawString() {
    const auto* p = reinterpret_cast<const unsigned char*>(p_ + 1);
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    const auto* const start = p;
    bool plain = true;
    for (;;) {
      p = plain ? findFirst<kStringEndOrSpecial>(p, end) : findFirst<kStringEnd>(p, end);
      const unsigned char c = *p;
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        // Skips the escaped byte as well, so that an escaped quote does not end the string.
        p += 2;
      } else {
        plain = false;  // a byte of 0x80 or above
        ++p;
      }
    }
    p_ = reinterpret_cast<const char*>(p + 1);
    return {{reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start)}, plain};
  }

  void readText(std::string& dst) {
    const RawString s = rawString();
    if (s.plain) {
      dst.assign(s.raw);
    } else {
      dst.clear();
      AppendUnescapedJSON(dst, s.raw);
    }
  }

  // The result points either into the input or into scratch_, so it is valid only until the next
  // key is read.
  std::string_view readKey() {
    const RawString s = rawString();
    if (s.plain) return s.raw;
    scratch_.clear();
    AppendUnescapedJSON(scratch_, s.raw);
    return scratch_;
  }

  void skipString() {
    const auto* p = reinterpret_cast<const unsigned char*>(p_ + 1);
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    for (;;) {
      p = findFirst<kStringEnd>(p, end);
      if (*p == '"') break;
      p += 2;  // an escape: the escaped byte cannot end the string
    }
    p_ = reinterpret_cast<const char*>(p + 1);
  }

  // Iterative, so deep nesting in an ignored value costs no stack.
  void skipValue() {
    // Leaves p_ just past the value. For {"a":[1]} the depth goes 1, 2, 1, 0, and a plain value
    // takes a single pass at depth 0. Strings are skipped whole, so brackets inside them are not
    // counted.
    int depth = 0;
    do {
      switch (*p_) {
        case '"': skipString(); break;
        case '{': case '[': ++depth; ++p_; break;
        case '}': case ']': --depth; ++p_; break;
        case ',': case ':': case ' ': case '\t': case '\r': case '\n': ++p_; break;
        default:
          while (p_ < end_ && !isSpace(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']') ++p_;
      }
    } while (depth > 0);
  }

  // More than a test: when it returns true it has also stepped over the null. The first letter is
  // enough, since no other JSON value starts with 'n'.
  bool atNull() {
    if (*p_ != 'n') return false;
    p_ += 4;
    return true;
  }

  const char* kindHere() const {
    switch (*p_) {
      case '"': return "string";
      case '{': return "object";
      case '[': return "array";
      case 't': case 'f': return "boolean";
      case 'n': return "null";
      default: return "number";
    }
  }

  void setError(std::string text) {
    // The first problem is the one reported; later ones are dropped while decoding goes on.
    if (!err_) err_ = async::Error(std::move(text));
  }

  // Records the mismatch and steps over the value so the rest of the
  // message still decodes, as peers expect of a lenient decoder.
  void typeError(std::string_view field, std::string_view expected) {
    // The text has to be built before skipValue() runs, because kindHere() looks at the value's
    // first byte.
    setError("cannot decode " + std::string(field) + ": expected " + std::string(expected) + ", got " + kindHere());
    skipValue();
  }

  // Steps through the items of an array or object that starts at p_,
  // `readItem` reading each from its first byte. The scanner has checked the
  // syntax, so the separators need no checks.
  template <class ReadItem>
  void forEachItem(char close, ReadItem readItem) {
    ++p_;
    skipSpace();
    if (*p_ == close) {
      ++p_;
      return;
    }
    for (;;) {
      skipSpace();
      readItem();
      skipSpace();
      // Steps over the separator in either case: a comma leads to the next item, the closing
      // bracket ends the loop. This holds only if `readItem` left p_ just past the item.
      if (*p_++ == close) return;
    }
  }

  // `readMember` gets each key and reads the value from its first byte. The
  // key may live in scratch_, which reading the value can reuse.
  template <class ReadMember>
  void forEachMember(ReadMember readMember) {
    forEachItem('}', [&] {
      const std::string_view key = readKey();
      skipSpace();
      ++p_;  // ':'
      skipSpace();
      readMember(key);
    });
  }

  void parseMessage() {
    forEachMember([this](std::string_view key) {
      if (const Field* f = lookupField(key)) {
        readField(*f);
      } else {
        skipValue();
      }
    });
  }

  // A null leaves a text or integer field as it was, so {"id":"a","id":null} keeps "a". For the
  // maps, the list and the body it clears the field instead.
  void readField(const Field& f) {
    switch (f.kind) {
      case Kind::Text:
        if (*p_ == '"') {
          readText(msg_.*f.text);
        } else if (!atNull()) {
          typeError(f.key, "string");
        }
        return;
      case Kind::Integer:
        readInteger(f.key, msg_.*f.integer);
        return;
      case Kind::Headers:
        readHeaders();
        return;
      case Kind::HeaderValues:
        readHeaderValues();
        return;
      case Kind::List:
        if (*p_ == '[') {
          // Cleared first because readStringList() appends; a repeated member thus replaces the
          // earlier list.
          msg_.Capabilities.clear();
          readStringList(f.key, msg_.Capabilities);
        } else if (atNull()) {
          msg_.Capabilities.clear();
        } else {
          typeError(f.key, "array");
        }
        return;
      case Kind::Bytes:
        readBody();
        return;
    }
  }

  void readInteger(std::string_view field, std::int64_t& dst) {
    if (atNull()) return;
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) {
      typeError(field, "number");
      return;
    }
    const char* const start = p_;
    // Collects the whole number, fraction and exponent included, so that from_chars can be held to
    // using all of it.
    while (p_ < end_ && (*p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                         (*p_ >= '0' && *p_ <= '9'))) {
      ++p_;
    }
    std::int64_t v = 0;
    const auto r = std::from_chars(start, p_, v);
    // Refuses "1.5" and also "1e3", where from_chars stops after the 1, as well as values beyond
    // 64 bits. p_ is already past the number, so decoding goes on with `dst` unchanged.
    if (r.ec != std::errc() || r.ptr != p_) {
      setError("cannot decode " + std::string(field) + ": expected 64-bit integer, got " + std::string(start, p_));
      return;
    }
    dst = v;
  }

  // An array of strings; a null element is an empty string.
  void readStringList(std::string_view field, std::vector<std::string>& dst) {
    forEachItem(']', [&] {
      // The element is added before its type is known, so a mismatch leaves an empty string in its
      // place: ["a",5,"b"] gives "a", "", "b" and an error.
      std::string& item = dst.emplace_back();
      if (*p_ == '"') {
        readText(item);
      } else if (!atNull()) {
        typeError(field, "string");
      }
    });
  }

  // An object of text keys into `dst`, each value read by `readValue` from
  // where it starts. Repeated keys merge into one map, the later value
  // winning.
  template <class Map, class ReadValue>
  void readObject(const char* field, Map& dst, ReadValue readValue) {
    if (atNull()) {
      dst.clear();
      return;
    }
    if (*p_ != '{') {
      typeError(field, "object");
      return;
    }
    // The key is copied into the map before the value is read, since reading may reuse the memory
    // behind `key`.
    forEachMember([&](std::string_view key) { readValue(dst[std::string(key)]); });
  }

  void readHeaders() {
    readObject("headers", msg_.Headers, [this](std::string& value) {
      if (*p_ == '"') {
        readText(value);
      } else if (atNull()) {
        value.clear();
      } else {
        typeError("headers", "string");
      }
    });
  }

  void readHeaderValues() {
    readObject("header_values", msg_.HeaderValues, [this](std::vector<std::string>& values) {
      // Without this, a repeated header name would add to the earlier list rather than replace it.
      values.clear();
      if (*p_ == '[') {
        readStringList("header_values", values);
      } else if (!atNull()) {
        typeError("header_values", "array");
      }
    });
  }

  void readBody() {
    if (atNull()) {
      msg_.Body.clear();
      return;
    }
    if (*p_ != '"') {
      typeError("body", "string");
      return;
    }
    const RawString s = rawString();
    async::Error err;
    if (s.plain) {
      // Plain text is decoded straight from the input buffer, which spares a large body an extra
      // copy.
      err = Base64DecodeInto(s.raw, msg_.Body);
    } else {
      // Escaped base64 ("\/" is a legal way to write "/") is rare enough
      // to take the slow road through a copy.
      std::string text;
      AppendUnescapedJSON(text, s.raw);
      err = Base64DecodeInto(text, msg_.Body);
    }
    if (err) setError(async::Error::wrap("cannot decode body", err).text());
  }

  // The next byte to read. Methods that read a value expect it on the value's first byte and leave
  // it just past the last one.
  const char* p_;
  const char* const end_;
  Message& msg_;
  async::Error err_;
  std::string scratch_;
};

}  // namespace

// Appends to `out` without clearing it. "type" is written even when empty, which lets every later
// member start with a comma. With only Type set to "ping" the result is {"type":"ping"} and a
// newline.
void EncodeMessage(const Message& m, std::string& out) {
  out.reserve(out.size() + 512 + textSize(m) + Base64EncodedLen(m.Body.size()));
  out.append("{\"type\":");
  AppendJSONString(out, m.Type);
  appendText(out, ",\"key\":", m.Key);
  appendText(out, ",\"auth_token\":", m.AuthToken);
  appendText(out, ",\"client_id\":", m.ClientID);
  appendInt(out, ",\"remote_port\":", m.RemotePort);
  appendText(out, ",\"public_host\":", m.PublicHost);
  appendText(out, ",\"target\":", m.Target);
  appendText(out, ",\"id\":", m.ID);
  appendText(out, ",\"error\":", m.Error);
  appendText(out, ",\"version\":", m.Version);
  appendText(out, ",\"protocol\":", m.Protocol);
  appendText(out, ",\"remote_addr\":", m.RemoteAddr);
  appendText(out, ",\"payload\":", m.Payload);
  appendText(out, ",\"subdomain\":", m.Subdomain);
  appendText(out, ",\"method\":", m.Method);
  appendText(out, ",\"path\":", m.Path);
  appendObject(out, ",\"headers\":", m.Headers,
               [&out](const std::string& v) { AppendJSONString(out, v); });
  // Base64 uses no characters that JSON has to escape, so the body goes between plain quotes
  // without AppendJSONString().
  if (!m.Body.empty()) {
    out.append(",\"body\":\"");
    Base64Append(out, m.Body);
    out.push_back('"');
  }
  appendInt(out, ",\"status_code\":", m.StatusCode);
  appendText(out, ",\"local_url\":", m.LocalURL);
  appendObject(out, ",\"header_values\":", m.HeaderValues,
               [&out](const std::vector<std::string>& vs) { appendStringList(out, vs); });
  if (!m.Capabilities.empty()) {
    out.append(",\"capabilities\":");
    appendStringList(out, m.Capabilities);
  }
  appendText(out, ",\"stream_key\":", m.StreamKey);
  appendText(out, ",\"udp_secret\":", m.UDPSecret);
  appendText(out, ",\"base_domain\":", m.BaseDomain);
  out.append("}\n");
}

std::string EncodeMessage(const Message& msg) {
  std::string out;
  EncodeMessage(msg, out);
  return out;
}

// Carries the eof code, which marks a stream that ended between values. The error for an end
// inside a value has only a text, so the two can be told apart by code().
async::Error ErrEndOfStream() { return async::Error("EOF", asio::error::eof); }
async::Error ErrUnexpectedEndOfStream() { return async::Error("unexpected EOF"); }

// buf_ has to stay untouched until the write finishes, so one call must complete before the next
// begins.
asio::awaitable<async::Error> Encoder::Encode(const Message& msg) {
  if (broken_) co_return broken_;
  buf_.clear();
  EncodeMessage(msg, buf_);
  const async::IoResult r = co_await writer_->writeAll(asio::buffer(buf_));
  async::Error err;
  if (r.ec) {
    err = async::Error::fromCode(r.ec);
    // After a partial write the peer holds the start of a line, and anything sent next would be
    // read as its continuation. If 10 of 50 bytes went out, every later call returns this error;
    // if none did, the encoder stays usable.
    if (r.bytes > 0 && r.bytes < buf_.size()) broken_ = async::Error::wrap("stream unusable after a partial write", err);
  }
  if (buf_.capacity() > kKeepCapacity) {
    smallInARow_ = buf_.size() <= kInitialCapacity ? smallInARow_ + 1 : 0;
    if (smallInARow_ >= kSmallBeforeRelease) {
      // Swapping with an empty string gives the memory back, which clear() would not do.
      std::string().swap(buf_);
      smallInARow_ = 0;
    }
  }
  co_return err;
}

// Returns needMore, an error or a finished message. Syntax errors and the end of the stream are
// kept in err_ and repeated by every later call. A type error is reported once, and the next call
// goes on with the following value.
Decoder::Step Decoder::Next(Message& msg) {
  if (err_) return {false, err_};
  if (!inValue_) {
    while (start_ < end_ && isSpace(buf_[start_])) ++start_;
    if (start_ == end_) {
      // Nothing is left unread, so going back to the front makes the whole buffer free again
      // without moving any bytes.
      start_ = end_ = 0;
      if (!ended_) return {true, {}};
      err_ = endError_ ? endError_ : ErrEndOfStream();
      return {false, err_};
    }
    inValue_ = true;
    // scan_ marks how far the current value has been checked, so a call after more input resumes
    // there instead of starting the value over.
    scan_ = start_;
    scanner_.reset();
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buf_.get());
  switch (scanner_.scan(bytes, end_, scan_)) {
    case JSONScanner::Status::Complete:
      return finishValue(msg);
    case JSONScanner::Status::Failed:
      err_ = async::Error(scanner_.error());
      return {false, err_};
    case JSONScanner::Status::NeedMore:
      break;
  }
  if (!ended_) return {true, {}};
  // Covers a number that only the end of input can finish. A read error takes precedence, since
  // the number may have been cut short.
  if (!endError_ && scanner_.completeAtEnd()) return finishValue(msg);
  err_ = endError_ ? endError_ : ErrUnexpectedEndOfStream();
  return {false, err_};
}

Decoder::Step Decoder::finishValue(Message& msg) {
  // Starts from a fresh message, so members absent from this value do not keep what the previous
  // one set.
  msg = Message{};
  Parser parser(buf_.get() + start_, buf_.get() + scan_, msg);
  async::Error err = parser.run();
  const std::size_t size = scan_ - start_;
  // The value counts as consumed even when parsing reported an error, which lets the stream
  // continue behind it.
  start_ = scan_;
  inValue_ = false;
  if (cap_ <= kKeepCapacity) return {false, std::move(err)};
  smallInARow_ = size <= kInitialCapacity / 2 ? smallInARow_ + 1 : 0;
  // The unread bytes must be few as well, because they move into the new 64 KiB buffer; at most
  // half of it is then taken. scan_ needs no adjusting, as Next() sets it again for each value.
  if (smallInARow_ >= kSmallBeforeRelease && end_ - start_ <= kInitialCapacity / 2) {
    smallInARow_ = 0;
    auto fresh = std::make_unique_for_overwrite<char[]>(kInitialCapacity);
    std::memcpy(fresh.get(), buf_.get() + start_, end_ - start_);
    buf_ = std::move(fresh);
    cap_ = kInitialCapacity;
    end_ -= start_;
    start_ = 0;
  }
  return {false, std::move(err)};
}

// Makes at least `minFree` bytes available after end_ and returns all the free room. It may move
// or replace the buffer, so earlier spans and views from Buffered() are no longer valid
// afterwards.
std::span<char> Decoder::WritableSpan(std::size_t minFree) {
  if (cap_ - end_ < minFree) {
    const std::size_t live = end_ - start_;
    // Prefers sliding unread bytes to the front over growing. With 64 KiB of capacity, start_ at
    // 60 KiB and end_ at 62 KiB, a request for 4 KiB only moves the 2 KiB in use. The ranges may
    // overlap, hence memmove.
    if (start_ > 0 && cap_ - live >= minFree) {
      std::memmove(buf_.get(), buf_.get() + start_, live);
    } else {
      const std::size_t want = std::max({cap_ * 2, live + minFree, kInitialCapacity});
      auto fresh = std::make_unique_for_overwrite<char[]>(want);
      if (live) std::memcpy(fresh.get(), buf_.get() + start_, live);
      buf_ = std::move(fresh);
      cap_ = want;
    }
    // Keeps scan_ on the same byte of the half-read value, and so has to come before start_ is set
    // to 0.
    if (inValue_) scan_ -= start_;
    end_ = live;
    start_ = 0;
  }
  return {buf_.get() + end_, cap_ - end_};
}

// Counts bytes already written at the start of the span from WritableSpan(); a larger `n` is cut
// to the free room.
void Decoder::Commit(std::size_t n) { end_ += std::min(n, cap_ - end_); }

void Decoder::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto room = WritableSpan(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

void Decoder::FeedEnd(async::Error readError) {
  // Only the first end counts, so a later call cannot replace its error. Complete values still in
  // the buffer are delivered before Next() reports the end.
  if (ended_) return;
  ended_ = true;
  endError_ = std::move(readError);
}

std::string_view Decoder::Buffered() const { return {buf_.get() + start_, end_ - start_}; }

async::Result<Message> DecodeMessage(std::string_view text) {
  Decoder dec;
  dec.Feed(text);
  dec.FeedEnd();
  Message msg;
  auto step = dec.Next(msg);
  if (step.error) {
    // Empty or blank text reaches the end before any value starts. For a single message that is
    // still a missing value, so the plain end is turned into the unexpected one.
    if (step.error.code() == asio::error::eof) return ErrUnexpectedEndOfStream();
    return step.error;
  }
  // Only white space may follow the value: "{} x" is refused because of the x.
  for (const char c : dec.Buffered()) {
    if (!isSpace(c)) {
      return async::Error("invalid character '" + std::string(1, c) + "' after top-level value");
    }
  }
  return msg;
}

}  // namespace tunnel
