#pragma once
// Windows speaks UTF-16 where the program speaks UTF-8. Used by the Windows
// implementations only.
#include <string>
#include <string_view>

namespace velmora::platform {

// Invalid UTF-8 becomes U+FFFD rather than failing: a console line with one
// bad byte is still worth showing.
std::wstring wideFromUTF8(std::string_view text);

std::string utf8FromWide(std::wstring_view text);

}  // namespace velmora::platform
