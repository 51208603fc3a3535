/*
 * Builds and opens encrypted UDP frames made of a plaintext header (magic, client ID, direction,
 * nonce), an AES-GCM sealed body (kind, session ID length, session ID, payload) and a tag.
 * Encoding checks every field, lays the plaintext out in the output buffer, draws a nonce into the
 * header and then seals the body in place. Decoding runs a keyless header check, verifies and
 * decrypts, and only then parses the body under the same field rules. Each operation has a form
 * that works in a caller's buffer and a form that allocates a vector. No state is kept between
 * calls.
 */
#include "tunnel/public_udp_frame.hpp"

#include "tunnel/uuid.hpp"

#include <algorithm>
#include <cstring>

namespace tunnel {
namespace {

// Header fields follow each other without gaps: the client ID fills bytes 4 to 39, since 4 + 36 =
// 40, the direction takes byte 40 and the nonce starts at 41. Moving one field means moving those
// after it.
constexpr std::size_t kClientIDOffset = 4;
constexpr std::size_t kClientIDSize = 36;
constexpr std::size_t kDirectionOffset = 40;
constexpr std::size_t kNonceOffset = 41;
constexpr std::size_t kBodyHeadSize = 2;  // kind, session ID length

// Ties the local offsets to the public size constants, so a layout change made in only one place
// stops the build. The second check also means a minimum-size frame carries an empty session ID
// and an empty payload.
static_assert(kNonceOffset + detail::kGCMNonceSize == kPublicUDPHeaderSize);
static_assert(kPublicUDPHeaderSize + kBodyHeadSize + detail::kGCMTagSize == kPublicUDPMinFrame);
static_assert(kPublicUDPMinFrame + kPublicUDPMaxSessionID + kPublicUDPMaxDataPayload ==
              kPublicUDPMaxFrame);

bool validDirection(std::uint8_t d) {
  return d == kPublicUDPClientToServer || d == kPublicUDPServerToClient;
}

// Borrows the bytes without copying or checking them, so the result is valid only while the
// underlying buffer lives and stays unchanged.
std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Needs no secret, so it can sort incoming packets before any decryption. True means only that the
// packet has the right outer form; the body and tag remain unverified.
bool IsPublicUDPFrame(std::span<const std::uint8_t> frame) {
  // Must come first: the minimum size covers the whole header, which keeps the fixed offsets read
  // below inside the frame.
  if (frame.size() < kPublicUDPMinFrame || frame.size() > kPublicUDPMaxFrame) return false;
  if (std::memcmp(frame.data(), kPublicUDPMagic.data(), kPublicUDPMagic.size()) != 0) return false;
  if (!validDirection(frame[kDirectionOffset])) return false;
  return IsUUIDText(asText(frame.subspan(kClientIDOffset, kClientIDSize)));
}

namespace detail {

// Shared by the encoder and the decoder, so both ends apply one set of limits. A
// default-constructed error means the fields are acceptable. An empty session ID passes for each
// known kind.
async::Error validatePublicUDPFrame(std::uint8_t kind, std::string_view sessionID,
                                    std::span<const std::uint8_t> payload) {
  if (sessionID.size() > kPublicUDPMaxSessionID) {
    return async::Error("public UDP session ID exceeds 64 bytes");
  }
  switch (kind) {
    case kPublicUDPHello:
    case kPublicUDPChallenge:
    case kPublicUDPResponse:
    case kPublicUDPReady:
    case kPublicUDPClose:
      // Control kinds may have an empty payload, unlike DATA, which needs at least one byte.
      if (payload.size() > kPublicUDPMaxControlPayload) {
        return async::Error("public UDP control payload exceeds 32 bytes");
      }
      return {};
    case kPublicUDPData:
      if (payload.empty() || payload.size() > kPublicUDPMaxDataPayload) {
        return async::Error("public UDP DATA payload must contain 1.." +
                            std::to_string(kPublicUDPMaxDataPayload) + " bytes");
      }
      return {};
    default:
      return async::Error("invalid public UDP frame kind");
  }
}

// The length is fixed here because AES also accepts shorter keys; 32 bytes selects AES-256.
async::Result<AESGCM> publicUDPAEAD(std::span<const std::uint8_t> secret) {
  if (secret.size() != 32) return async::Error("public UDP secret must be 32 bytes");
  return AESGCM::ForKey(secret);
}

// Returns the number of bytes used at the front of out, which may be larger than the frame. All
// argument and size checks run before the first write. If the nonce source or the seal fails
// afterwards, out already holds a partly built frame, so its contents count only on success.
async::Result<std::size_t> encodePublicUDPInto(std::span<const std::uint8_t> secret,
                                               std::string_view clientID, std::uint8_t kind,
                                               std::string_view sessionID, std::uint8_t direction,
                                               std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out,
                                               const RandomSource& random) {
  if (!validDirection(direction)) return async::Error("invalid public UDP direction");
  if (clientID.size() != kClientIDSize) {
    return async::Error("public UDP client ID must be a 36-byte UUID");
  }
  if (!IsUUIDText(clientID)) return async::Error("invalid public UDP client UUID");
  if (auto err = validatePublicUDPFrame(kind, sessionID, payload)) return err;
  auto gcm = publicUDPAEAD(secret);
  if (!gcm) return gcm.error();
  const std::size_t size = PublicUDPFrameSize(sessionID.size(), payload.size());
  if (out.size() < size) return async::Error("public UDP frame does not fit its buffer");

  // The body is laid out where its ciphertext goes and sealed in place.
  const std::size_t bodySize = kBodyHeadSize + sessionID.size() + payload.size();
  std::uint8_t* p = out.data();
  std::copy_n(kPublicUDPMagic.begin(), kPublicUDPMagic.size(), p);
  std::copy_n(clientID.begin(), kClientIDSize, p + kClientIDOffset);
  p[kDirectionOffset] = direction;
  std::uint8_t* body = p + kPublicUDPHeaderSize;
  body[0] = kind;
  // The narrowing cast loses nothing, because validation has already capped the session ID length.
  body[1] = static_cast<std::uint8_t>(sessionID.size());
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes; the
  // payload copy is guarded for the same reason.
  if (!sessionID.empty()) std::memcpy(body + kBodyHeadSize, sessionID.data(), sessionID.size());
  if (!payload.empty()) {
    std::memcpy(body + kBodyHeadSize + sessionID.size(), payload.data(), payload.size());
  }

  // This span points into the header, so the random bytes land where the receiver reads them. They
  // must be in place before sealing, which uses them both as nonce and as part of the header. GCM
  // requires a fresh nonce for each frame under one key.
  auto nonce = out.subspan<kNonceOffset, kGCMNonceSize>();
  if (auto err = random(nonce)) return async::Error::wrap("generate public UDP nonce", err);
  // The header travels readable but is authenticated with the body, so altering the client ID,
  // direction or nonce makes opening fail.
  const auto header = std::span<const std::uint8_t>(out).first(kPublicUDPHeaderSize);
  if (auto err = gcm->Seal(nonce, header, std::span<const std::uint8_t>(body, bodySize), body)) {
    return err;
  }
  return size;
}

async::Result<std::vector<std::uint8_t>> encodePublicUDP(std::span<const std::uint8_t> secret,
                                                         std::string_view clientID,
                                                         std::uint8_t kind,
                                                         std::string_view sessionID,
                                                         std::uint8_t direction,
                                                         std::span<const std::uint8_t> payload,
                                                         const RandomSource& random) {
  // Sized from what the caller passed; an oversized field fails the checks
  // before anything is written.
  std::vector<std::uint8_t> out(PublicUDPFrameSize(sessionID.size(), payload.size()));
  // The count can be dropped on success: the vector was sized by the same function that computes
  // it, so the frame fills it exactly.
  auto written = encodePublicUDPInto(secret, clientID, kind, sessionID, direction, payload, out, random);
  if (!written) return written.error();
  return out;
}

}  // namespace detail

// Pure arithmetic with no limit checks; two zero sizes give kPublicUDPMinFrame.
std::size_t PublicUDPFrameSize(std::size_t sessionIDSize, std::size_t payloadSize) {
  return kPublicUDPHeaderSize + kBodyHeadSize + sessionIDSize + payloadSize + detail::kGCMTagSize;
}

async::Result<std::size_t> EncodePublicUDPInto(std::span<const std::uint8_t> secret,
                                               std::string_view clientID, std::uint8_t kind,
                                               std::string_view sessionID, std::uint8_t direction,
                                               std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out) {
  return detail::encodePublicUDPInto(secret, clientID, kind, sessionID, direction, payload, out,
                                     detail::NonceSource());
}

async::Result<std::vector<std::uint8_t>> EncodePublicUDP(std::span<const std::uint8_t> secret,
                                                         std::string_view clientID,
                                                         std::uint8_t kind,
                                                         std::string_view sessionID,
                                                         std::uint8_t direction,
                                                         std::span<const std::uint8_t> payload) {
  return detail::encodePublicUDP(secret, clientID, kind, sessionID, direction, payload,
                                 detail::NonceSource());
}

// Payload in the result points into bodyOut, so that buffer must outlive the view and stay
// unmodified. The frame itself is not written to.
async::Result<PublicUDPFrameView> DecodePublicUDPInto(std::span<const std::uint8_t> secret,
                                                      std::span<const std::uint8_t> frame,
                                                      std::uint8_t expectedDirection,
                                                      std::span<std::uint8_t> bodyOut) {
  if (!validDirection(expectedDirection)) return async::Error("invalid public UDP direction");
  auto gcm = detail::publicUDPAEAD(secret);
  if (!gcm) return gcm.error();
  if (!IsPublicUDPFrame(frame)) return async::Error("invalid public UDP packet header or size");
  // Stops a frame from being accepted by the side that sent it, for instance when it is reflected
  // back.
  if (frame[kDirectionOffset] != expectedDirection) {
    return async::Error("unexpected public UDP direction");
  }

  const auto nonce = frame.subspan<kNonceOffset, detail::kGCMNonceSize>();
  const auto header = frame.first(kPublicUDPHeaderSize);
  const auto sealed = frame.subspan(kPublicUDPHeaderSize);
  // Opened in one pass; nothing in the body is looked at before the tag has
  // verified, so a forged frame reads as forged whatever its length byte
  // claims.
  const std::size_t bodySize = sealed.size() - detail::kGCMTagSize;
  if (bodyOut.size() < bodySize) return async::Error("public UDP frame body does not fit its buffer");
  const auto body = bodyOut.first(bodySize);
  if (auto err = gcm->Open(nonce, header, sealed, body.data())) {
    return async::Error::wrap("authenticate public UDP packet", err);
  }
  if (body.size() < kBodyHeadSize) return async::Error("truncated public UDP frame");
  const std::uint8_t kind = body[0];
  const std::size_t idLen = body[1];
  // Bounds the slices taken below. A 10-byte body leaves 8 bytes after its head, so a claimed
  // length of 9 is refused.
  if (idLen > kPublicUDPMaxSessionID || idLen > body.size() - kBodyHeadSize) {
    return async::Error("invalid public UDP session ID length");
  }
  const auto rest = std::span<const std::uint8_t>(body).subspan(kBodyHeadSize);
  const std::string_view sessionID = asText(rest.first(idLen));
  // A valid tag proves possession of the key, not well-formed fields, so the kind and payload
  // limits are still checked.
  if (auto err = detail::validatePublicUDPFrame(kind, sessionID, rest.subspan(idLen))) {
    return err;
  }

  PublicUDPFrameView out;
  out.ClientID = asText(frame.subspan(kClientIDOffset, kClientIDSize));
  out.Direction = expectedDirection;
  out.Kind = kind;
  out.SessionID = sessionID;
  out.Payload = rest.subspan(idLen);
  std::memcpy(out.Nonce.data(), nonce.data(), nonce.size());
  return out;
}

async::Result<PublicUDPFrame> DecodePublicUDP(std::span<const std::uint8_t> secret,
                                              std::span<const std::uint8_t> frame,
                                              std::uint8_t expectedDirection) {
  // Opened into what becomes the payload buffer and the short head shifted
  // out afterwards: one allocation for the frame's bytes.
  std::vector<std::uint8_t> body(frame.size() >= kPublicUDPHeaderSize + detail::kGCMTagSize
                                     ? frame.size() - kPublicUDPHeaderSize - detail::kGCMTagSize
                                     : 0);
  // A frame too short for header and tag gets an empty buffer instead of a wrapped-around size,
  // and is then rejected here by the header check.
  auto seen = DecodePublicUDPInto(secret, frame, expectedDirection, body);
  if (!seen) return seen.error();
  PublicUDPFrame out;
  out.ClientID.assign(seen->ClientID);
  out.Direction = seen->Direction;
  out.Kind = seen->Kind;
  // The session ID is copied out before the erase below, which shifts the bytes it was read from.
  out.SessionID.assign(seen->SessionID);
  out.Nonce = seen->Nonce;
  // Drops the two head bytes and the session ID, so an 8-byte ID removes 10 bytes. With an empty
  // payload this empties the vector.
  body.erase(body.begin(), body.begin() + (seen->Payload.data() - body.data()));
  out.Payload = std::move(body);
  return out;
}

}  // namespace tunnel
