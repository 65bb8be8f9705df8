// The connection functions of tambrelon.aio and Deferred, the awaitable they
// return: nothing happens at the call; the first step opens or connects the
// port on the thread that takes it and finishes with the result.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "module/transport/transport.h"
#include "py/args.h"
#include "py/module.h"
#include "py/once.h"
#include "py/raise.h"
#include "py/type.h"

namespace tambrelon::transport {

using py::Args;

namespace {

// A one-shot body: called at most once, attached, then gone. What it was
// given is held beside it rather than in a closure, so that the collector
// sees it: a factory that keeps its own Deferred makes a cycle.
struct Body {
  // Virtual because Deferred deletes the concrete body through a unique_ptr to this base.
  virtual ~Body() = default;
  virtual Ref run() = 0;
  virtual int traverse(visitproc visit, void* arg) = 0;
};

template <std::size_t N>
struct BodyOf final : Body {
  using Held = std::array<Ref, N>;
  // A plain function pointer cannot capture anything, so every Python object the body needs has to
  // be in `held`, where traverse can report it.
  Ref (*fn)(const Held&);
  Held held;

  BodyOf(Ref (*fn)(const Held&), Held held) : fn(fn), held(std::move(held)) {}
  Ref run() override { return fn(held); }
  // Py_VISIT skips null, so empty entries such as an omitted loop are fine. It also returns from
  // this function as soon as `visit` gives a nonzero result.
  int traverse(visitproc visit, void* arg) override {
    for (const Ref& r : held) Py_VISIT(r.get());
    return 0;
  }
};

// The state of the awaitable is just whether `body` is set. It is null once the Deferred has been
// stepped, thrown into, closed or cleared.
struct Deferred {
  std::mutex mutex;
  std::unique_ptr<Body> body;

  // Moving out of a unique_ptr leaves it null, so of two threads that step at once only one gets
  // the body. The caller runs or destroys it after the lock is released: both can execute Python
  // code, which may come back to this Deferred and would then block on its own mutex.
  std::unique_ptr<Body> take() {
    std::lock_guard lock(mutex);
    return std::move(body);
  }
};

Ref deferred_type();

// `fn(held)` at the first step; `fn` captures nothing.
template <std::size_t N>
Ref make_deferred(std::array<Ref, N> held, std::type_identity_t<Ref (*)(const std::array<Ref, N>&)> fn) {
  // N is deduced from `held` alone. The type_identity_t keeps `fn` out of deduction, which is what
  // lets the callers pass a lambda and have it converted to the pointer.
  Ref type = deferred_type();
  if (!type) return py::raised;
  Ref d = py::create<Deferred>(reinterpret_cast<PyTypeObject*>(type.get()));
  // Until this assignment the new object has a null body, a state that traverse and take both
  // handle. If creation failed, `held` is released on return.
  if (d) py::native<Deferred>(d.get()).body = std::make_unique<BodyOf<N>>(fn, std::move(held));
  return d;
}

// The step: the body's result becomes StopIteration(result).
PyObject* step(PyObject* self) noexcept {
  return py::guarded([&]() -> PyObject* {
    auto body = py::native<Deferred>(self).take();
    // The body was taken by an earlier step, throw or close, or by the collector. The error is the
    // one Python gives for a finished coroutine.
    if (!body) return py::raise(PyExc_RuntimeError, "cannot reuse already awaited coroutine"), nullptr;
    // The body is already out of the Deferred here, so a failed attempt cannot be repeated: its
    // exception reaches the awaiting code, and the next step gets the RuntimeError.
    Ref result = body->run();
    body.reset();  // what it was given goes now, not with the Deferred
    if (!result) return nullptr;
    // Made as an instance: a tuple given to PyErr_SetObject would become the
    // exception's arguments.
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, result.get()));
    // For a result (transport, protocol) the instance has the whole pair as its value, so `await`
    // returns both. Spread out as arguments, only the transport would be the value. If making the
    // instance failed, that error is already pending.
    if (stop) py::restore_error(std::move(stop));
    return nullptr;
  });
}

// The collector runs with every other thread stopped outside the lock, so
// the body is read without it.
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // An instance of a heap type owns a reference to its type, and the collector has to be told
  // about it.
  Py_VISIT(Py_TYPE(self));
  Body* body = py::native<Deferred>(self).body.get();
  return body ? body->traverse(visit, arg) : 0;
}

// Breaks a cycle by releasing what the body holds. It goes through take, so the references are
// dropped outside the lock and the Deferred counts as used afterwards.
int clear(PyObject* self) noexcept {
  py::native<Deferred>(self).take().reset();
  return 0;
}

