/*
 * Checks JSON syntax byte by byte and finds where one value ends, without storing what the value
 * holds. scan() crosses string contents in bulk and hands other bytes to step(), which moves
 * state_ on and keeps one stack_ entry for each open object or array. Both survive between calls,
 * so a value may arrive split over many buffers and scanning resumes where it stopped. reset() has
 * to come before each new value, since the end of a top-level value does not restore the starting
 * state.
 */
#include "tunnel/json_scanner.hpp"

#include "byte_scan.hpp"


namespace tunnel {

namespace {

using detail::findFirst;

constexpr detail::ByteSet kStringStop{.quote = true, .backslash = true, .control = true};

// Nesting beyond this is refused so one message cannot make the parse stack
// (and the skipping of unknown values) grow without bound.
constexpr std::size_t kMaxDepth = 10000;

inline bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as error texts show it: in single quotes, with the
// escapes of a quoted literal for bytes that do not print.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return std::string{'\'', static_cast<char>(c), '\''};
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  constexpr char hex[] = "0123456789abcdef";
  if (c < 0x80) return std::string{'\'', '\\', 'x', hex[c >> 4], hex[c & 15], '\''};
  // A byte of 0x80 and above reads as the code point of the same value.
  if (c < 0xA1 || c == 0xAD) return std::string{'\'', '\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], '\''};
  // Two-byte UTF-8 for the rest: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, the encoding
  // of U+00E9.
  return std::string{'\'', static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), '\''};
}

}  // namespace

void JSONScanner::reset() {
  state_ = kBeginValue;
  stack_.clear();
  err_.clear();
}

// A top-level number has no closing byte, so only the end of input can show that it is over. "12"
// stops in k1 and is complete, while "1." or "-" stops in a state that still needs a digit.
bool JSONScanner::completeAtEnd() const {
  return stack_.empty() && (state_ == k0 || state_ == k1 || state_ == kDot0 || state_ == kE0);
}

// Reads from `pos` and moves it along. On Complete, `pos` is just past the value, and bytes after
// it are left for the next one. NeedMore means all of the buffer was accepted but the value is
// still open.
JSONScanner::Status JSONScanner::scan(const unsigned char* buf, std::size_t len, std::size_t& pos) {
  while (pos < len) {
    if (state_ == kInString) {
      // Strings carry nearly all the bytes of a message (a body is one
      // string), so they are crossed a word at a time.
      const unsigned char* p = buf + pos;
      const unsigned char* const end = buf + len;
      p = findFirst<kStringStop>(p, end);
      pos = static_cast<std::size_t>(p - buf);
      // state_ stays kInString, so the next buffer carries on inside the same string.
      if (p == end) return Status::NeedMore;
      const unsigned char c = *p;
      ++pos;
      if (c == '\\') {
        state_ = kInStringEsc;
        continue;
      }
      if (c != '"') {
        fail(c, "in string literal");
        return Status::Failed;
      }
      if (afterValue() == Step::EndConsumed) return Status::Complete;
      continue;
    }
    switch (step(buf[pos])) {
      case Step::Continue: ++pos; break;
      case Step::EndConsumed: ++pos; return Status::Complete;
      // The byte that ended a top-level number is not part of it, so `pos` stays put: "12 "
      // completes with `pos` at 2.
      case Step::EndBefore: return Status::Complete;
      case Step::Error: return Status::Failed;
    }
  }
  return Status::NeedMore;
}

JSONScanner::Step JSONScanner::fail(unsigned char c, const char* context) {
  err_ = "invalid character " + quoteChar(c) + " " + context;
  return Step::Error;
}

JSONScanner::Step JSONScanner::push(Parse p) {
  // The check comes before the push, so 10000 levels are accepted and the next opening bracket is
  // refused.
  if (stack_.size() >= kMaxDepth) {
    err_ = "exceeded max depth";
    return Step::Error;
  }
  stack_.push_back(p);
  return Step::Continue;
}

// Called once a value's last byte is read. With nothing open the whole value is done; otherwise
// the enclosing entry in stack_ decides what may follow. Object keys pass through here too, as
// their strings end like any other.
JSONScanner::Step JSONScanner::afterValue() {
  if (stack_.empty()) return Step::EndConsumed;
  state_ = kEndValue;
  return Step::Continue;
}

JSONScanner::Step JSONScanner::afterClose() {
  stack_.pop_back();
  return afterValue();
}

JSONScanner::Step JSONScanner::beginValue(unsigned char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': return Step::Continue;
    // The OrEmpty states allow an immediate closing bracket. After a comma the plain states are
    // used instead, so "{}" and "[]" pass but "[1,]" fails.
    case '{': state_ = kBeginStringOrEmpty; return push(kObjectKey);
    case '[': state_ = kBeginValueOrEmpty; return push(kArrayValue);
    case '"': state_ = kInString; return Step::Continue;
    case '-': state_ = kNeg; return Step::Continue;
    case '0': state_ = k0; return Step::Continue;
    case 't': state_ = kT; return Step::Continue;
    case 'f': state_ = kF; return Step::Continue;
    case 'n': state_ = kN; return Step::Continue;
    default: break;
  }
  if (c >= '1' && c <= '9') {
    state_ = k1;
    return Step::Continue;
  }
  return fail(c, "looking for beginning of value");
}

