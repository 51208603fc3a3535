#pragma once
// What the load generator and its service say to each other. A connection
// opens with one command byte:
//   'U' + 8-byte big-endian length L: the generator sends L bytes, the
//        service answers one 'K' once it has read them all;
//   'D' + 8-byte big-endian length L: the service sends L bytes;
//   anything else: the service echoes that byte and everything after it.
// Completion is always an explicit byte count or acknowledgement, never a
// half-close: relays differ in how (and whether) they carry one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace loadgen {

inline constexpr char kUpload = 'U';
inline constexpr char kDownload = 'D';
inline constexpr char kUploadDone = 'K';

inline constexpr std::size_t kBlockSize = 64 * 1024;
inline constexpr std::size_t kHeaderSize = 9;

using Header = std::array<unsigned char, kHeaderSize>;

inline Header makeHeader(char command, std::uint64_t length) {
  Header h{};
  h[0] = static_cast<unsigned char>(command);
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return h;
}

inline std::uint64_t readLength(std::span<const unsigned char, 8> be) {
  std::uint64_t v = 0;
  for (unsigned char b : be) v = (v << 8) | b;
  return v;
}

// The same read-only 64 KiB of data for every sender; its content is
// irrelevant, only that it is not all zeros (no relay compresses here, but
// a future one might).
std::span<const unsigned char, kBlockSize> payloadBlock();

}  // namespace loadgen
