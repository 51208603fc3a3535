// Runs the built client program as a child process: the texts and exit
// statuses of the command line are part of its interface.
#include "log_lines.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct processResult {
  int status = -1;
  std::string out;
  std::string err;
};

processResult runClient(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);

  std::vector<std::string> argvText{VELMORA_CLIENT_BIN};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, VELMORA_CLIENT_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  processResult result;
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  // Drain both pipes together so neither child stream can fill up and stall.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

TEST(ClientBinary, VersionReportIsExactlyOneJSONLine) {
  const auto r = runClient({"-version", "-port", "0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"version":"4.2.0","capabilities":["http-stream-v1","connector-wss-v1","local-url-v1","public-udp-v1"]})"
            "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ClientBinary, ExitStatusesAndWhereTextsGo) {
  // Help and bad flags: usage on standard error, nothing on standard output.
  auto r = runClient({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Velmora v4.2.0 Client\n  -cert-pin string\n", 0), 0u) << r.err;

  r = runClient({"-nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nope\nVelmora v4.2.0 Client\n", 0), 0u) << r.err;

  // A failed check: one dated log line and status 1.
  r = runClient({"0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(testsupport::hasLogPrefix(r.err)) << r.err;
  EXPECT_EQ(r.err.substr(testsupport::kLogPrefixSize), "[client] port không hợp lệ: \"0\"\n");
}

}  // namespace
