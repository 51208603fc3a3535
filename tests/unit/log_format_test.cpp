/*
 * Checks the text helpers behind the log and the path of a line from logLine to its sink. Quoting,
 * durations and trimming are driven through tables of input and expected text. The line tests
 * share a fixture that puts a collecting sink in place before each test and takes it out
 * afterwards, so they see exactly what would have been written. They rely on a prefix of 20
 * characters, a date and a time with a space after each, and cut it off with substr(20).
 */
#include "core/log.hpp"
#include "core/text.hpp"
#include "log_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct quoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteText, EscapesLikeTheQuotedVerb) {
  const std::vector<quoteCase> cases = {
      {"", R"("")"},
      {"3000", R"("3000")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Máy chủ đã từ chối", "\"Máy chủ đã từ chối\""},
      {"日本語 ✓ 😀", "\"日本語 ✓ 😀\""},
      {"\xff", R"("\xff")"},                          // invalid byte
      {"a\xc3", R"("a\xc3")"},                        // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is printable
      {"\xc2\x80", R"("\u0080")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xee\x80\x80", R"("\ue000")"},                // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (format, plane 14)
      {std::string("\xf0\x9f\x98\x80\x00x", 6), std::string("\"\xf0\x9f\x98\x80\\x00x\"")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.in), c.want) << "input bytes: " << c.in;
  }
}

struct durationCase {
  nanoseconds in;
  std::string want;
};

TEST(FormatDuration, ShortForm) {
  // Below one second a single unit with a fraction is used, and digits are not rounded away:
  // 999999999 ns stays 999.999999ms. From one minute up the smaller units are written even when
  // zero, as in 1h0m0s. INT64_MIN has no positive counterpart in 64 bits, so its sign needs care;
  // its last digit is 8 where the maximum has 7.
  const std::vector<durationCase> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1µs"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(1), "1ms"},
      {milliseconds(500), "500ms"},
      {microseconds(12345), "12.345ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(10), "10s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3), "1h2m0.003s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(-1500), "-1.5µs"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view is copied into a string, as the sink cannot count on it after the call. Nothing
    // here locks the vector, so the test with several threads depends on logLine calling the sink
    // one line at a time.
    setLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, which is destroyed after each test. Left in place,
  // the next log line would write into a dead object.
  void TearDown() override { setLogSink(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(LogCapture, LinesCarryLocalTimePrefixAndOneNewline) {
  logLine("[client] port không hợp lệ: \"0\"");
  logLine("already ends\n");
  logLine("");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_TRUE(testsupport::hasLogPrefix(l)) << l;
    // Twenty characters of prefix and the newline make the shortest line, the one from an empty
    // message. This also keeps substr(20) below from throwing.
    ASSERT_GE(l.size(), 21u);
    EXPECT_EQ(l.back(), '\n');
    // The first newline is also the last character, so a message that already ends in one does not
    // get a second.
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
  }
  EXPECT_EQ(lines[0].substr(20), "[client] port không hợp lệ: \"0\"\n");
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

TEST_F(LogCapture, ServerTextsCannotDriveTheTerminal) {
  // What a hostile server might send as an error text: clear the screen,
  // then a forged line of our own.
  const std::string fromServer = "\x1b[2J\x1b[Hmáy chủ\n2024/01/01 00:00:00 [client] đăng ký thành công";
  // The escape byte must arrive as the four characters \x1b and the inner newline as \n, which
  // keeps the forged entry on the same line. The Vietnamese letters stay readable.
  logLine("[client] server báo lỗi: " + fromServer);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20),
            "[client] server báo lỗi: \\x1b[2J\\x1b[Hmáy chủ\\n2024/01/01 00:00:00 [client] đăng ký thành công\n");
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

TEST_F(LogCapture, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string msg(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(msg);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& l : lines) {
    // Which thread wrote a line is unknown, so the body is compared with its own first letter; two
    // mixed messages would differ somewhere. The length is 20 + 100 + 1 = 121.
    const std::string body = l.substr(20, 100);
    EXPECT_EQ(body, std::string(100, body[0]));
    EXPECT_EQ(l.size(), 121u);
  }
}

struct trimCase {
  std::string in;
  std::string want;
};

TEST(TrimSpace, UnicodeWhiteSpaceOnlyAtTheEnds) {
  // The lone \xc2 at the end is also the first byte of the no-break space and of NEL, so trimming
  // must match whole characters and not single bytes.
  const std::vector<trimCase> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f abc \n", "abc"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},       // no-break and ideographic spaces
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},    // zero-width space is not white space
      {"a b", "a b"},
      {"x\xc2", "x\xc2"},                    // a broken tail is kept
      {"\xc2\x85y\xc2\x85", "y"},            // NEL
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora
