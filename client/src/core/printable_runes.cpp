/*
 * Answers ASCII by comparison alone and finds other code points by binary search in the sorted
 * range table.
 */
#include "core/printable_runes.hpp"

#include <algorithm>

namespace velmora {

bool isPrintableRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;  // the hot path for log texts
  const auto* begin = detail::kPrintableRanges;
  const auto* end = begin + detail::kPrintableRangeCount;
  const auto* it = std::upper_bound(begin, end, r, [](char32_t v, const detail::RuneRange& range) {
    return v < range.lo;
  });
  // `it` at `begin` means that r lies below the first range.
  return it != begin && r <= (it - 1)->hi;
}

}  // namespace velmora
