// The few asyncio and contextvars objects the futures use, looked up once
// per process.
#pragma once

#include <Python.h>

#include <string_view>

#include "py/ref.h"
#include "py/result.h"

namespace tambrelon {

py::Ref asyncio_cancelled_error();
// Raises asyncio.InvalidStateError(message).
py::Raised raise_invalid_state(std::string_view message);
// asyncio.get_running_loop(): the loop, or RuntimeError outside one.
py::Ref get_running_loop();
// asyncio._get_running_loop(): the loop, or None outside one.
py::Ref running_loop_or_none();
// contextvars.copy_context().
py::Ref copy_context();

}  // namespace tambrelon
