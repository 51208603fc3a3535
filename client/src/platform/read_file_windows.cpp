#include "platform/read_file.hpp"

#include "platform/wide_text.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace velmora {
namespace {

// The C runtime's errno, so that the reasons read as they do on other
// systems ("no such file or directory").
async::Error fileError(const char* op, const std::string& path, int err) {
  std::string reason = std::generic_category().message(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return async::Error(std::string(op) + " " + path + ": " + reason,
                      boost::system::error_code(err, boost::system::generic_category()));
}

}  // namespace

// Paths are UTF-8 inside the program; the wide call reaches every file name
// whatever the system's code page.
async::Result<std::string> readWholeFile(const std::string& path) {
  std::FILE* f = _wfopen(platform::wideFromUTF8(path).c_str(), L"rbN");
  if (f == nullptr) return fileError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    if (n == sizeof buf) continue;
    if (std::ferror(f)) {
      const int err = errno;
      std::fclose(f);
      return fileError("read", path, err);
    }
    break;
  }
  std::fclose(f);
  return data;
}

}  // namespace velmora
