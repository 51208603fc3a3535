#pragma once
// Counts the allocations made on threads that opt in: every form of
// operator new, and OpenSSL's own allocations (they go through malloc, not
// through operator new). Include in exactly one source file of a benchmark
// binary: it replaces the program's global operator new.
//
// A thread counts while its `benchalloc::countHere` is true, so a benchmark
// can count one side of a conversation that runs in the same process as the
// other side.
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<std::uint64_t> counted{0};
inline thread_local bool countHere = false;

inline void note() {
  if (countHere) counted.fetch_add(1, std::memory_order_relaxed);
}

inline void* take(std::size_t n) {
  note();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

inline void* takeAligned(std::size_t n, std::align_val_t a) {
  note();
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

// Set before main, while OpenSSL has allocated nothing yet.
inline const bool opensslCounted = CRYPTO_set_mem_functions(
    [](std::size_t n, const char*, int) -> void* {
      note();
      return std::malloc(n);
    },
    [](void* p, std::size_t n, const char*, int) -> void* {
      if (n != 0) note();
      return std::realloc(p, n);
    },
    [](void* p, const char*, int) { std::free(p); }) == 1;

}  // namespace benchalloc

void* operator new(std::size_t n) { return benchalloc::take(n); }
void* operator new[](std::size_t n) { return benchalloc::take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  benchalloc::note();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  benchalloc::note();
  return std::malloc(n ? n : 1);
}
void* operator new(std::size_t n, std::align_val_t a) { return benchalloc::takeAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return benchalloc::takeAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
