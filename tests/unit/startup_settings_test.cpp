// The VELMORA_ settings of the environment: the token file, the metrics
// address, the inspector, and where the command line holds the token.
#include "app/startup.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Runs startup() against a made-up environment and checks what comes back: the settings, or the
// exit status and fatal message of a refused start. Each test fills a map of variables, and run()
// hands that map to startup() as the platform's variable lookup, so a case depends on its own row
// and not on the machine. The token-file tests add a fixture with a temporary directory that holds
// the file a variable points to. Table rows carry the input and the expected text side by side.
// Settings are tested for presence before they are dereferenced.
struct env {
  std::map<std::string, std::string> vars;

  // Takes the arguments by value because it puts the program's path in front of them. The caller's
  // row stays as written, and argument 0 is the program, which shifts every index startup()
  // reports by one.
  startupResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), "/opt/velmora/client");
    startupPlatform p{[] { return std::string("box"); }, [] { return false; },
                      [vars = vars](const std::string& name) -> std::optional<std::string> {
                        // A name not in the map gives nullopt, while one mapped to "  " gives that
                        // text. The blank-value rows below depend on this difference.
                        const auto it = vars.find(name);
                        if (it == vars.end()) return std::nullopt;
                        return it->second;
                      }};
    return startup(args, p);
  }
};

// gtest builds a new fixture object for each test, so the tests never share a directory.
class TokenFile : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the tear-down.
    std::filesystem::remove_all(dir, ignored);
  }
  // Always writes the same file name, so a second call replaces the first content and returns the
  // same path.
  std::string write(const std::string& content) {
    const auto path = dir / "token";
    // Binary mode keeps "\r\n" as two bytes on Windows too. The stream is a temporary that closes
    // at the end of this statement, so the content is on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir = testsupport::makeTempDir("velmora-token-");
};

// Only the outer blanks of the first line go: "\tabc 123\t\nx" loses its tabs and the second line
// but keeps the inner space, giving "abc 123".
TEST_F(TokenFile, FirstLineTrimmedBecomesTheToken) {
  struct row {
    std::string content;
    std::string token;
  };
  for (const auto& r : std::vector<row>{
           {"abc123", "abc123"},
           {"  abc123 \n", "abc123"},
           {"abc123\r\nsecond line\n", "abc123"},
           {"\tabc 123\t\nx", "abc 123"},
       }) {
    // The file has to be written inside the loop, just before the run that reads it, since all
    // rows share one path.
    const env e{{{"VELMORA_TOKEN_FILE", write(r.content)}}};
    const auto got = e.run({"3000"});
    ASSERT_TRUE(got.settings) << got.fatalMessage;
    EXPECT_EQ(got.settings->authToken, r.token) << r.content;
  }
}

TEST_F(TokenFile, AMissingUnreadableOrEmptyFileFailsStartUp) {
  const std::string missing = (dir / "nope").string();
  struct row {
    std::string path;
    std::string message;  // in full, or its start when it ends in "..."
  };
  // The third row writes its file while the table is being built, before the first row is run. The
  // other two rows point elsewhere, so it doesn't disturb them.
  for (const auto& r : std::vector<row>{
           {missing, "[client] VELMORA_TOKEN_FILE: cannot read the token file: open " + missing +
                         ": no such file or directory"},
           // The system's reason differs (a directory opens on Linux and
           // fails to read; Windows refuses to open it).
           {dir.string(), "[client] VELMORA_TOKEN_FILE: cannot read the token file: ..."},
           {write(" \n"), "[client] VELMORA_TOKEN_FILE: the token file " + (dir / "token").string() +
                              " holds no token on its first line"},
       }) {
    const env e{{{"VELMORA_TOKEN_FILE", r.path}}};
    const auto got = e.run({"3000"});
    EXPECT_FALSE(got.settings);
    EXPECT_EQ(got.exitStatus, 1);
    // The size check keeps size() - 3 from wrapping around on a short message, and keeps a bare
    // "..." from matching everything as an empty start.
    if (r.message.size() > 3 && r.message.compare(r.message.size() - 3, 3, "...") == 0) {
      const std::string start = r.message.substr(0, r.message.size() - 3);
      EXPECT_EQ(got.fatalMessage.substr(0, start.size()), start);
      // With the reason left open, the path must still show up in the message.
      EXPECT_NE(got.fatalMessage.find(r.path), std::string::npos) << got.fatalMessage;
    } else {
      EXPECT_EQ(got.fatalMessage, r.message);
    }
  }
}

// The variable names a file that doesn't exist, so a start that succeeds shows it was not opened.
// "-token=" counts as given although its value is empty.
TEST_F(TokenFile, AGivenTokenWinsAndTheFileIsNotRead) {
  const env e{{{"VELMORA_TOKEN_FILE", (dir / "nope").string()}}};
  for (const auto& args : std::vector<std::vector<std::string>>{{"-token", " t1 ", "3000"}, {"-token=", "3000"}}) {
    const auto got = e.run(args);
    ASSERT_TRUE(got.settings) << got.fatalMessage;
    EXPECT_EQ(got.settings->authToken, args[0] == "-token" ? "t1" : "");
  }
  // Unset or blank: no token, as without the setting.
  for (const auto& blank : {env{}, env{{{"VELMORA_TOKEN_FILE", "  "}}}}) {
    const auto got = blank.run({"3000"});
    ASSERT_TRUE(got.settings);
    EXPECT_EQ(got.settings->authToken, "");
  }
}

