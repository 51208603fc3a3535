#pragma once
// The canonical origin form of a local web service: scheme, "://", lower-case
// host (IPv6 in brackets) and ":port" only when it is not the scheme's
// default; nothing else. Pure functions, safe from any task.
#include "async/error.hpp"

#include <string>
#include <string_view>

namespace tunnel {

struct OriginURL {
  std::string scheme;     // "http" or "https"
  std::string authority;  // canonical host (bracketed when IPv6) and optional ":port"

  // The canonical text, e.g. "https://[::1]:3443".
  std::string String() const { return scheme + "://" + authority; }
};

// Accepts only an explicit http(s) URL naming a host and nothing else; each
// refusal carries the exact text of the rule it broke.
async::Result<OriginURL> ParseOrigin(std::string_view text);

// "host:port" to dial, with the scheme's default port filled in.
std::string OriginAddress(const OriginURL& origin);

}  // namespace tunnel
