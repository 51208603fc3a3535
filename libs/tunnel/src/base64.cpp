#include "tunnel/base64.hpp"

#include <array>
#include <cstring>

namespace tunnel {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one lookup per half group keeps
// the encoder free of shifts per character.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned i = 0; i < 4096; ++i) {
      pairs[i][0] = kAlphabet[i >> 6];
      pairs[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr PairTable kPairs;

// Each table holds a character's 6 bits already shifted into place for its
// position in the group, so a group decodes with four lookups and three ORs.
// Bytes outside the alphabet carry a high bit that survives the ORs, which
// makes validity one test per group instead of one per character.
constexpr std::uint32_t kBad = 0xFF000000u;
struct DecodeTables {
  std::array<std::uint32_t, 256> d[4]{};
  constexpr DecodeTables() {
    for (auto& t : d) t.fill(kBad);
    for (unsigned v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      d[0][c] = v << 18;
      d[1][c] = v << 12;
      d[2][c] = v << 6;
      d[3][c] = v;
    }
  }
};
constexpr DecodeTables kDec;

inline std::uint32_t group(const unsigned char* p) {
  return kDec.d[0][p[0]] | kDec.d[1][p[1]] | kDec.d[2][p[2]] | kDec.d[3][p[3]];
}

inline void put3(std::uint8_t* o, std::uint32_t x) {
  o[0] = static_cast<std::uint8_t>(x >> 16);
  o[1] = static_cast<std::uint8_t>(x >> 8);
  o[2] = static_cast<std::uint8_t>(x);
}

async::Error corrupt(std::size_t at) {
  return async::Error("illegal base64 data at input byte " + std::to_string(at));
}

// Character by character from a group boundary: handles padding, skipped
// line breaks and the exact position of a bad byte. Only the tail of clean
// input, or input that is not clean, comes here.
async::Error decodeRest(std::string_view in, std::size_t i, std::vector<std::uint8_t>& out, std::size_t o) {
  std::uint32_t acc = 0;
  int k = 0;
  auto skipBreaks = [&](std::size_t j) {
    while (j < in.size() && (in[j] == '\r' || in[j] == '\n')) ++j;
    return j;
  };
  for (; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (k < 2) return corrupt(i);
      if (k == 2) {
        const std::size_t j = skipBreaks(i + 1);
        if (j >= in.size()) return corrupt(in.size());
        if (in[j] != '=') return corrupt(j);
        i = j;
      }
      const std::size_t end = skipBreaks(i + 1);
      if (end < in.size()) return corrupt(end);
      acc <<= 6 * (4 - k);
      out[o++] = static_cast<std::uint8_t>(acc >> 16);
      if (k == 3) out[o++] = static_cast<std::uint8_t>(acc >> 8);
      out.resize(o);
      return {};
    }
    const std::uint32_t v = kDec.d[3][c];
    if (v & kBad) return corrupt(i);
    acc = acc << 6 | v;
    if (++k == 4) {
      put3(out.data() + o, acc);
      o += 3;
      acc = 0;
      k = 0;
    }
  }
  if (k != 0) return corrupt(in.size());
  out.resize(o);
  return {};
}

}  // namespace

void Base64Append(std::string& out, std::span<const std::uint8_t> in) {
  const std::size_t base = out.size();
  out.resize(base + Base64EncodedLen(in.size()));
  char* o = out.data() + base;
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  auto emit = [&](std::uint32_t v) {
    std::memcpy(o, kPairs.pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF].data(), 2);
    o += 4;
  };
  while (n >= 12) {
    for (int g = 0; g < 4; ++g) {
      emit(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
      p += 3;
    }
    n -= 12;
  }
  while (n >= 3) {
    emit(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    p += 3;
    n -= 3;
  }
  if (n == 1) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n == 2) {
    const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string Base64Encode(std::span<const std::uint8_t> in) {
  std::string out;
  Base64Append(out, in);
  return out;
}

async::Error Base64DecodeInto(std::string_view in, std::vector<std::uint8_t>& out) {
  out.resize(in.size() / 4 * 3 + 3);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  std::size_t o = 0;
  std::uint8_t* dst = out.data();
  // Clean groups only; the last group (possibly padded) and anything unusual
  // stop this loop and are finished by decodeRest.
  while (i + 8 < in.size()) {
    const std::uint32_t a = group(p + i);
    const std::uint32_t b = group(p + i + 4);
    if ((a | b) & kBad) break;
    put3(dst + o, a);
    put3(dst + o + 3, b);
    i += 8;
    o += 6;
  }
  while (i + 4 < in.size()) {
    const std::uint32_t a = group(p + i);
    if (a & kBad) break;
    put3(dst + o, a);
    i += 4;
    o += 3;
  }
  auto err = decodeRest(in, i, out, o);
  if (err) out.clear();
  return err;
}

async::Result<std::vector<std::uint8_t>> Base64Decode(std::string_view in) {
  std::vector<std::uint8_t> out;
  if (auto err = Base64DecodeInto(in, out)) return err;
  return out;
}

}  // namespace tunnel
