/*
 * Keeps a private key and its certificate chain in one PEM file across restarts, and publishes
 * text files for other programs. Both paths write a complete temporary file beside the target and
 * then give it the final name, so a reader never finds a half-written file under that name. An
 * identity still valid is returned as stored; an absent or expired one is made, written and put in
 * place.
 */
#include "core/kept_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace devserver {

namespace {

constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";

// Reads errno at the moment of the call, so it must run before any cleanup that could change
// errno.
async::Error systemError(const std::string& what) { return async::Error(what + ": " + std::strerror(errno)); }

// The folder; made private to its owner when it is made here.
async::Error ensureDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return async::Error("state folder " + dir + ": " + ec.message());
  // Mode 0700 applies only to a folder made by this call; one already there keeps its mode. EEXIST
  // can also mean a plain file, hence the check below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError("state folder " + dir);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return systemError("state folder " + dir);
  if (!S_ISDIR(st.st_mode)) return async::Error("state folder " + dir + ": not a folder");
  return {};
}

async::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return systemError("open " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes a fresh temporary file next to `path` with `mode`; its name.
async::Result<std::string> writeTemporary(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary name shares the target's folder because rename and link work only within one
  // file system.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return systemError("create " + tmp);
  const char* p = text.data();
  std::size_t left = text.size();
  // mkstemp creates the file for its owner only; fchmod then sets exactly `mode`, whatever the
  // umask.
  bool ok = ::fchmod(fd, mode) == 0;
  // write may take only part of the text, so the loop continues from where it stopped and retries
  // after a signal.
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The contents are flushed before the caller gives the file its final name. errno is saved next
  // because close and unlink may overwrite it.
  ok = ok && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = savedErrno;
    return systemError("write " + tmp);
  }
  return tmp;
}

async::Result<ServerCertificate> parseIdentity(const std::string& path, const std::string& text) {
  const auto certAt = text.find(kCertBegin);
  if (certAt == std::string::npos) return async::Error(path + ": no certificate in it");
  // Everything before the first certificate marker is the key and the rest is the chain, so the
  // file must be written key first.
  ServerCertificate id{text.substr(certAt), text.substr(0, certAt), {}};
  auto pin = leafPin(id.chainPem);
  if (!pin) return async::Error::wrap(path, pin.error());
  id.pin = std::move(*pin);
  return id;
}

async::Result<ServerCertificate> loadIdentity(const std::string& path) {
  auto text = readWhole(path);
  if (!text) return text.error();
  return parseIdentity(path, *text);
}

}  // namespace

async::Result<ServerCertificate> keptIdentity(const std::string& dir, const std::string& name,
                                              const std::function<async::Result<ServerCertificate>()>& make) {
  if (auto err = ensureDir(dir)) return err;
  const std::string path = dir + "/" + name;
  bool expired = false;
  if (::access(path.c_str(), F_OK) == 0) {
    auto kept = loadIdentity(path);
    // A damaged file ends the call here, before `make` could replace an identity that clients have
    // pinned.
    if (!kept) return async::Error(kept.error().text() + " (remove the file to make a new identity)");
    auto old = leafExpired(kept->chainPem);
    if (!old) return async::Error::wrap(path, old.error());
    if (!*old) return kept;
    expired = true;
  }

  auto made = make();
  if (!made) return made.error();
  auto tmp = writeTemporary(path, made->keyPem + made->chainPem, 0600);
  if (!tmp) return tmp.error();
  // Linking, unlike renaming, fails when the name is taken: a server that
  // started at the same moment and kept its identity first is not undone.
  if (expired) {
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
      const auto err = systemError("keep " + path);
      ::unlink(tmp->c_str());
      return err;
    }
  } else if (::link(tmp->c_str(), path.c_str()) != 0) {
    // Read before the calls below can change errno. The loser of the race drops its own identity
    // and returns the winner's from disk.
    const bool taken = errno == EEXIST;
    const auto err = systemError("keep " + path);
    ::unlink(tmp->c_str());
    if (!taken) return err;
    return loadIdentity(path);
  } else {
    ::unlink(tmp->c_str());
  }
  return made;
}

async::Error writePublicFile(const std::string& path, const std::string& text) {
  // Unchanged text leaves the file untouched; one that is missing or cannot be opened is simply
  // written.
  if (auto current = readWhole(path); current && *current == text) return {};
  auto tmp = writeTemporary(path, text, 0644);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const auto err = systemError("write " + path);
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

std::string defaultStateDir() {
  // A relative XDG_CACHE_HOME is ignored in favour of HOME, and an empty HOME counts as unset.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    return std::string(cache) + "/velmora-devserver";
  }
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::string(home) + "/.cache/velmora-devserver";
  }
  return {};
}

}  // namespace devserver
