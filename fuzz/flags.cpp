// A whole client command line through start-up: the flag parser with the
// client's real flags, then the checks on what they name. Arguments are
// separated by NUL bytes. Start-up reads the origin CA file a flag names,
// so arguments that mention that flag are left out: a fuzzer must not pick
// files to open.
#include "core/flags.hpp"
#include "app/startup.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> commandLine(std::string_view in) {
  std::vector<std::string> argv{"velmora-client"};
  for (;;) {
    const auto cut = in.find('\0');
    const std::string_view arg = in.substr(0, cut);
    if (arg.find("origin-ca") == std::string_view::npos) argv.emplace_back(arg);
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  return argv;
}

void checkIntRoundTrip(std::string_view arg) {
  std::int64_t v = 0;
  if (velmora::parseFlagInt(arg, v) != velmora::intParseError::none) return;
  std::int64_t back = 0;
  if (velmora::parseFlagInt(std::to_string(v), back) != velmora::intParseError::none || back != v) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto argv = commandLine(std::string_view(reinterpret_cast<const char*>(data), size));
  for (std::size_t i = 1; i < argv.size(); ++i) checkIntRoundTrip(argv[i]);

  velmora::startupPlatform platform{[] { return std::string("fuzz-host"); }, [] { return false; }};
  const auto r = velmora::startup(argv, platform);
  if (r.settings) {
    if (r.exitStatus != 0 || r.settings->localAddr.empty()) std::abort();
  } else if (r.exitStatus == 2 && r.standardError.empty()) {
    std::abort();  // a refused flag always says why
  }
  return 0;
}
