// Control characters in texts from outside show as escapes on the terminal;
// everything a person reads as text stays as it came.
#include "core/control_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One input and the exact text expected for it; name is printed on failure, because the raw input
// could itself act on the terminal.
struct escapeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(EscapeControls, ControlsShowAsEscapesTextStays) {
  const std::vector<escapeCase> cases = {
      {"empty", "", ""},
      {"plain ASCII", "tunnel.example:40001", "tunnel.example:40001"},
      {"Vietnamese", "không kết nối được máy chủ", "không kết nối được máy chủ"},
      {"other scripts and emoji", "日本語 ✓ 😀 Ελληνικά", "日本語 ✓ 😀 Ελληνικά"},
      {"backslash and quotes are text", R"(a\x1b "b")", R"(a\x1b "b")"},
      {"clear screen", "\x1b[2J\x1b[Hhost", R"(\x1b[2J\x1b[Hhost)"},
      {"clipboard write (OSC 52, BEL-terminated)", "\x1b]52;c;aGk=\x07", R"(\x1b]52;c;aGk=\a)"},
      {"forged log line", "oops\n2024/01/01 00:00:00 [client] ok", R"(oops\n2024/01/01 00:00:00 [client] ok)"},
      {"carriage return over the line", "bad\rgood", R"(bad\rgood)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"NUL and other C0", std::string("a\0b\x01\x1f", 5), R"(a\x00b\x01\x1f)"},
      {"DEL", "a\x7f", R"(a\x7f)"},
      {"C1 CSI as UTF-8", "\xc2\x9b" "2J", R"(\u009b2J)"},
      {"C1 NEL and the first and last C1", "\xc2\x85\xc2\x80\xc2\x9f", R"(\u0085\u0080\u009f)"},
      {"no-break space is text", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"lone 8-bit CSI byte", "\x9b" "2J", R"(\x9b2J)"},
      {"truncated sequence", "host\xc3", R"(host\xc3)"},
      {"control between Vietnamese letters", "Máy\x1b[31mchủ", R"(Máy\x1b[31mchủ)"},
      {"right-to-left override reorders what follows", "ok \u202e}}lanigiro{{", R"(ok \u202e}}lanigiro{{)"},
      {"isolates and marks", "\u2066a\u2069\u200e\u200f\u061c", R"(\u2066a\u2069\u200e\u200f\u061c)"},
      {"invisible space and byte-order mark", "ad\u200bmin\ufeff", R"(ad\u200bmin\ufeff)"},
      {"joiners of scripts and emoji stay", "👩\u200d💻 \u200c", "👩\u200d💻 \u200c"},
  };
  for (const auto& tc : cases) {
    // Backslashes in the input are not doubled, so a typed \x1b and a real ESC byte come out
    // alike. The output is for reading and can't be turned back into the input.
    EXPECT_EQ(velmora::escapeControls(tc.in), tc.want) << tc.name;
  }
}

}  // namespace
