#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding). HTTP
// bodies of up to 10 MiB pass through here inside control messages, so both
// directions work on whole groups through lookup tables.
#include "async/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

constexpr std::size_t Base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the padded encoding of `in` to `out`.
void Base64Append(std::string& out, std::span<const std::uint8_t> in);
std::string Base64Encode(std::span<const std::uint8_t> in);

// Replaces `out` with the decoded bytes. Padding is required; carriage
// returns and line feeds anywhere in the text are skipped, as common
// decoders do. Fails with "illegal base64 data at input byte N".
async::Error Base64DecodeInto(std::string_view in, std::vector<std::uint8_t>& out);
async::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view in);

}  // namespace tunnel
