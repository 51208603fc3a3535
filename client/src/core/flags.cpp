/*
 * Parses a command line into variables the caller owns. The definition calls store each default
 * and record the flag in formal_; parse() then looks names up there and writes values straight
 * through the stored pointers, so what was set before a bad argument stays set when it returns an
 * error. It also records which flags were given and where their values stood. The listing is built
 * from the same formal_ entries, using the default kept as text rather than the target's current
 * value.
 */
#include "core/flags.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace velmora {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "_" may only stand between digits (a base prefix counts as a digit).
bool underscoresOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = lowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      // The prefix counts as a digit, so "0x_1f" passes while "_1" does not.
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = lowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end has no digit after it.
  return saw != '_';
}

// A `quoted` word in a help text names the flag's value in the listing
// ("-file path" instead of "-file string") and loses its back quotes.
std::pair<std::optional<std::string>, std::string> unquoteUsage(const std::string& usage) {
  const auto open = usage.find('`');
  if (open == std::string::npos) return {std::nullopt, usage};
  const auto close = usage.find('`', open + 1);
  // A lone back quote names nothing, so the help text stays as written.
  if (close == std::string::npos) return {std::nullopt, usage};
  std::string name = usage.substr(open + 1, close - open - 1);
  return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
}

}  // namespace

// Builds the magnitude unsigned and applies the sign last; `out` is written only on success.
intParseError parseFlagInt(std::string_view s, std::int64_t& out) {
  const std::string_view original = s;
  if (s.empty()) return intParseError::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return intParseError::syntax;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: a bare "0x" falls through to octal, where 'x' is rejected
    // as a digit. A plain "0" leaves nothing to loop over and gives 0.
    const char p = s.size() >= 3 ? lowerASCII(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char raw : s) {
    const char c = lowerASCII(raw);
    unsigned d;
    // Skipped here and checked after the loop against the original text, since the prefix that may
    // precede an underscore is already cut off.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return intParseError::syntax;
    }
    if (d >= base) return intParseError::syntax;
    // Tested before multiplying, as n * base + d would wrap unnoticed. It returns at once, so
    // twenty nines followed by a stray letter count as out of range, not as bad syntax.
    if (n > (UINT64_MAX - d) / base) return intParseError::range;
    n = n * base + d;
  }
  if (underscores && !underscoresOK(original)) return intParseError::syntax;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(INT64_MAX);
  if (!neg && n > kMaxPos) return intParseError::range;
  // The negative side reaches one further: -9223372036854775808 has a magnitude of kMaxPos + 1.
  if (neg && n > kMaxPos + 1) return intParseError::range;
  out = neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return intParseError::none;
}

// Matches whole spellings, so "tRUE" is refused; `out` is untouched on failure.
bool parseFlagBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

flagSet::flagSet(std::string programName) : banner_("Usage of " + programName + ":\n") {}

void flagSet::setBanner(std::string_view banner) { banner_ = std::string(banner); }

void flagSet::define(flag f) {
  if (find(f.name) != nullptr) throw std::logic_error("flag redefined: " + f.name);
  formal_.push_back(std::move(f));
}

// The pointer is good only until the next define(), which may move the vector's elements.
flagSet::flag* flagSet::find(std::string_view name) {
  for (auto& f : formal_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void flagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  define({std::move(name), std::move(usage), target, std::move(def)});
}

void flagSet::intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  define({std::move(name), std::move(usage), target, std::to_string(def)});
}

void flagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  define({std::move(name), std::move(usage), target, def ? "true" : "false"});
}

flagParseOutcome flagSet::parse(const std::vector<std::string>& argv) {
  const auto fail = [this](std::string line) {
    return flagParseOutcome{flagParseOutcome::kind::error, line + "\n" + usage()};
  };
  std::size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone is an argument too
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // Steps past the "--" so that it does not end up in args_.
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(s));

    bool hasValue = false;
    std::string value;
    valuePlace place{i, 0};
    // For "--port=80" the name starts at 2 and the '=' is its fifth character, eq 4, so the
    // value's offset is 2 + 4 + 1 = 7. Later '=' signs belong to the value.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      place.offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    flag* f = find(name);
    if (f == nullptr) {
      // Reached only when the set has no flag of that name, so a program may define its own "h" or
      // "help".
      if (name == "help" || name == "h") return {flagParseOutcome::kind::help, usage()};
      return fail("flag provided but not defined: -" + std::string(name));
    }

    // A boolean never takes the next argument: "-v false" sets v to true, and "false" then ends
    // the flags.
    if (auto* b = std::get_if<bool*>(&f->target)) {
      if (!hasValue) {
        **b = true;
      } else if (!parseFlagBool(value, **b)) {
        return fail("invalid boolean value " + quoteText(value) + " for -" + f->name + ": parse error");
      }
    } else {
      // The next argument is taken whatever it looks like, so "-n -5" yields -5. Advancing i keeps
      // the loop from reading it as a flag, and the place then points at that argument from its
      // first byte.
      if (!hasValue && i + 1 < argv.size()) {
        value = argv[++i];
        hasValue = true;
        place = {i, 0};
      }
      if (!hasValue) return fail("flag needs an argument: -" + f->name);
      if (auto* str = std::get_if<std::string*>(&f->target)) {
        **str = value;
      } else {
        std::int64_t n = 0;
        const auto err = parseFlagInt(value, n);
        if (err != intParseError::none) {
          return fail("invalid value " + quoteText(value) + " for flag -" + f->name + ": " +
                      (err == intParseError::range ? "value out of range" : "parse error"));
        }
        *std::get<std::int64_t*>(f->target) = n;
      }
    }
    actual_.insert(f->name);
    // A repeated flag keeps its last value but adds a place each time; a bare boolean has no value
    // and adds none.
    if (hasValue) places_[f->name].push_back(place);
  }
  // Reached only on success; help and errors return earlier and leave args_ as it was.
  args_.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(i, argv.size())), argv.end());
  return {};
}

std::vector<flagSet::valuePlace> flagSet::valuePlaces(std::string_view name) const {
  const auto it = places_.find(std::string(name));
  return it == places_.end() ? std::vector<valuePlace>{} : it->second;
}

std::string flagSet::usage() const { return banner_ + defaults(); }

std::string flagSet::defaults() const {
  // Pointers are sorted, so formal_ keeps its order of definition.
  std::vector<const flag*> sorted;
  for (const auto& f : formal_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });

  std::string out;
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    const bool isBool = std::holds_alternative<bool*>(f->target);
    const bool isString = std::holds_alternative<std::string*>(f->target);
    auto [valueName, help] = unquoteUsage(f->usage);
    if (!valueName) valueName = isBool ? "" : isString ? "string" : "int";
    if (!valueName->empty()) line += " " + *valueName;
    // A one-letter boolean keeps its help on the same line; everything else
    // gets an indented line of its own (four blanks and a tab line up with
    // both 4- and 8-column tab stops).
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text are indented to line up under the first.
    for (const char c : help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Defaults of false, 0 and the empty string are left out of the listing.
    const bool zero = isBool ? f->defValue == "false" : isString ? f->defValue.empty() : f->defValue == "0";
    if (!zero) line += " (default " + (isString ? quoteText(f->defValue) : f->defValue) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace velmora
