/*
 * Reads a file to its end in chunks of up to 16384 bytes, turning a failed open or read into an
 * error that carries both a text and the system's code.
 */
#include "platform/read_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace velmora {
namespace {

async::Error fileError(const char* op, const std::string& path, int err) {
  const std::error_code code(err, std::system_category());
  std::string reason = code.message();
  // Lowers just a leading ASCII capital: "No such file" becomes "no such file".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return async::Error(std::string(op) + " " + path + ": " + reason,
                      boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace

async::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so the read is repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fileError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace velmora
