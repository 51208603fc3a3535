#pragma once
// A small command-line flag parser with the usual conventions: one or two
// dashes; a value as "-name=value" or as the next argument; booleans take no
// next argument and are switched off only as "-name=false"; parsing stops at
// the first non-flag argument or after a lone "--". It never exits or writes
// by itself: the caller gets the text for standard error and the exit status,
// so a whole command line can be tested in-process.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

struct flagParseOutcome {
  enum class kind { ok, help, error };
  kind result = kind::ok;
  // For standard error: the error line (if any) followed by the usage text.
  std::string output;

  // 0 for help, 2 for a bad flag; meaningless when the parse went through.
  int exitStatus() const { return result == kind::error ? 2 : 0; }
};

class flagSet {
 public:
  explicit flagSet(std::string programName);

  // Each definition stores the default into *target at once; targets must
  // outlive the set. Defining a name twice is a programming error.
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);

  // Replaces the first line of the usage text ("Usage of NAME:\n").
  void setBanner(std::string_view banner);

  flagParseOutcome parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return args_; }
  // Whether the flag was given on the command line, whatever its value.
  bool isSet(std::string_view name) const { return actual_.count(std::string(name)) != 0; }

  // Where each value of the flag stood: the index of the argument in what
  // parse() was handed, and the value's first byte within it.
  struct valuePlace {
    std::size_t arg = 0;
    std::size_t offset = 0;
  };
  std::vector<valuePlace> valuePlaces(std::string_view name) const;

  // Banner followed by every flag in alphabetical order with its type, help
  // text and non-zero default.
  std::string usage() const;
  std::string defaults() const;

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::variant<std::string*, std::int64_t*, bool*> target;
    std::string defValue;  // as text, the way the listing shows it
  };
  void define(flag f);
  flag* find(std::string_view name);

  std::string banner_;
  std::vector<flag> formal_;
  std::set<std::string> actual_;
  std::map<std::string, std::vector<valuePlace>> places_;
  std::vector<std::string> args_;
};

// Integer in decimal, or with a 0x / 0o / 0b / leading-0 base prefix, an
// optional sign and "_" between digits; fails on syntax or overflow.
enum class intParseError { none, syntax, range };
intParseError parseFlagInt(std::string_view s, std::int64_t& out);

// The usual boolean spellings: 1 t T TRUE true True / 0 f F FALSE false False.
bool parseFlagBool(std::string_view s, bool& out);

}  // namespace velmora
