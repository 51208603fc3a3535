/*
 * Draws bytes from a replaceable random source and formats them as hex keys or UUIDs; a failing
 * source yields an error, never partial output.
 */
#include "core/secrets.hpp"

#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace devserver {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// `random` must hold a function, since calling an empty one throws std::bad_function_call.
async::Result<std::vector<unsigned char>> randomBytes(std::size_t n, const RandomSource& random) {
  std::vector<unsigned char> out(n);
  if (auto err = random(out)) return err;
  return out;
}

}  // namespace

async::Error systemRandom(std::span<unsigned char> out) {
  // RAND_bytes takes its length as an int, so a larger size would not survive the cast.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return async::Error("random source: request too large");
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return async::Error("random source failed");
  }
  return {};
}

async::Result<std::string> randomHex(std::size_t bytes, const RandomSource& random) {
  auto b = randomBytes(bytes, random);
  if (!b) return b.error();
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : *b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

async::Result<std::string> randomUUID(const RandomSource& random) {
  auto r = randomBytes(16, random);
  if (!r) return r.error();
  auto& b = *r;
  // Version and variant bits replace six random ones, leaving 122: 0xc3 becomes 0x43 in byte 6 and
  // 0x83 in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

}  // namespace devserver
