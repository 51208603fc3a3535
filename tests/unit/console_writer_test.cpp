// The console writer between the event loops and a terminal: handing text
// over never waits, however long the terminal does; only the newest frame
// is kept; log lines beyond the bound are counted and reported.
#include "core/console_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A terminal that takes nothing until it is let go, and records what it got.
class stalledTerminal {
 public:
  velmora::consoleWriter::outputs outputs() {
    return {[this](std::string_view s) { return take("out:", s); }, [this](std::string_view s) { return take("err:", s); }};
  }
  void release() {
    {
      std::lock_guard g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> written() {
    std::lock_guard g(mu_);
    return written_;
  }
  // Waits until the writer is inside a write that does not return.
  bool waitStuck() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [this] { return stuck_; });
  }

 private:
  bool take(const char* stream, std::string_view s) {
    std::unique_lock lock(mu_);
    stuck_ = !open_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    written_.push_back(stream + std::string(s));
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool stuck_ = false;
  std::vector<std::string> written_;
};

TEST(ConsoleWriter, HandingOverNeverWaitsAndKeepsOnlyTheNewestFrame) {
  stalledTerminal term;
  velmora::consoleWriter writer(4, term.outputs());
  writer.screen("enter");
  ASSERT_TRUE(term.waitStuck());
  const auto start = std::chrono::steady_clock::now();
  // The writer is stuck in its first write; everything after it waits.
  for (int i = 0; i < 100; ++i) {
    writer.frame("frame " + std::to_string(i));
    writer.line("line " + std::to_string(i) + "\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(writer.dropped(), 96u);

  term.release();
  ASSERT_TRUE(writer.flush(5s));
  const auto got = term.written();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), "out:enter");
  EXPECT_EQ(got.back(), "out:frame 99");
  // The first four lines, then the count of what was lost, then no more.
  std::vector<std::string> lines;
  for (const auto& g : got) {
    if (g.rfind("err:", 0) == 0) lines.push_back(g.substr(4));
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("96 log lines dropped"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "line 0\n");
  EXPECT_EQ(lines[4], "line 3\n");
  for (const auto& g : got) {
    if (g.rfind("out:frame", 0) == 0) {
      EXPECT_EQ(g, "out:frame 99");
    }
  }
}

TEST(ConsoleWriter, ScreenTextRunsItsActionOnceWrittenAndDroppedFramesStayUnwritten) {
  stalledTerminal term;
  velmora::consoleWriter writer(16, term.outputs());
  bool leaveWritten = false;
  writer.screen("hold");
  ASSERT_TRUE(term.waitStuck());
  writer.frame("last frame");
  writer.dropFrame();
  writer.screen("leave", [&] { leaveWritten = true; });
  EXPECT_FALSE(writer.flush(50ms));
  EXPECT_FALSE(leaveWritten);
  term.release();
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_TRUE(leaveWritten);
  EXPECT_EQ(term.written(), (std::vector<std::string>{"out:hold", "out:leave"}));
}

}  // namespace

namespace {

// Lines of any length (a server's "error" texts) cost a bounded amount while
// the terminal takes nothing: each is cut with a marker, and the queue holds
// at most kMaxQueuedBytes.
TEST(ConsoleWriter, HugeLinesAreCutAndTheQueueIsBoundedInBytes) {
  using velmora::consoleWriter;
  stalledTerminal term;
  consoleWriter writer(consoleWriter::kDefaultMaxLines, term.outputs());
  writer.screen("enter");
  ASSERT_TRUE(term.waitStuck());
  const std::string huge(256 * 1024, 'e');
  for (int i = 0; i < 1100; ++i) writer.line(huge + "\n");
  term.release();
  ASSERT_TRUE(writer.flush(5s));
  std::size_t queued = 0, kept = 0;
  for (const auto& g : term.written()) {
    if (g.rfind("err:eee", 0) != 0) continue;
    ++kept;
    queued += g.size() - 4;
    EXPECT_LE(g.size() - 4, consoleWriter::kMaxLineBytes + 64);
    EXPECT_NE(g.find(" [... " + std::to_string(huge.size() - consoleWriter::kMaxLineBytes) + " bytes cut]\n"),
              std::string::npos);
  }
  EXPECT_LE(queued, consoleWriter::kMaxQueuedBytes);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(writer.dropped(), 1100u - kept);
  // A cut line holds no more memory than it shows: cut down in place, each
  // queued line kept the whole huge allocation (256 KiB for 8 KiB of text).
  EXPECT_LE(consoleWriter::cutLongLine(huge + "\n").capacity(), consoleWriter::kMaxLineBytes + 64);
}

TEST(ConsoleWriter, CutKeepsWholeCharacters) {
  using velmora::consoleWriter;
  // Three-byte characters across the cut: none is split.
  std::string text;
  while (text.size() < consoleWriter::kMaxLineBytes + 10) text += "ệ";
  const std::string cut = consoleWriter::cutLongLine(text + "\n");
  const std::size_t marker = cut.find(" [... ");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(marker % 3, 0u);
  EXPECT_EQ(cut.substr(0, marker), text.substr(0, marker));
  EXPECT_EQ(consoleWriter::cutLongLine("short\n"), "short\n");
}

}  // namespace
