/*
 * Checks a command-line flag parser from three sides: parsing whole argument lists, printing the
 * usage text and reading integers. Flags are first registered with the address of a variable and a
 * default; parse then writes into those variables and returns an outcome with the kind of result,
 * the text to print and an exit status. Arguments that are not flags stay available from args, and
 * isSet tells whether a flag was given. A new sample is built for each parsing case, so no value
 * or set mark carries over.
 */
#include "core/flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A set with one flag of each kind, the shapes the client's own flags take.
struct sample {
  std::string name;
  // The initial 0 here and false for ui differ from the registered defaults of 80 and true, so a
  // case without flags passes only if the defaults really get stored.
  std::int64_t port = 0;
  bool ui = false;
  bool v = false;
  flagSet fs{"prog"};

  // The flag set is given the addresses of this object's own fields. Don't copy a sample: the
  // copy's flag set would still refer to the fields of the first one.
  sample() {
    fs.stringVar(&name, "name", "def", "a name");
    fs.intVar(&port, "port", 80, "a port");
    fs.boolVar(&ui, "ui", true, "dashboard");
    fs.boolVar(&v, "v", false, "verbose");
  }
};

// The fields after errorLine default to what an empty command line gives, so a row spells out only
// what its arguments change. They are compared only when the result is ok.
struct parseCase {
  std::vector<std::string> args;
  flagParseOutcome::kind result;
  std::string errorLine;  // first line of the output for errors
  std::string name = "def";
  std::int64_t port = 80;
  bool ui = true;
  std::vector<std::string> rest = {};
  // Names of the flags that must count as set; any flag not listed here must report unset.
  std::vector<std::string> given = {};
};

TEST(FlagSet, ParsesConventionalCommandLines) {
  using K = flagParseOutcome::kind;
  // In the rows below, the last value wins when a flag is repeated, as with port 3000 and then
  // 4000. A leading 0 means octal, so 010 is 8 and 08 is an error. Help ends the parsing at once,
  // which is why the undefined -x after -h goes unreported. Messages name a flag with one dash
  // even if it was typed with two.
  const std::vector<parseCase> cases = {
      {{}, K::ok, ""},
      {{"-name", "x"}, K::ok, "", "x", 80, true, {}, {"name"}},
      {{"--name=x"}, K::ok, "", "x", 80, true, {}, {"name"}},
      {{"-name="}, K::ok, "", "", 80, true, {}, {"name"}},
      {{"-name", "-port"}, K::ok, "", "-port", 80, true, {}, {"name"}},  // a value may look like a flag
      {{"-name=a=b"}, K::ok, "", "a=b", 80, true, {}, {"name"}},
      {{"-port", "3000", "-port=4000"}, K::ok, "", "def", 4000, true, {}, {"port"}},
      {{"-port", "0x10"}, K::ok, "", "def", 16, true, {}, {"port"}},
      {{"-port", "010"}, K::ok, "", "def", 8, true, {}, {"port"}},
      {{"-port", "-5"}, K::ok, "", "def", -5, true, {}, {"port"}},
      {{"-port", "1_000"}, K::ok, "", "def", 1000, true, {}, {"port"}},
      // Booleans never take the next argument.
      {{"-ui", "false"}, K::ok, "", "def", 80, true, {"false"}, {"ui"}},
      {{"-ui=false"}, K::ok, "", "def", 80, false, {}, {"ui"}},
      {{"--ui=0"}, K::ok, "", "def", 80, false, {}, {"ui"}},
      {{"-ui=F"}, K::ok, "", "def", 80, false, {}, {"ui"}},
      {{"-ui=false", "-ui"}, K::ok, "", "def", 80, true, {}, {"ui"}},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"3000", "-port", "1"}, K::ok, "", "def", 80, true, {"3000", "-port", "1"}},
      {{"-port", "1", "host", "2"}, K::ok, "", "def", 1, true, {"host", "2"}, {"port"}},
      {{"-", "-port", "1"}, K::ok, "", "def", 80, true, {"-", "-port", "1"}},
      {{"--", "-port", "1"}, K::ok, "", "def", 80, true, {"-port", "1"}},
      {{"-port", "1", "--"}, K::ok, "", "def", 1, true, {}, {"port"}},
      // Help, and each kind of bad flag.
      {{"-h"}, K::help, ""},
      {{"-help"}, K::help, ""},
      {{"--help"}, K::help, ""},
      {{"-port", "1", "-h", "-x"}, K::help, ""},
      {{"-x"}, K::error, "flag provided but not defined: -x"},
      {{"--x=1"}, K::error, "flag provided but not defined: -x"},
      {{"-port", "abc"}, K::error, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, K::error, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "1__0"}, K::error, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "08"}, K::error, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, K::error,
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port"}, K::error, "flag needs an argument: -port"},
      {{"-name"}, K::error, "flag needs an argument: -name"},
      {{"-ui=maybe"}, K::error, "invalid boolean value \"maybe\" for -ui: parse error"},
      {{"---port"}, K::error, "bad flag syntax: ---port"},
      {{"-=1"}, K::error, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    sample s;
    const auto out = s.fs.parse(c.args);
    ASSERT_EQ(out.result, c.result);
    if (c.result == K::ok) {
      EXPECT_EQ(out.output, "");
      EXPECT_EQ(s.name, c.name);
      EXPECT_EQ(s.port, c.port);
      EXPECT_EQ(s.ui, c.ui);
      EXPECT_EQ(s.fs.args(), c.rest);
      // A flag counts as set because it was given, not because its value differs: -ui=false
      // followed by -ui ends at the default true and still has to be reported.
      for (const auto* n : {"name", "port", "ui", "v"}) {
        const bool want = std::find(c.given.begin(), c.given.end(), n) != c.given.end();
        EXPECT_EQ(s.fs.isSet(n), want) << n;
      }
    } else if (c.result == K::help) {
      EXPECT_EQ(out.exitStatus(), 0);
      EXPECT_EQ(out.output, s.fs.usage());
    } else {
      EXPECT_EQ(out.exitStatus(), 2);
      // The error line comes first and the full usage follows, so changing the usage text can't
      // break these rows.
      EXPECT_EQ(out.output, c.errorLine + "\n" + s.fs.usage());
    }
  }
}

