#pragma once
// Errors as values. An Error carries the exact text the caller must see and,
// when it came from the platform, the system code it started from, so callers
// can still recognise end-of-stream or a time-out after the text was wrapped.
#include <string>
#include <boost/system/error_code.hpp>
#include <utility>
#include <variant>

namespace async {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, boost::system::error_code code = {})
      : text_(std::move(text)), code_(code), set_(true) {}
  static Error fromCode(boost::system::error_code code) { return Error(code.message(), code); }

  // "prefix: cause", keeping the cause's code.
  static Error wrap(const std::string& prefix, const Error& cause) {
    return Error(prefix + ": " + cause.text_, cause.code_);
  }

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  boost::system::error_code code() const { return code_; }

 private:
  std::string text_;
  boost::system::error_code code_;
  bool set_ = false;
};

// A value or the Error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace async