// Serves both `__await__` and `__iter__`: the object is its own iterator, and step is its
// `__next__`.
PyObject* self_slot(PyObject* self) noexcept { return Py_NewRef(self); }

// The sent value is not used, because the work finishes in one step and has no point at which it
// could receive one.
Ref send(PyObject* self, const Args&) { return Ref::steal(step(self)); }

// The body is dropped unrun before the exception is raised, so no port is opened and a later step
// finds the Deferred used.
Ref throw_method(PyObject* self, const Args& args) {
  py::native<Deferred>(self).take().reset();
  return py::raise_object(args[0]);
}

// There is no suspended code to unwind, so dropping the body is enough. Closing again, or after
// the step, finds null and does nothing.
Ref close(PyObject* self, const Args&) {
  py::native<Deferred>(self).take().reset();
  return py::none();
}

constexpr py::Param send_params[] = {{"_value", py::required}};
constexpr py::Signature send_sig{"Deferred", "send", send_params};
constexpr py::Param throw_params[] = {{"exception", py::required}, {"_value"}, {"_traceback"}};
constexpr py::Signature throw_sig{"Deferred", "throw", throw_params};
constexpr py::Signature close_sig{"Deferred", "close"};

// Together with `__await__`, the names send, throw and close make the object count as a
// collections.abc.Coroutine, which asyncio.create_task needs in order to accept it.
PyMethodDef methods[] = {
    py::method<send_sig, send>(TAMBRELON_SIGNATURE("send", "($self, _value)")),
    py::method<throw_sig, throw_method>(
        TAMBRELON_SIGNATURE("throw", "($self, exception, _value=None, _traceback=None)")),
    py::method<close_sig, close>(TAMBRELON_SIGNATURE("close", "($self)")),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Deferred>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_am_await, reinterpret_cast<void*>(self_slot)},
    {Py_tp_iter, reinterpret_cast<void*>(self_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(step)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>(
                    "A coroutine that does its work on the first step and finishes with the result, so it can\n"
                    "be awaited or given to `asyncio.create_task` like the result of an `async def` call.")},
    {0, nullptr},
};

PyType_Spec type_def = py::type_spec<Deferred>("tambrelon.aio.Deferred", py::sealed | Py_TPFLAGS_HAVE_GC, slots);

Ref deferred_type() {
  // One type object serves all calls; it is made when the first Deferred is.
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::make_type(type_def); });
}

Ref create_serial_connection(PyObject*, const Args& args) {
  // The work runs after this call has returned, so the arguments are kept as references in the
  // array and not reached through `args`.
  std::array given{Ref::borrow(args[0]), Ref::borrow(args[1]), Ref::borrow(args[2]), Ref::borrow(args.rest()),
                   Ref::borrow(args.rest_keywords())};
  return make_deferred(std::move(given), [](const auto& held) -> Ref {
    auto& [loop, factory, url, rest, kwargs] = held;
    Ref positional = Ref::steal(PySequence_Concat(Ref::steal(PyTuple_Pack(1, url.get())).get(), rest.get()));
    if (!positional) return py::raised;
    Ref for_url = py::import_attribute("tambrelon", "serial_for_url");
    if (!for_url) return py::raised;
    Ref serial = Ref::steal(PyObject_Call(for_url.get(), positional.get(), kwargs.get()));
    // An empty `serial` means that serial_for_url raised; its exception passes through and the
    // factory is not called.
    return serial ? connect(loop.get(), factory.get(), serial.get()) : Ref();
  });
}

Ref connection_for_serial(PyObject*, const Args& args) {
  // The port comes from the caller, so the step only has to call the factory and make the
  // transport.
  std::array given{Ref::borrow(args[0]), Ref::borrow(args[1]), Ref::borrow(args[2])};
  return make_deferred(std::move(given), [](const auto& held) -> Ref {
    auto& [loop, factory, serial] = held;
    return connect(loop.get(), factory.get(), serial.get());
  });
}

