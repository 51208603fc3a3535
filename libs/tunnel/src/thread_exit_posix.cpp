/*
 * Runs a cleanup at thread exit through a pthread key, for threads that attached a non-null
 * object.
 */
#include "tunnel/detail/thread_exit.hpp"

#include <pthread.h>

namespace tunnel::detail {

ThreadExitKey::ThreadExitKey(void (*cleanup)(void*)) {
  pthread_key_t key;
  pthread_key_create(&key, cleanup);
  key_ = key;
}

void ThreadExitKey::attach(void* object) { pthread_setspecific(static_cast<pthread_key_t>(key_), object); }

}  // namespace tunnel::detail
