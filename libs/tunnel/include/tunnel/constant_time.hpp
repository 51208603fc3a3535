#pragma once
// Comparing secrets (tokens, stream keys, cookies) that a peer offers: how
// long a comparison takes must not tell the peer how much of its guess was
// right.
#include <cstdint>
#include <span>
#include <string_view>

namespace tunnel {

// Equality whose time depends on the lengths only, never on where the texts
// differ; the length of the expected text stays hidden as well.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
bool ConstantTimeEquals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tunnel