// Defaults that are empty, 0 or false are not shown. A string default is printed quoted and
// escaped, so the tab in it appears as \t. The word in backquotes in the help of config replaces
// the type name and loses its quotes, and a second help line gets the same indent. A one-letter
// boolean is short enough to keep its help on the same line.
TEST(FlagSet, UsageListsFlagsAlphabeticallyWithNonZeroDefaults) {
  std::string s1, s2, file;
  std::int64_t n1 = 0, n2 = 0;
  bool b1 = false, b2 = false, b3 = false;
  flagSet fs("prog");
  // Registered first but expected last, which shows that the listing is sorted by name and not by
  // registration.
  fs.stringVar(&s1, "zeta", "", "empty default");
  fs.stringVar(&s2, "alpha", "local\thost", "quoted default");
  fs.intVar(&n1, "count", 0, "zero default");
  fs.intVar(&n2, "port", 80, "Port nội bộ");
  fs.boolVar(&b1, "on", true, "true default");
  fs.boolVar(&b2, "off", false, "false default");
  fs.boolVar(&b3, "q", false, "one-letter boolean");
  fs.stringVar(&file, "config", "", "read `path` settings\nsecond line");
  fs.setBanner("Banner v1\n");
  EXPECT_EQ(fs.usage(),
            "Banner v1\n"
            "  -alpha string\n    \tquoted default (default \"local\\thost\")\n"
            "  -config path\n    \tread path settings\n    \tsecond line\n"
            "  -count int\n    \tzero default\n"
            "  -off\n    \tfalse default\n"
            "  -on\n    \ttrue default (default true)\n"
            "  -port int\n    \tPort nội bộ (default 80)\n"
            "  -q\tone-letter boolean\n"
            "  -zeta string\n    \tempty default\n");

  // Without a banner the usage opens with a standard line that holds the program name just as it
  // was passed, path included.
  flagSet plain("/usr/bin/tool");
  EXPECT_EQ(plain.usage(), "Usage of /usr/bin/tool:\n");
}

TEST(FlagSet, RedefinitionIsAProgrammingError) {
  std::string a, b;
  flagSet fs("prog");
  fs.stringVar(&a, "x", "", "");
  // A repeated name can only come from the code, not from a user's arguments, so it throws at
  // registration and does not wait for parse to report it.
  EXPECT_THROW(fs.stringVar(&b, "x", "", ""), std::logic_error);
}

struct intCase {
  std::string in;
  intParseError err;
  // Compared only when err is none, so the failing rows leave it out.
  std::int64_t value = 0;
};

TEST(ParseFlagInt, BasesSignsAndLimits) {
  // The smallest value is one further from zero than the largest, so 9223372036854775808 fits with
  // a minus sign and is out of range without one. Underscores may separate digits or follow a base
  // prefix, as in 0x_1F, but may not begin or end the number. A prefix with no digits after it is
  // a syntax error, not zero.
  const std::vector<intCase> cases = {
      {"0", intParseError::none, 0},
      {"+7", intParseError::none, 7},
      {"0b101", intParseError::none, 5},
      {"0o17", intParseError::none, 15},
      {"0XfF", intParseError::none, 255},
      {"0x_1F", intParseError::none, 31},
      {"-9223372036854775808", intParseError::none, INT64_MIN},
      {"9223372036854775807", intParseError::none, INT64_MAX},
      {"9223372036854775808", intParseError::range},
      {"-9223372036854775809", intParseError::range},
      {"99999999999999999999999", intParseError::range},
      {"", intParseError::syntax},
      {"-", intParseError::syntax},
      {"0x", intParseError::syntax},
      {" 1", intParseError::syntax},
      {"1 ", intParseError::syntax},
      {"_1", intParseError::syntax},
      {"1_", intParseError::syntax},
      {"0b2", intParseError::syntax},
      {"1e3", intParseError::syntax},
  };
  for (const auto& c : cases) {
    // No row expects -42, so a call that reports success without storing a result is caught, even
    // where the expected value is 0.
    std::int64_t v = -42;
    EXPECT_EQ(parseFlagInt(c.in, v), c.err) << c.in;
    if (c.err == intParseError::none) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
}

}  // namespace
}  // namespace velmora
