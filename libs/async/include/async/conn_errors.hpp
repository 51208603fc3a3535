#pragma once
// Error codes of our own connections. `closed` is what any operation reports
// once the connection was closed by this process, whatever the platform said.
#include <boost/system/error_code.hpp>

namespace async {

enum class ConnErrc { closed = 1 };

const boost::system::error_category& connCategory();

inline boost::system::error_code make_error_code(ConnErrc e) { return {static_cast<int>(e), connCategory()}; }

}  // namespace async

template <>
struct boost::system::is_error_code_enum<async::ConnErrc> : std::true_type {};
