/*
 * Turns the thread's raw current-core pointer into an owning Handle.
 */
#include "rt/handle.h"

namespace tambrelon::rt {

std::optional<Handle> Handle::current() {
  if (!detail::tl_current) return std::nullopt;
  return Handle(detail::tl_current->shared_from_this());
}

}  // namespace tambrelon::rt
