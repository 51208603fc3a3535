#pragma once
// What a sealed link reports besides the socket's own errors.
#include <boost/system/error_code.hpp>

#include <type_traits>

namespace relayfloor {

enum class SealedErrc {
  badRecord = 1,  // a record that does not open, or a header no writer makes
  truncated,      // the peer hung up inside a record
};

const boost::system::error_category& sealedCategory();

inline boost::system::error_code make_error_code(SealedErrc e) { return {static_cast<int>(e), sealedCategory()}; }

}  // namespace relayfloor

template <>
struct boost::system::is_error_code_enum<relayfloor::SealedErrc> : std::true_type {};
