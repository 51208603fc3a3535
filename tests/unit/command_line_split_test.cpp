// Where each argument of a Windows command line lies, and the token masked
// there without changing how the line splits.
#include "platform/command_line_split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::platform {
namespace {

// Rebuilds the text of each argument by picking line[i] for the indexes in chars. Quotes and
// backslashes that only steer the splitting have no index there, so they vanish from the result.
std::vector<std::string> parsed(const std::string& line) {
  std::vector<std::string> out;
  for (const auto& a : splitCommandLine(std::string_view(line))) {
    std::string s;
    for (const auto i : a.chars) s += line[i];
    out.push_back(s);
  }
  return out;
}

TEST(CommandLineSplit, FollowsTheSystemSplitter) {
  struct row {
    std::string line;
    std::vector<std::string> args;
  };
  for (const auto& r : std::vector<row>{
           {R"(client.exe -token abc 3000)", {"client.exe", "-token", "abc", "3000"}},
           {R"("C:\Program Files\v\client.exe"  -token   "a b")", {R"(C:\Program Files\v\client.exe)", "-token", "a b"}},
           {R"(c.exe a\\b "x\"y" \\\"q "e\\")", {"c.exe", R"(a\\b)", R"(x"y)", R"(\"q)", R"(e\)"}},
           {R"(c.exe "a""b" -token="s e")", {"c.exe", R"(a"b)", "-token=s e"}},
           {"c.exe\t-x\t", {"c.exe", "-x"}},
       }) {
    EXPECT_EQ(parsed(r.line), r.args) << r.line;
  }
}

TEST(CommandLineSplit, MaskingKeepsTheArgumentsApart) {
  struct row {
    std::string line;
    std::size_t arg, offset;
    std::string masked;
  };
  // The offset counts characters within the argument, so 8 skips --token= and leaves the flag name
  // readable. In "x\"y" the escaped quote is kept, since overwriting it would change where the
  // argument ends.
  for (const auto& r : std::vector<row>{
           {R"(c.exe -token abc 3000)", 2, 0, R"(c.exe -token xxx 3000)"},
           {R"(c.exe --token="a b" 3000)", 1, 8, R"(c.exe --token="xxx" 3000)"},
           {R"(c.exe -token "x\"y" 3000)", 2, 0, R"(c.exe -token "x\"x" 3000)"},
           {R"(c.exe -token abc)", 7, 0, R"(c.exe -token abc)"},  // no such argument: unchanged
       }) {
    std::string s = r.line;
    const auto before = parsed(s);
    maskArgumentTail(s.data(), s.size(), r.arg, r.offset, 'x');
    EXPECT_EQ(s, r.masked);
    EXPECT_EQ(parsed(s).size(), before.size());
  }
  // The same call works on wide text, with a wide mask character.
  std::wstring w = L"c.exe -token secret";
  maskArgumentTail(w.data(), w.size(), 2, 0, L'x');
  EXPECT_EQ(w, L"c.exe -token xxxxxx");
}

}  // namespace
}  // namespace velmora::platform
