#include "platform/console.hpp"
#include "platform/read_file.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

// Points standard output at `fd` for the life of the object.
class stdoutRedirect {
 public:
  explicit stdoutRedirect(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
  }
  ~stdoutRedirect() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(Console, OnlyATerminalCountsAsInteractive) {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);

  {
    stdoutRedirect r(null);
    EXPECT_FALSE(isInteractiveConsole());
  }
  {
    stdoutRedirect r(pipeFds[1]);
    EXPECT_FALSE(isInteractiveConsole());
  }
  {
    stdoutRedirect r(terminal);
    EXPECT_TRUE(isInteractiveConsole());
  }
  for (const int fd : {null, pipeFds[0], pipeFds[1], terminal, master}) close(fd);
}

// Opening a directory succeeds here; reading it is what fails.
TEST(PosixFiles, ADirectoryFailsOnRead) {
  const auto dir = testsupport::makeTempDir("velmora-posix-files-");
  auto r = readWholeFile(dir.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora
