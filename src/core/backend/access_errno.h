// How the access layer reports a failed system call.
#pragma once

#include <cerrno>

#include "core/backend/access_error.h"

namespace tambrelon::backend::access {

// The layer's error for a system call that failed with `system_errno`: the
// errno description table's text and the kind that errno falls in.
PortAccessError errno_error(int system_errno);

// The error of the call that just failed.
inline PortAccessError last_errno_error() { return errno_error(errno); }

// Calls `call` again while a signal interrupts it; gives its last result.
template <class Call>
auto retry_on_eintr(Call&& call) {
  auto rc = call();
  while (rc == -1 && errno == EINTR) rc = call();
  return rc;
}

}  // namespace tambrelon::backend::access
