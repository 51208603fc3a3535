#pragma once
// Which code points quoting keeps as they are: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Everything else (controls,
// format characters, other spaces, unassigned and private-use code points)
// is escaped so that a log line never carries invisible or layout-changing
// characters.
#include <cstddef>

namespace velmora {

bool isPrintableRune(char32_t r);

namespace detail {
struct RuneRange {
  char32_t lo;
  char32_t hi;
};
// Sorted, disjoint, inclusive ranges (generated table).
extern const RuneRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;
}  // namespace detail

}  // namespace velmora
