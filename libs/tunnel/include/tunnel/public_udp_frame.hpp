#pragma once
// The public UDP frame: a 53-byte clear header (magic, client UUID text,
// direction, nonce) authenticated as additional data, then the AES-256-GCM
// sealed body (kind, session ID length, session ID, payload) and its tag.
// Replay protection is the channel's job (PublicUDPReplayGuard), after decoding.
//
// Thread safety: the codec keeps no state between calls; safe from any number
// of threads at once.
#include "async/error.hpp"
#include "tunnel/detail/aes_gcm.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel {

inline constexpr std::string_view kPublicUDPMagic = "QVX7";
inline constexpr std::size_t kPublicUDPHeaderSize = 53;
inline constexpr std::size_t kPublicUDPMinFrame = 71;
inline constexpr std::size_t kPublicUDPMaxFrame = 1410;
inline constexpr std::size_t kPublicUDPMaxSessionID = 64;
inline constexpr std::size_t kPublicUDPMaxControlPayload = 32;
inline constexpr std::size_t kPublicUDPMaxDataPayload = 1275;

inline constexpr std::uint8_t kPublicUDPClientToServer = 1;
inline constexpr std::uint8_t kPublicUDPServerToClient = 2;

inline constexpr std::uint8_t kPublicUDPHello = 1;
inline constexpr std::uint8_t kPublicUDPChallenge = 2;
inline constexpr std::uint8_t kPublicUDPResponse = 3;
inline constexpr std::uint8_t kPublicUDPReady = 4;
inline constexpr std::uint8_t kPublicUDPData = 5;
inline constexpr std::uint8_t kPublicUDPClose = 6;

// A decoded frame. Every field owns its bytes, so the receive buffer can be
// reused as soon as DecodePublicUDP returns.
struct PublicUDPFrame {
  std::string ClientID;  // header bytes 4..39, as sent
  std::uint8_t Direction = 0;
  std::uint8_t Kind = 0;
  std::string SessionID;
  std::vector<std::uint8_t> Payload;
  std::array<std::uint8_t, 12> Nonce{};  // for the replay guard
};

// A decoded frame as views: `ClientID` into the frame, `SessionID` and
// `Payload` into the buffer it was opened into. Valid while both are.
struct PublicUDPFrameView {
  std::string_view ClientID;
  std::uint8_t Direction = 0;
  std::uint8_t Kind = 0;
  std::string_view SessionID;
  std::span<const std::uint8_t> Payload;
  std::array<std::uint8_t, 12> Nonce{};
};

// The cheap shape test run on every datagram before any cryptographic work:
// size, magic, direction byte and client UUID text. Never reads the body.
bool IsPublicUDPFrame(std::span<const std::uint8_t> frame);

// Seals one frame under a fresh random nonce. The client ID is written as
// given (no case change).
async::Result<std::vector<std::uint8_t>> EncodePublicUDP(std::span<const std::uint8_t> secret,
                                                         std::string_view clientID,
                                                         std::uint8_t kind,
                                                         std::string_view sessionID,
                                                         std::uint8_t direction,
                                                         std::span<const std::uint8_t> payload);

// Authenticates and opens one frame that must travel in `expectedDirection`.
async::Result<PublicUDPFrame> DecodePublicUDP(std::span<const std::uint8_t> secret,
                                              std::span<const std::uint8_t> frame,
                                              std::uint8_t expectedDirection);

// The same two with caller buffers, so a channel that keeps its buffers
// allocates nothing per datagram. The encoder writes the frame into the
// first PublicUDPFrameSize(...) bytes of `out` and returns that size; it
// fails when `out` is shorter. The decoder opens the body into `body`, which
// must hold the frame's size less its header and tag (kPublicUDPMaxFrame
// bytes always do), and must not overlap the frame.
std::size_t PublicUDPFrameSize(std::size_t sessionIDSize, std::size_t payloadSize);
async::Result<std::size_t> EncodePublicUDPInto(std::span<const std::uint8_t> secret,
                                               std::string_view clientID, std::uint8_t kind,
                                               std::string_view sessionID, std::uint8_t direction,
                                               std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out);
async::Result<PublicUDPFrameView> DecodePublicUDPInto(std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> frame,
                                                      std::uint8_t expectedDirection,
                                                      std::span<std::uint8_t> body);

namespace detail {

// The content limits shared by encoder and decoder.
async::Error validatePublicUDPFrame(std::uint8_t kind, std::string_view sessionID,
                                    std::span<const std::uint8_t> payload);

// The cipher for a frame secret, which must be exactly 32 bytes.
async::Result<AESGCM> publicUDPAEAD(std::span<const std::uint8_t> secret);

// EncodePublicUDPInto with the nonce taken from `random`.
async::Result<std::size_t> encodePublicUDPInto(std::span<const std::uint8_t> secret,
                                               std::string_view clientID, std::uint8_t kind,
                                               std::string_view sessionID, std::uint8_t direction,
                                               std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out,
                                               const RandomSource& random);

// EncodePublicUDP with the nonce taken from `random`.
async::Result<std::vector<std::uint8_t>> encodePublicUDP(std::span<const std::uint8_t> secret,
                                                         std::string_view clientID,
                                                         std::uint8_t kind,
                                                         std::string_view sessionID,
                                                         std::uint8_t direction,
                                                         std::span<const std::uint8_t> payload,
                                                         const RandomSource& random);

}  // namespace detail

}  // namespace tunnel
