#pragma once
// Where each argument of a Windows command line lies in the raw text, split
// by the rules the system's own splitter (CommandLineToArgvW) applies:
// blanks separate arguments outside quotes; 2n backslashes before a quote
// give n backslashes and the quote opens or closes a quoted part; 2n+1 give
// n backslashes and a literal quote; other backslashes are literal; "" in a
// quoted part is a literal quote. The program name is taken up to its
// closing quote, or up to the first blank, with no escapes.
//
// Portable, so the rules are tested on every build; only the Windows side
// uses it.
#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::platform {

struct rawArgument {
  // Raw index of each character of the argument as parsed.
  std::vector<std::size_t> chars;
  // Raw index just past the argument.
  std::size_t end = 0;
};

template <class Ch>
std::vector<rawArgument> splitCommandLine(std::basic_string_view<Ch> s) {
  const auto blank = [](Ch c) { return c == Ch(' ') || c == Ch('\t'); };
  std::vector<rawArgument> out;
  std::size_t i = 0;

  rawArgument program;
  if (i < s.size() && s[i] == Ch('"')) {
    for (++i; i < s.size() && s[i] != Ch('"'); ++i) program.chars.push_back(i);
    if (i < s.size()) ++i;
  }
  for (; i < s.size() && !blank(s[i]); ++i) program.chars.push_back(i);
  program.end = i;
  out.push_back(std::move(program));

  for (;;) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size()) break;
    rawArgument a;
    bool quoted = false;
    while (i < s.size() && (quoted || !blank(s[i]))) {
      if (s[i] == Ch('\\')) {
        std::size_t n = 0;
        while (i + n < s.size() && s[i + n] == Ch('\\')) ++n;
        if (i + n < s.size() && s[i + n] == Ch('"')) {
          // Half the backslashes are kept; the last of an odd run escapes
          // the quote.
          for (std::size_t k = 0; k < n / 2; ++k) a.chars.push_back(i + 2 * k + 1);
          i += n;
          if (n % 2 == 1) {
            a.chars.push_back(i);
            ++i;
          }
          continue;
        }
        for (std::size_t k = 0; k < n; ++k) a.chars.push_back(i + k);
        i += n;
        continue;
      }
      if (s[i] == Ch('"')) {
        if (quoted && i + 1 < s.size() && s[i + 1] == Ch('"')) {
          a.chars.push_back(i + 1);
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      a.chars.push_back(i++);
    }
    a.end = i;
    out.push_back(std::move(a));
  }
  return out;
}

// Overwrites, in `s`, the characters of argument `arg` from its `offset`-th
// parsed character on with `mask`. Quotes and backslashes stay, so the text
// still splits into the same arguments.
template <class Ch>
void maskArgumentTail(Ch* s, std::size_t size, std::size_t arg, std::size_t offset, Ch mask) {
  const auto args = splitCommandLine(std::basic_string_view<Ch>(s, size));
  if (arg >= args.size()) return;
  const auto& chars = args[arg].chars;
  for (std::size_t k = offset; k < chars.size(); ++k) {
    Ch& c = s[chars[k]];
    if (c != Ch('"') && c != Ch('\\')) c = mask;
  }
}

}  // namespace velmora::platform
