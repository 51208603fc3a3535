#pragma once
// The 36-character UUID text form: hexadecimal digits in groups of 8, 4, 4, 4
// and 12, hyphens at offsets 8, 13, 18 and 23, digits in either case. Client
// IDs and session IDs of public UDP are compared byte for byte, so only this
// exact form is accepted: no braces, no "urn:uuid:" prefix, no bare 32 digits.
#include <string_view>

namespace tunnel {

bool IsUUIDText(std::string_view text);

}  // namespace tunnel