JSONScanner::Step JSONScanner::beginString(unsigned char c) {
  if (isSpace(c)) return Step::Continue;
  if (c == '"') {
    state_ = kInString;
    return Step::Continue;
  }
  return fail(c, "looking for beginning of object key string");
}

// A number has just ended before `c`: `c` belongs to what follows it.
JSONScanner::Step JSONScanner::endValue(unsigned char c) {
  // Inside a container the byte is run again as a separator. In "[12]" the ']' ends the number,
  // then goes through kEndValue and closes the array.
  if (stack_.empty()) return Step::EndBefore;
  state_ = kEndValue;
  return step(c);
}

JSONScanner::Step JSONScanner::step(unsigned char c) {
  switch (state_) {
    case kBeginValue:
      return beginValue(c);
    case kBeginValueOrEmpty:
      if (isSpace(c)) return Step::Continue;
      if (c == ']') return afterClose();
      return beginValue(c);
    case kBeginStringOrEmpty:
      if (isSpace(c)) return Step::Continue;
      if (c == '}') return afterClose();
      return beginString(c);
    case kBeginString:
      return beginString(c);
    case kEndValue:
      if (isSpace(c)) return Step::Continue;
      // stack_ cannot be empty here, because kEndValue is set only while something is open.
      switch (stack_.back()) {
        case kObjectKey:
          if (c == ':') {
            // The top entry switches between key and value as the object is read, which is how a
            // ':' is accepted only after a key and a ',' only after a value.
            stack_.back() = kObjectValue;
            state_ = kBeginValue;
            return Step::Continue;
          }
          return fail(c, "after object key");
        case kObjectValue:
          if (c == ',') {
            stack_.back() = kObjectKey;
            state_ = kBeginString;
            return Step::Continue;
          }
          if (c == '}') return afterClose();
          return fail(c, "after object key:value pair");
        case kArrayValue:
          if (c == ',') {
            state_ = kBeginValue;
            return Step::Continue;
          }
          if (c == ']') return afterClose();
          return fail(c, "after array element");
      }
      return Step::Error;
    case kInString:
      return Step::Error;  // handled by scan()
    case kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = kInString;
          return Step::Continue;
        case 'u':
          state_ = kInStringEscU;
          return Step::Continue;
        default:
          return fail(c, "in string escape code");
      }
    case kInStringEscU:
    case kInStringEscU1:
    case kInStringEscU12:
    case kInStringEscU123:
      if (!isHex(c)) return fail(c, "in \\u hexadecimal character escape");
      // Counts the four hex digits by stepping through the states, so their enumerators must keep
      // consecutive values in this order.
      state_ = state_ == kInStringEscU123 ? kInString : static_cast<State>(state_ + 1);
      return Step::Continue;
    case kNeg:
      if (c == '0') {
        state_ = k0;
        return Step::Continue;
      }
      if (c >= '1' && c <= '9') {
        state_ = k1;
        return Step::Continue;
      }
      return fail(c, "in numeric literal");
    // Only k1 takes more digits. After a leading 0 a digit ends the number, so "[01]" fails at the
    // 1 with "after array element".
    case k1:
      if (isDigit(c)) return Step::Continue;
      [[fallthrough]];
    case k0:
      if (c == '.') {
        state_ = kDot;
        return Step::Continue;
      }
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return Step::Continue;
      }
      return endValue(c);
    case kDot:
      if (isDigit(c)) {
        state_ = kDot0;
        return Step::Continue;
      }
      return fail(c, "after decimal point in numeric literal");
    case kDot0:
      if (isDigit(c)) return Step::Continue;
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return Step::Continue;
      }
      return endValue(c);
    // The sign is optional: without one, the byte is judged as kESign would judge it, so at least
    // one digit has to follow in either case.
    case kE:
      if (c == '+' || c == '-') {
        state_ = kESign;
        return Step::Continue;
      }
      [[fallthrough]];
    case kESign:
      if (isDigit(c)) {
        state_ = kE0;
        return Step::Continue;
      }
      return fail(c, "in exponent of numeric literal");
    case kE0:
      if (isDigit(c)) return Step::Continue;
      return endValue(c);
    case kT:
      if (c != 'r') return fail(c, "in literal true (expecting 'r')");
      state_ = kTr;
      return Step::Continue;
    case kTr:
      if (c != 'u') return fail(c, "in literal true (expecting 'u')");
      state_ = kTru;
      return Step::Continue;
    case kTru:
      if (c != 'e') return fail(c, "in literal true (expecting 'e')");
      return afterValue();
    case kF:
      if (c != 'a') return fail(c, "in literal false (expecting 'a')");
      state_ = kFa;
      return Step::Continue;
    case kFa:
      if (c != 'l') return fail(c, "in literal false (expecting 'l')");
      state_ = kFal;
      return Step::Continue;
    case kFal:
      if (c != 's') return fail(c, "in literal false (expecting 's')");
      state_ = kFals;
      return Step::Continue;
    case kFals:
      if (c != 'e') return fail(c, "in literal false (expecting 'e')");
      return afterValue();
    case kN:
      if (c != 'u') return fail(c, "in literal null (expecting 'u')");
      state_ = kNu;
      return Step::Continue;
    case kNu:
      if (c != 'l') return fail(c, "in literal null (expecting 'l')");
      state_ = kNul;
      return Step::Continue;
    case kNul:
      if (c != 'l') return fail(c, "in literal null (expecting 'l')");
      return afterValue();
  }
  return Step::Error;
}

}  // namespace tunnel
