#pragma once
// Per-thread objects that must be cleaned up when their thread ends (key
// material to wipe, OpenSSL contexts to free). thread_local destructors
// would do, but MinGW runs them after its emulated thread-local storage is
// gone, so they write into freed memory; the system's own thread-exit
// callbacks run in the right order everywhere.
namespace tunnel::detail {

class ThreadExitKey {
 public:
  // `cleanup` runs with the attached object as its thread ends.
  explicit ThreadExitKey(void (*cleanup)(void*));
  ThreadExitKey(const ThreadExitKey&) = delete;
  ThreadExitKey& operator=(const ThreadExitKey&) = delete;

  // Hands `object` to the cleanup at the end of the calling thread.
  void attach(void* object);

 private:
  unsigned long key_;
};

}  // namespace tunnel::detail
