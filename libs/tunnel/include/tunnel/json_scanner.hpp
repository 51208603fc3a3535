#pragma once
// Finds where one JSON value ends in bytes that arrive in pieces, checking
// its syntax on the way. It keeps only a small state between pieces, so a
// value split anywhere (inside a string, an escape or a number) resumes
// exactly. Syntax errors are reported as soon as the offending byte is seen,
// without waiting for the rest of the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tunnel {

class JSONScanner {
 public:
  enum class Status { NeedMore, Complete, Failed };

  // Ready for a new value; the first byte scanned must not be white space.
  void reset();

  // Scans buf[pos, len). On Complete, `pos` is just past the value; a number
  // ends at the first byte that cannot continue it, which is left unread.
  Status scan(const unsigned char* buf, std::size_t len, std::size_t& pos);

  // At the end of input: true when what was scanned is a whole value (only
  // a number can be whole without a closing byte).
  bool completeAtEnd() const;

  // The syntax error after Failed, e.g. "invalid character 'x' looking for
  // beginning of value".
  const std::string& error() const { return err_; }

 private:
  enum State : std::uint8_t {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k0,
    k1,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
  };
  enum Parse : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };
  enum class Step { Continue, EndConsumed, EndBefore, Error };

  Step step(unsigned char c);
  Step beginValue(unsigned char c);
  Step beginString(unsigned char c);
  Step endValue(unsigned char c);
  Step afterValue();
  Step afterClose();
  Step push(Parse p);
  Step fail(unsigned char c, const char* context);

  State state_ = kBeginValue;
  std::vector<Parse> stack_;
  std::string err_;
};

}  // namespace tunnel
