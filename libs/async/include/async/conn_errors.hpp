#pragma once
// Error codes of our own connections. `closed` is what any operation reports
// once the connection was closed by this process, whatever the platform said.
#include <boost/system/error_code.hpp>

#include <string>

namespace async {

enum class ConnErrc { closed = 1 };

const boost::system::error_category& connCategory();

inline boost::system::error_code make_error_code(ConnErrc e) { return {static_cast<int>(e), connCategory()}; }

// The short, lower-case text of an I/O error as error texts show it: "i/o
// timeout" for a deadline, "operation was canceled" for a cancelled
// operation, "EOF" for the end of a stream.
std::string ioErrorText(const boost::system::error_code& ec);

}  // namespace async

template <>
struct boost::system::is_error_code_enum<async::ConnErrc> : std::true_type {};
