#include "platform/environment.hpp"

#include "platform/wide_text.hpp"

#include <cstdlib>

namespace velmora::platform {

std::optional<std::string> environmentValue(const std::string& name) {
  // The wide form: a path in the user's own script survives the code page.
  const wchar_t* v = _wgetenv(wideFromUTF8(name).c_str());
  if (v == nullptr) return std::nullopt;
  return utf8FromWide(v);
}

}  // namespace velmora::platform
