#include "tunnel/detail/thread_exit.hpp"

#include <windows.h>

namespace tunnel::detail {

// Fiber-local storage: its callback runs as each thread ends. The x86-64
// calling convention is one, so the cleanup serves as the callback as it is.
ThreadExitKey::ThreadExitKey(void (*cleanup)(void*)) : key_(FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(cleanup))) {}

void ThreadExitKey::attach(void* object) { FlsSetValue(key_, object); }

}  // namespace tunnel::detail