Ref open_serial_connection(PyObject*, const Args& args) {
  // Omitted values stay empty here and are filled in by the step, so the function can be called
  // before a loop is running.
  std::array given{args.present(0) ? Ref::borrow(args[0]) : Ref(), args.present(1) ? Ref::borrow(args[1]) : Ref(),
                   Ref::borrow(args.rest_keywords())};
  return make_deferred(std::move(given), [](const auto& held) -> Ref {
    auto& [given_loop, given_limit, kwargs] = held;
    Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return py::raised;
    // Raises RuntimeError when no loop runs in this thread, which ends the step before anything is
    // opened.
    Ref loop = given_loop ? given_loop : Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return py::raised;
    // asyncio's own default for its streams, read at run time so that the buffer limit matches
    // what asyncio.open_connection would use.
    Ref limit = given_limit ? given_limit : py::import_attribute("asyncio.streams", "_DEFAULT_LIMIT");
    if (!limit) return py::raised;
    Ref reader_kw = Ref::steal(PyDict_New());
    if (!reader_kw || PyDict_SetItemString(reader_kw.get(), "limit", limit.get()) < 0 ||
        PyDict_SetItemString(reader_kw.get(), "loop", loop.get()) < 0)
      return py::raised;
    Ref reader_cls = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamReader"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref reader = reader_cls && no_args ? Ref::steal(PyObject_Call(reader_cls.get(), no_args.get(), reader_kw.get()))
                                       : Ref();
    if (!reader) return py::raised;
    Ref protocol_cls = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamReaderProtocol"));
    // The protocol gets the reader as its only positional argument and will feed the incoming
    // bytes to it, so the reader has to exist first.
    Ref protocol_args = Ref::steal(PyTuple_Pack(1, reader.get()));
    Ref protocol_kw = Ref::steal(PyDict_New());
    if (!protocol_cls || !protocol_args || !protocol_kw ||
        PyDict_SetItemString(protocol_kw.get(), "loop", loop.get()) < 0)
      return py::raised;
    Ref protocol = Ref::steal(PyObject_Call(protocol_cls.get(), protocol_args.get(), protocol_kw.get()));
    if (!protocol) return py::raised;
    Ref for_url = py::import_attribute("tambrelon", "serial_for_url");
    Ref serial = for_url && no_args ? Ref::steal(PyObject_Call(for_url.get(), no_args.get(), kwargs.get())) : Ref();
    if (!serial) return py::raised;
    // Calls `create` directly, because the protocol is already made and `connect` would want a
    // factory.
    Ref transport = create(loop.get(), protocol.get(), serial.get());
    if (!transport) return py::raised;
    Ref writer_cls = Ref::steal(PyObject_GetAttrString(asyncio.get(), "StreamWriter"));
    // The writer comes last since it needs the other three objects and the loop. The nullptr ends
    // the argument list.
    Ref writer = writer_cls ? Ref::steal(PyObject_CallFunctionObjArgs(writer_cls.get(), transport.get(), protocol.get(),
                                                                     reader.get(), loop.get(), nullptr))
                            : Ref();
    if (!writer) return py::raised;
    return Ref::steal(PyTuple_Pack(2, reader.get(), writer.get()));
  });
}

constexpr py::Param create_params[] = {{"loop", py::required}, {"protocol_factory", py::required}, {"url", py::required}};
constexpr py::Signature create_sig{nullptr, "create_serial_connection", create_params, py::varargs | py::varkw};
constexpr py::Param for_serial_params[] = {
    {"loop", py::required}, {"protocol_factory", py::required}, {"serial_instance", py::required}};
constexpr py::Signature for_serial_sig{nullptr, "connection_for_serial", for_serial_params};
constexpr py::Param open_params[] = {{"loop", py::keyword_only}, {"limit", py::keyword_only}};
constexpr py::Signature open_sig{nullptr, "open_serial_connection", open_params, py::varkw};

PyMethodDef create_def = py::method<create_sig, create_serial_connection>(
    TAMBRELON_SIGNATURE("create_serial_connection", "(loop, protocol_factory, url, *args, **kwargs)")
    "Opens `url` like `tambrelon.serial_for_url` and connects it to a new protocol.");
PyMethodDef for_serial_def = py::method<for_serial_sig, connection_for_serial>(
    TAMBRELON_SIGNATURE("connection_for_serial", "(loop, protocol_factory, serial_instance)")
    "Connects an open port to a new protocol.");
PyMethodDef open_def = py::method<open_sig, open_serial_connection>(
    TAMBRELON_SIGNATURE("open_serial_connection", "(*, loop=None, limit=None, **kwargs)")
    "Opens a port and returns an asyncio `StreamReader` and `StreamWriter` for it.");

}  // namespace

// The factory is called before the transport is made, so if it raises, `serial` has not been used.
// The pair has the same order as the result of asyncio's create_connection.
Ref connect(PyObject* loop, PyObject* protocol_factory, PyObject* serial) {
  Ref protocol = Ref::steal(PyObject_CallNoArgs(protocol_factory));
  if (!protocol) return py::raised;
  Ref transport = create(loop, protocol.get(), serial);
  if (!transport) return py::raised;
  return Ref::steal(PyTuple_Pack(2, transport.get(), protocol.get()));
}

bool add_to_aio(PyObject* module) {
  // Stops at the first failure, with its exception pending and the earlier additions still in the
  // module.
  return add_getattr(module) && py::add_function(module, create_def) && py::add_function(module, for_serial_def) &&
         py::add_function(module, open_def);
}

}  // namespace tambrelon::transport
