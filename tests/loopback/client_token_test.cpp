// The token kept out of sight: once start-up has read it, other processes
// no longer find it in the client's command line; and a token file that
// cannot be read stops start-up.
#include "client_process.hpp"
#include "log_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ClientProcess;

// A closed port: the client starts, fails its first attempt and logs it.
const std::vector<std::string> kUnreachable = {"-ui=false", "-server", "127.0.0.1:1"};
const std::string kFirstFailure = "[client] kết nối control thất bại: ";

TEST(ClientToken, AbsentFromTheProcessCommandLineAfterStart) {
  const std::string secret = "tok-9f8e7d6c5b4a";
  struct row {
    std::vector<std::string> tokenArgs;
    std::string shown;  // how the token's arguments read afterwards, NULs as '|'
  };
  for (const auto& r : std::vector<row>{
           {{"-token", secret}, "-token|xxxxxxxxxxxxxxxx|"},
           {{"--token=" + secret}, "--token=xxxxxxxxxxxxxxxx|"},
           {{"-token=first", "--token", secret}, "-token=xxxxx|--token|xxxxxxxxxxxxxxxx|"},
       }) {
    std::vector<std::string> args = kUnreachable;
    args.insert(args.end(), r.tokenArgs.begin(), r.tokenArgs.end());
    args.push_back("3000");
    ClientProcess p(VELMORA_CLIENT_BIN, args);
    ASSERT_GT(p.pid(), 0);
    ASSERT_TRUE(p.waitForError(kFirstFailure, 20s)) << p.standardError();
    std::string cmdline = p.procCmdline();
    for (char& ch : cmdline) {
      if (ch == '\0') ch = '|';
    }
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("first"), std::string::npos) << cmdline;
    // Everything else stays as it was given.
    EXPECT_NE(cmdline.find("|-ui=false|-server|127.0.0.1:1|" + r.shown + "3000|"), std::string::npos) << cmdline;
  }
}

TEST(ClientToken, AMissingTokenFileFailsStartUpWithStatusOne) {
  const std::string missing = "/nonexistent/velmora/token";
  ClientProcess p(VELMORA_CLIENT_BIN, {"-ui=false", "-server", "127.0.0.1:1", "3000"},
                  {"VELMORA_TOKEN_FILE=" + missing});
  ASSERT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(20s), 1);
  const std::string& err = p.standardError();
  ASSERT_TRUE(testsupport::hasLogPrefix(err)) << err;
  EXPECT_EQ(err.substr(testsupport::kLogPrefixSize),
            "[client] VELMORA_TOKEN_FILE: cannot read the token file: open " + missing +
                ": no such file or directory\n");
  // Nothing was dialled.
  EXPECT_EQ(err.find(kFirstFailure), std::string::npos);
}

}  // namespace
