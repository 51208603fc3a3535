/*
 * Parses arguments into a name-to-value map that text and number then look up; parsing stops at
 * the first error, keeping the flags stored before it.
 */
#include "flags.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace loadgen {

std::optional<std::string> Flags::parse(int argc, char** argv, const std::vector<std::string>& known) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return "unexpected argument: " + std::string(arg);
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string name(arg), value;
    // Splits at the first '=', so `-a=b=c` gives a the value "b=c". Otherwise the next argument is
    // the value even if it starts with a dash.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return "flag needs a value: -" + name;
    }
    if (std::none_of(known.begin(), known.end(), [&](const std::string& k) { return name == k; })) {
      return "unknown flag: -" + name;
    }
    // A repeated flag overwrites the earlier value.
    values_[name] = value;
  }
  return std::nullopt;
}

std::string Flags::text(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::optional<std::uint64_t> Flags::number(const std::string& name, std::uint64_t fallback) const {
  auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  const std::string& s = it->second;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit: "12x" yields 12 with `end` before the x, so it is
  // refused. Overflow sets ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace loadgen
