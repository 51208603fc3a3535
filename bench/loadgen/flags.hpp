#pragma once
// Flags of a subcommand: `-name value` or `-name=value`, one or two dashes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

class Flags {
 public:
  // Returns an error text for a flag not in `known`, a missing value or a
  // stray argument.
  std::optional<std::string> parse(int argc, char** argv, const std::vector<std::string>& known);

  std::string text(const std::string& name, const std::string& fallback) const;
  // Fails (returns nullopt) on anything but a plain decimal number.
  std::optional<std::uint64_t> number(const std::string& name, std::uint64_t fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace loadgen