// Port 0 and an empty host are accepted, and blanks around the value are ignored. 65536 is the
// first number past the 16-bit port range.
TEST(StartupSettings, MetricsAddress) {
  struct row {
    std::string value;
    std::string fatal;  // empty: accepted
  };
  for (const auto& r : std::vector<row>{
           {"127.0.0.1:9464", ""},
           {" localhost:0 ", ""},
           {"[::1]:9464", ""},
           {":9464", ""},
           {"127.0.0.1", "[client] invalid VELMORA_METRICS_ADDR: missing port in address \"127.0.0.1\""},
           {"127.0.0.1:http", "[client] invalid VELMORA_METRICS_ADDR: invalid port \"http\""},
           {"127.0.0.1:65536", "[client] invalid VELMORA_METRICS_ADDR: invalid port \"65536\""},
           {"::1:9464", "[client] invalid VELMORA_METRICS_ADDR: an IPv6 address needs brackets: \"::1:9464\""},
       }) {
    const env e{{{"VELMORA_METRICS_ADDR", r.value}}};
    const auto got = e.run({"3000"});
    if (r.fatal.empty()) {
      ASSERT_TRUE(got.settings) << r.value << ": " << got.fatalMessage;
      EXPECT_FALSE(got.settings->metricsAddr.empty());
    } else {
      EXPECT_EQ(got.exitStatus, 1) << r.value;
      EXPECT_EQ(got.fatalMessage, r.fatal);
    }
  }
  // Unset: no endpoint.
  const auto got = env{}.run({"3000"});
  ASSERT_TRUE(got.settings);
  EXPECT_EQ(got.settings->metricsAddr, "");
}

// The value is read without outer blanks and in either case, and a blank one means off. Only "on"
// requires the metrics address: "off" by itself starts normally.
TEST(StartupSettings, InspectorIsOnOnlyWhenAskedAndNeedsTheMetricsAddress) {
  const std::pair<std::string, std::string> metrics{"VELMORA_METRICS_ADDR", "127.0.0.1:9464"};
  struct row {
    std::map<std::string, std::string> vars;
    // Compared only in accepted rows; a refused row's false is just a filler.
    bool on;
    std::string fatal;  // empty: accepted
  };
  for (const auto& r : std::vector<row>{
           {{metrics}, false, ""},
           {{metrics, {"VELMORA_INSPECT", "on"}}, true, ""},
           {{metrics, {"VELMORA_INSPECT", " ON "}}, true, ""},
           {{metrics, {"VELMORA_INSPECT", "1"}}, true, ""},
           {{metrics, {"VELMORA_INSPECT", "off"}}, false, ""},
           {{metrics, {"VELMORA_INSPECT", "0"}}, false, ""},
           {{metrics, {"VELMORA_INSPECT", "  "}}, false, ""},
           {{{"VELMORA_INSPECT", "off"}}, false, ""},
           {{metrics, {"VELMORA_INSPECT", "loud"}}, false, "[client] invalid VELMORA_INSPECT: want on or off, not \"loud\""},
           {{{"VELMORA_INSPECT", "on"}},
            false,
            "[client] VELMORA_INSPECT needs VELMORA_METRICS_ADDR: the inspector is served there"},
       }) {
    const auto got = env{r.vars}.run({"3000"});
    if (r.fatal.empty()) {
      ASSERT_TRUE(got.settings) << got.fatalMessage;
      EXPECT_EQ(got.settings->inspect, r.on);
    } else {
      EXPECT_EQ(got.exitStatus, 1);
      EXPECT_EQ(got.fatalMessage, r.fatal);
    }
  }
}

// Each expected pair is the argument's index, counting the program as 0, and the offset where the
// token begins in it. "--token=s3cret" gives {1, 8} because "--token=" is 8 characters long; a
// token in an argument of its own has offset 0.
TEST(StartupSettings, WhereTheCommandLineHoldsTheToken) {
  struct row {
    std::vector<std::string> args;
    std::vector<argumentTail> secrets;
  };
  for (const auto& r : std::vector<row>{
           {{"-token", "s3cret", "3000"}, {{2, 0}}},
           {{"--token=s3cret", "3000"}, {{1, 8}}},
           {{"-port", "80", "-token=a", "--token", "b"}, {{3, 7}, {5, 0}}},
           {{"localhost", "3000", "-token", "s3cret"}, {}},  // positional from the first non-flag on
           {{"-ui=false"}, {}},
       }) {
    const auto got = env{}.run(r.args);
    ASSERT_TRUE(got.settings) << got.fatalMessage;
    // Stops here on a size mismatch, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(got.secrets.size(), r.secrets.size()) << r.args[0];
    for (std::size_t i = 0; i < r.secrets.size(); ++i) {
      EXPECT_EQ(got.secrets[i].arg, r.secrets[i].arg);
      EXPECT_EQ(got.secrets[i].offset, r.secrets[i].offset);
    }
  }
}

}  // namespace
}  // namespace velmora
