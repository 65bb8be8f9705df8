// The seven port operations behind the I/O methods of Serial and aio.Serial,
// and the Python parameters of those methods, declared once for both.
//
// Interface for the serial classes: for each method M in read, read_until,
// readline, readlines, write, flush, send_break there is
// - `ops::M_method`, a Method: the parameter table (`signature`, class name
//   "Serial", which both classes carry in Python), the docstring with the
//   text signature (`doc`) and the builder (`build`);
// - `ops::build_M(port, args)`: converts the parsed arguments (raising
//   their errors, argument notes included) and returns the unstarted op
//   over the port; nothing touches the port or the runtime before the op is
//   first polled;
// - `ops::M(port, ...)`: the op from already converted values.
// A class declares the method as
//   py::method<ops::read_method.signature, body>(ops::read_method.doc)
// and its body runs `ops::read_method.build(core, args)`, then
// OpFuture::start (aio.Serial) or future::run (Serial).
//
// An op holds no Python object: its port reference and its arguments only.
// Its errors are the PortCore operation's, unchanged; send_break refuses a
// negative or NaN duration in its first step, before it looks at the port.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "module/future/future.h"
#include "core/port.h"
#include "py/args.h"
#include "py/result.h"

namespace tambrelon::ops {

using Op = Operation;

Op read(std::shared_ptr<PortCore> port, std::uint64_t size);
Op read_until(std::shared_ptr<PortCore> port, Bytes expected, std::optional<std::uint64_t> size);
Op readline(std::shared_ptr<PortCore> port, std::int64_t size);
Op readlines(std::shared_ptr<PortCore> port, std::int64_t hint);
Op write(std::shared_ptr<PortCore> port, Bytes data);
// read and write going on from their attempt at once (PortCore::read_now,
// write_now); `data` is the whole of what write_now was given.
Op read_on(std::shared_ptr<PortCore> port, port::ReadHead head, std::uint64_t size);
Op write_on(std::shared_ptr<PortCore> port, port::WriteHead head, Bytes data);
Op flush(std::shared_ptr<PortCore> port);
Op send_break(std::shared_ptr<PortCore> port, double seconds);

// For a blocking call on `port`, which must outlive it: gives the bytes of a
// read's result that reached no caller back to the port, unless it has been
// closed since this was made (lines joined in order; other results have
// none). Small enough to be made on every call without an allocation.
future::Undelivered give_back(PortCore& port);

// The transport's jobs. read_available: what the port has, at most `limit`
// bytes, or no bytes once `idle` has passed since the first poll (the
// unfinished read is dropped before it took anything). write_all: the whole
// chunk, deaf to the write timeout and to cancel_write.
Op read_available(std::shared_ptr<PortCore> port, std::size_t limit, Duration idle);
Op write_all(std::shared_ptr<PortCore> port, Bytes data);

// A break of `seconds` (non-negative): rounded to the nanosecond, and the
// longest duration from 2^64 s on.
Duration break_duration(double seconds);

using Builder = py::PyResult<Op> (*)(std::shared_ptr<PortCore> port, const py::Args& args);

// read's size argument, converted.
py::PyResult<std::uint64_t> read_size(const py::Args& args);

py::PyResult<Op> build_read(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_read_until(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_readline(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_readlines(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_write(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_flush(std::shared_ptr<PortCore> port, const py::Args& args);
py::PyResult<Op> build_send_break(std::shared_ptr<PortCore> port, const py::Args& args);

struct Method {
  const py::Signature& signature;
  const char* doc;
  Builder build;
};

inline constexpr py::Param read_params[] = {{"size"}};
inline constexpr py::Signature read_sig{"Serial", "read", read_params};
inline constexpr py::Param read_until_params[] = {{"expected"}, {"size"}};
inline constexpr py::Signature read_until_sig{"Serial", "read_until", read_until_params};
inline constexpr py::Param readline_params[] = {{"size"}};
inline constexpr py::Signature readline_sig{"Serial", "readline", readline_params};
inline constexpr py::Param readlines_params[] = {{"hint"}};
inline constexpr py::Signature readlines_sig{"Serial", "readlines", readlines_params};
inline constexpr py::Param write_params[] = {{"data", py::required}};
inline constexpr py::Signature write_sig{"Serial", "write", write_params};
inline constexpr py::Signature flush_sig{"Serial", "flush"};
inline constexpr py::Param send_break_params[] = {{"duration"}};
inline constexpr py::Signature send_break_sig{"Serial", "send_break", send_break_params};

inline constexpr Method read_method{read_sig, TAMBRELON_SIGNATURE("read", "($self, size=1)"), build_read};
inline constexpr Method read_until_method{
    read_until_sig, TAMBRELON_SIGNATURE("read_until", "(self, /, expected=b'\\n', size=None)"), build_read_until};
inline constexpr Method readline_method{readline_sig, TAMBRELON_SIGNATURE("readline", "(self, /, size=-1)"),
                                        build_readline};
inline constexpr Method readlines_method{readlines_sig, TAMBRELON_SIGNATURE("readlines", "(self, /, hint=-1)"),
                                         build_readlines};
inline constexpr Method write_method{write_sig, TAMBRELON_SIGNATURE("write", "($self, data)"), build_write};
inline constexpr Method flush_method{flush_sig, TAMBRELON_SIGNATURE("flush", "($self)"), build_flush};
inline constexpr Method send_break_method{
    send_break_sig, TAMBRELON_SIGNATURE("send_break", "($self, duration=0.25)"), build_send_break};

}  // namespace tambrelon::ops
