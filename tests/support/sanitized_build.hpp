#pragma once

namespace testsupport {

// Sanitized builds run the same code several times slower. Limits that only
// bound how long a test waits for work to finish stretch by this factor;
// limits whose expiry a test asserts stay as they are.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizedSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizedSlowdown = 4;
#else
inline constexpr int kSanitizedSlowdown = 1;
#endif

// Sanitizers bring their own allocator, which keeps freed memory in
// quarantine: sizes measured there say nothing of the program's own.
inline constexpr bool kSanitized = kSanitizedSlowdown > 1;

}  // namespace testsupport
