/*
 * Names the calling thread; Apple's pthread_setname_np takes no thread argument, hence two forms.
 */
#include "rt/thread_name.h"

#include <pthread.h>

namespace tambrelon::rt::detail {

void name_this_thread() noexcept {
#if defined(__APPLE__)
  pthread_setname_np(kThreadName);
#else
  pthread_setname_np(pthread_self(), kThreadName);
#endif
}

}  // namespace tambrelon::rt::detail
