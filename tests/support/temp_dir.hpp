#pragma once
// A fresh directory under the system's temporary directory, made without
// POSIX calls so that tests run the same on Windows.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport {

inline std::filesystem::path makeTempDir(const std::string& prefix) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    if (std::filesystem::create_directory(dir)) return dir;
  }
  throw std::runtime_error("no temporary directory for " + prefix);
}

}  // namespace testsupport
