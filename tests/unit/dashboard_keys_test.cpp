// Which terminal input asks the dashboard to quit. Arrow and function keys
// start with the same byte as ESC, so mistaking them would end the client
// whenever a user scrolls.
#include "dashboard/dashboard_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmora::keyVerdict;
using velmora::quitKeyDecoder;

// Each row is one read into a fresh decoder. A read may hold several keys and a quit anywhere in
// it counts, as in "abq", but a q that belongs to an escape sequence does not. In "\x1b[2 q" the q
// is the final byte that ends the sequence, and in "\x1bOq" it is the key code after ESC O.
TEST(QuitKeys, SingleReads) {
  struct Case {
    const char* name;
    std::string bytes;
    keyVerdict want;
  } cases[] = {
      {"q", "q", keyVerdict::quit},
      {"capital Q", "Q", keyVerdict::quit},
      {"q after other keys", "abq", keyVerdict::quit},
      {"other keys", "x1 \r\n", keyVerdict::none},
      {"ctrl-c byte", "\x03", keyVerdict::none},
      {"lone ESC", "\x1b", keyVerdict::pendingEscape},
      {"ESC twice", "\x1b\x1b", keyVerdict::quit},
      {"arrow up", "\x1b[A", keyVerdict::none},
      {"arrow in application mode", "\x1bOB", keyVerdict::none},
      {"function key with parameters", "\x1b[15~", keyVerdict::none},
      {"cursor-style sequence ending in q", "\x1b[2 q", keyVerdict::none},
      {"keypad 1 in application mode", "\x1bOq", keyVerdict::none},
      {"alt-q", "\x1bq", keyVerdict::none},
      {"arrow then q", "\x1b[Dq", keyVerdict::quit},
      {"arrow then lone ESC", "\x1b[C\x1b", keyVerdict::pendingEscape},
  };
  for (const auto& c : cases) {
    quitKeyDecoder d;
    EXPECT_EQ(d.feed(c.bytes), c.want) << c.name;
  }
}

TEST(QuitKeys, SequenceSplitAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<keyVerdict> want;
  } cases[] = {
      {"arrow split after ESC", {"\x1b", "[A"}, {keyVerdict::pendingEscape, keyVerdict::none}},
      {"arrow split inside parameters", {"\x1b[1", ";5A", "q"}, {keyVerdict::none, keyVerdict::none, keyVerdict::quit}},
      {"q as the final byte of an unfinished sequence", {"\x1b[", "q"}, {keyVerdict::none, keyVerdict::none}},
      {"ESC then ESC in the next read", {"\x1b", "\x1b"}, {keyVerdict::pendingEscape, keyVerdict::quit}},
  };
  // One decoder takes all reads of a row, so what it remembers between them is under test. After
  // "\x1b[" the q of the next read closes the sequence and yields none, while a q following the
  // completed "\x1b[1;5A" quits.
  for (const auto& c : cases) {
    quitKeyDecoder d;
    for (std::size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(d.feed(c.reads[i]), c.want[i]) << c.name << " read " << i;
  }
}

TEST(QuitKeys, EscapeCountsOnlyWhenNothingFollows) {
  quitKeyDecoder d;
  // With no ESC waiting, a timeout means nothing, so a timer that fires late does no harm.
  EXPECT_EQ(d.escapeTimedOut(), keyVerdict::none);
  EXPECT_EQ(d.feed("\x1b"), keyVerdict::pendingEscape);
  EXPECT_EQ(d.escapeTimedOut(), keyVerdict::quit);

  // Once the bracket has arrived the ESC is known to begin a sequence, so a timeout must not turn
  // it into a quit even though the sequence is unfinished.
  quitKeyDecoder inSequence;
  EXPECT_EQ(inSequence.feed("\x1b["), keyVerdict::none);
  EXPECT_EQ(inSequence.escapeTimedOut(), keyVerdict::none);
}

}  // namespace
