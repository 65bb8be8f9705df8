/*
 * Turns Python values into port configuration, stores it in the PortCore and reads it back. A
 * value is converted and checked while attached to the interpreter; the thread then detaches for
 * the write, because that step can wait for a lock or the device. The single setters,
 * apply_settings and `__init__` all hand their settings to update_settings, the last two as one
 * batch, while the modem lines go to the port state and then to the device. A failure travels as a
 * pending Python exception plus false, -1 or an empty Ref.
 */
#include "module/serial/serial_config.h"

#include <string>
#include <utility>

#include "module/convert.h"
#include "py/detach.h"
#include "py/extract.h"
#include "py/raise.h"
#include "module/serial/serial_base.h"
#include "core/settings_change.h"

namespace tambrelon::serial {

using py::Ref;

namespace {

// The reference is borrowed from the shared pointer inside `self`, so it is valid only while
// `self` is alive. The callers keep using it in detached code, where the caller's hold on `self`
// is what protects it.
PortCore& port(PyObject* self) { return *core_of(self); }

// Own checks, after a value has converted: ValueError without the note.
py::PyResult<Parity> checked_parity(const std::string& text) {
  // The length test comes first, so an empty string is refused before text[0] is read, and a word
  // such as "Even" is refused although its first letter is a valid one.
  if (text.size() == 1)
    if (auto parity = parity_from_letter(text[0])) return *parity;
  return raise(SerialError::invalid_value("Not a valid parity: '" + text + "'"));
}

// Exact comparison is right here, since 1.0, 1.5 and 2.0 have exact binary forms. The int 2
// arrives as 2.0 and passes; 1.25 and NaN match nothing and end in the ValueError.
py::PyResult<Stopbits> checked_stopbits(double value) {
  if (value == 1.0) return Stopbits::One;
  if (value == 1.5) return Stopbits::OnePointFive;
  if (value == 2.0) return Stopbits::Two;
  return raise(SerialError::invalid_value("Not a valid stop bit size: " + settings::float_text(value)));
}

// The checked form is used only for its verdict: on success the caller gets back the very value it
// passed in, with empty still meaning None.
py::PyResult<std::optional<Seconds>> checked_timeout(std::optional<Seconds> timeout) {
  auto checked = settings::seconds(timeout);
  if (!checked.ok()) return raise(std::move(checked).error());
  return timeout;
}

// None, or a Seconds that passes the check. `name` is the argument note,
// or null for none.
py::PyResult<std::optional<Seconds>> timeout_from(PyObject* value, const char* name) {
  // None skips both conversion and check, and comes back as a success that holds an empty
  // optional, not as a failure.
  if (value == Py_None) return std::optional<Seconds>();
  auto seconds = name ? py::convert_named(name, value, seconds_from_python) : seconds_from_python(value);
  if (!seconds) return py::raised;
  return checked_timeout(*seconds);
}

// Converts and checks in one go for the setter and apply_settings. `init` calls checked_parity by
// itself instead, because it must convert its other arguments before it checks this one.
py::PyResult<Parity> parity_from(PyObject* value, const char* name) {
  auto text = name ? py::convert_named(name, value, py::to_string) : py::to_string(value);
  if (!text) return py::raised;
  return checked_parity(*text);
}

// Goes through double, so that 1, 1.0 and 1.5 take the same path into checked_stopbits.
py::PyResult<Stopbits> stopbits_from(PyObject* value, const char* name) {
  auto number = name ? py::convert_named(name, value, py::to_double) : py::to_double(value);
  if (!number) return py::raised;
  return checked_stopbits(*number);
}

// Some change written through update_settings, detached; its refusal raised.
bool update(PyObject* self, const SettingsChange& change) {
  PortCore& core = port(self);
  // The lambda runs without the interpreter, so it may touch native data only; `change` therefore
  // has to be filled completely before this call. The exception for a refusal is raised after
  // `detached` has returned, when Python can be used again.
  Result<void> done = py::detached([&] { return update_settings(core, [&](Settings& s) { change.apply(s); }); });
  if (!done.ok()) return raise(std::move(done).error()), false;
  return true;
}

// Shared tail of the setters whose converter already yields the field's type. An empty `value`
// means that the exception is set, so nothing is written. For a timeout, T is itself an optional:
// None fills the outer optional with an empty inner one, which says "change to no timeout",
// whereas an empty outer one says "leave as it is".
template <class T>
bool update_with(PyObject* self, const py::PyResult<T>& value, std::optional<T> SettingsChange::*field) {
  if (!value) return false;
  SettingsChange change;
  change.*field = *value;
  return update(self, change);
}

}  // namespace

namespace config {

// Whole numbers come back as int and only 1.5 as float. The switch has no default, so a value
// outside the enum falls through to the internal error instead of being shown as a number.
Ref stopbits_to_python(Stopbits stopbits) {
  switch (stopbits) {
    case Stopbits::One: return Ref::steal(PyLong_FromLong(1));
    case Stopbits::OnePointFive: return Ref::steal(PyFloat_FromDouble(1.5));
    case Stopbits::Two: return Ref::steal(PyLong_FromLong(2));
  }
  return py::raise_internal("stop bits out of range");
}

// The name is copied into a native string before detaching, because the detached lambda may not
// read `value`. None gives an empty optional, which is how "no port name" is passed on.
bool set_port(PyObject* self, PyObject* value) {
  std::optional<std::string> name;
  if (value != Py_None) {
    auto text = py::convert_named("value", value, py::to_string);
    if (!text) return false;
    name = std::move(*text);
  }
  PortCore& core = port(self);
  Result<void> done = py::detached([&] { return core.set_port(std::move(name)); });
  if (!done.ok()) return raise(std::move(done).error()), false;
  return true;
}

// No check of its own follows the conversion, unlike for parity; a rate that update_settings
// refuses still becomes an exception inside `update`.
bool set_baudrate(PyObject* self, PyObject* value) {
  auto rate = py::convert_named("value", value, Baudrate::extract);
  if (!rate) return false;
  SettingsChange change;
  change.baudrate = rate->value;
  return update(self, change);
}

bool set_bytesize(PyObject* self, PyObject* value) {
  auto size = py::convert_named("value", value, Bytesize::extract);
  if (!size) return false;
  SettingsChange change;
  change.bytesize = size->value;
  return update(self, change);
}

// The argument is evaluated first, so a bad parity has already raised by the time update_with sees
// the empty result and returns false.
bool set_parity(PyObject* self, PyObject* value) {
  return update_with(self, parity_from(value, "value"), &SettingsChange::parity);
}
bool set_stopbits(PyObject* self, PyObject* value) {
  return update_with(self, stopbits_from(value, "value"), &SettingsChange::stopbits);
}
bool set_timeout(PyObject* self, PyObject* value) {
  return update_with(self, timeout_from(value, "value"), &SettingsChange::timeout);
}
bool set_write_timeout(PyObject* self, PyObject* value) {
  return update_with(self, timeout_from(value, "value"), &SettingsChange::write_timeout);
}
bool set_inter_byte_timeout(PyObject* self, PyObject* value) {
  return update_with(self, timeout_from(value, "value"), &SettingsChange::inter_byte_timeout);
}
bool set_xonxoff(PyObject* self, PyObject* value) {
  return update_with(self, py::convert_named("value", value, py::truth), &SettingsChange::xonxoff);
}
bool set_rtscts(PyObject* self, PyObject* value) {
  return update_with(self, py::convert_named("value", value, py::truth), &SettingsChange::rtscts);
}

// Has three inputs for two kinds of change: None selects FollowRtscts and carries no level, while
// other values select Set together with dsrdtr_value. The kind and the level must be set together.
bool set_dsrdtr(PyObject* self, PyObject* value) {
  SettingsChange change;
  if (value == Py_None) {
    change.dsrdtr = SettingsChange::Dsrdtr::FollowRtscts;
  } else {
    auto on = py::convert_named("value", value, py::truth);
    if (!on) return false;
    change.dsrdtr = SettingsChange::Dsrdtr::Set;
    change.dsrdtr_value = *on;
  }
  return update(self, change);
}

bool set_exclusive(PyObject* self, PyObject* value) {
  // Three states are kept apart: None stays empty, and False and True are stored as given.
  std::optional<bool> exclusive;
  if (value != Py_None) {
    auto on = py::convert_named("value", value, py::truth);
    if (!on) return false;
    exclusive = *on;
  }
  PortCore& core = port(self);
  // Stored only: the next open uses it. Through the one writer all the same,
  // so that it holds the backend mutex like every other write.
  (void)py::detached([&] { return update_settings(core, [&](Settings& s) { s.exclusive = exclusive; }); });
  return true;
}

// A modem line: the level is stored, then driven when `store` says so. The
// stored level keeps the new value even when the device refuses it.
template <class Store, class Drive>
bool set_line(PyObject* self, PyObject* value, Store store, Drive drive) {
  auto level = py::convert_named("value", value, py::truth);
  if (!level) return false;
  PortCore& core = port(self);
  Result<void> done = py::detached([&] {
    // The backend lock spans both the store and the drive. Without it, two threads setting a line
    // to on and off could store in one order and drive in the other, leaving the device at a level
    // that differs from the stored one.
    return core.with_backend_lock([&](backend::Backend* device) -> Result<void> {
      // The state lock is taken inside the backend lock and released before the device is called,
      // so readers of the state need not wait for the device. Keep this nesting order in new code.
      bool drives = core.with_state([&](port::State& s) { return store(s, *level); });
      // With no device, or with a line that `store` leaves to the driver, storing was the whole
      // job and the setter succeeds.
      if (!device || !drives) return {};
      return drive(*device, *level);
    });
  });
  if (!done.ok()) return raise(std::move(done).error()), false;
  return true;
}

// Under hardware flow control the driver owns RTS; DTR is always ours.
bool set_rts(PyObject* self, PyObject* value) {
  return set_line(
      self, value,
      [](port::State& s, bool level) {
        // The level is stored whatever the flow control says. With rtscts on, setting rts to False
        // changes s.rts, returns false from this lambda, and the device is not called.
        s.rts = level;
        return !s.settings.rtscts;
      },
      [](backend::Backend& device, bool level) { return device.set_rts(level); });
}

bool set_dtr(PyObject* self, PyObject* value) {
  return set_line(
      self, value,
      [](port::State& s, bool level) {
        s.dtr = level;
        return true;
      },
      [](backend::Backend& device, bool level) { return device.set_dtr(level); });
}

bool set_break_condition(PyObject* self, PyObject* value) {
  auto on = py::convert_named("value", value, py::truth);
  if (!on) return false;
  PortCore& core = port(self);
  Result<void> done = py::detached([&] { return core.set_break_condition(*on); });
  if (!done.ok()) return raise(std::move(done).error()), false;
  return true;
}

// A constexpr at namespace scope would normally be private to its source file. The extern
// declaration in serial_config.h gives it external linkage, so that header has to stay included
// here.
constexpr py::Signature get_settings_signature{"SerialBase", "get_settings"};
constexpr py::Param apply_settings_params[] = {{"d", py::required}};
constexpr py::Signature apply_settings_signature{"SerialBase", "apply_settings", apply_settings_params};

Ref get_settings(PyObject* self, const py::Args&) {
  // All ten entries are built from this one local copy, so a setter running in another thread
  // cannot mix old and new values in the dict.
  Settings s = port(self).settings();
  // One char without a terminator, which is why the string below is made with an explicit length
  // of 1.
  char letter = parity_letter(s.parity);
  // An item that could not be made is an empty Ref here and is caught in the loop below, before it
  // reaches the dict. The keys are the same ten that apply_settings looks up, so the result can be
  // passed back to it.
  const std::pair<const char*, Ref> items[] = {
      {"baudrate", Ref::steal(PyLong_FromUnsignedLong(s.baudrate))},
      {"bytesize", Ref::steal(PyLong_FromLong(s.bytesize))},
      {"parity", Ref::steal(PyUnicode_FromStringAndSize(&letter, 1))},
      {"stopbits", stopbits_to_python(s.stopbits)},
      {"xonxoff", py::boolean(s.xonxoff)},
      {"dsrdtr", py::boolean(s.dsrdtr)},
      {"rtscts", py::boolean(s.rtscts)},
      {"timeout", seconds_to_python(s.timeout)},
      {"write_timeout", seconds_to_python(s.write_timeout)},
      {"inter_byte_timeout", seconds_to_python(s.inter_byte_timeout)},
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return py::raised;
  for (const auto& [key, value] : items)
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return py::raised;
  return dict;
}

// Needs only a `get(key, default)` method on `d`. Keys it does not ask for are ignored, and absent
// ones leave their setting unchanged.
Ref apply_settings(PyObject* self, const py::Args& args) {
  PyObject* d = args[0];
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  Ref object_type = builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "object")) : Ref();
  // A fresh object() serves as the default for `get`. None could not do so, because it is a real
  // value for the timeouts and dsrdtr; no value stored in `d` can be this new object.
  Ref keep = object_type ? Ref::steal(PyObject_CallNoArgs(object_type.get())) : Ref();
  if (!keep) return py::raised;
  // Every value is fetched and checked before anything is stored.
  auto fetch = [&](const char* key) -> Ref {
    return Ref::steal(PyObject_CallMethod(d, "get", "sO", key, keep.get()));
  };
  // Compares identity, not equality, so no `__eq__` of a user's value is run.
  auto given = [&](const Ref& value) { return value.get() != keep.get(); };
  SettingsChange change;

  // `value` is reused for one key after another. An empty Ref means that `get` itself raised,
  // which is different from an absent key, where `keep` comes back.
  Ref value = fetch("baudrate");
  if (!value) return py::raised;
  if (given(value)) {
    auto rate = Baudrate::extract(value.get());
    if (!rate) return py::raised;
    change.baudrate = rate->value;
  }
  if (!(value = fetch("bytesize"))) return py::raised;
  if (given(value)) {
    auto size = Bytesize::extract(value.get());
    if (!size) return py::raised;
    change.bytesize = size->value;
  }
  if (!(value = fetch("parity"))) return py::raised;
  if (given(value)) {
    // A null name leaves out the argument note, since the value came from inside `d` and is not an
    // argument.
    auto parity = parity_from(value.get(), nullptr);
    if (!parity) return py::raised;
    change.parity = *parity;
  }
  if (!(value = fetch("stopbits"))) return py::raised;
  if (given(value)) {
    auto stopbits = stopbits_from(value.get(), nullptr);
    if (!stopbits) return py::raised;
    change.stopbits = *stopbits;
  }
  if (!(value = fetch("xonxoff"))) return py::raised;
  if (given(value)) {
    auto on = py::truth(value.get());
    if (!on) return py::raised;
    change.xonxoff = *on;
  }
  if (!(value = fetch("dsrdtr"))) return py::raised;
  if (given(value)) {
    if (value.get() == Py_None) {
      change.dsrdtr = SettingsChange::Dsrdtr::FollowRtscts;
    } else {
      auto on = py::truth(value.get());
      if (!on) return py::raised;
      change.dsrdtr = SettingsChange::Dsrdtr::Set;
      change.dsrdtr_value = *on;
    }
  }
  if (!(value = fetch("rtscts"))) return py::raised;
  if (given(value)) {
    auto on = py::truth(value.get());
    if (!on) return py::raised;
    change.rtscts = *on;
  }
  // The three fields have the same type, so one loop serves them. A key holding None stores "no
  // timeout", while an absent key is skipped by `continue`.
  for (auto [key, field] : {std::pair{"timeout", &SettingsChange::timeout},
                            std::pair{"write_timeout", &SettingsChange::write_timeout},
                            std::pair{"inter_byte_timeout", &SettingsChange::inter_byte_timeout}}) {
    if (!(value = fetch(key))) return py::raised;
    if (!given(value)) continue;
    auto timeout = timeout_from(value.get(), nullptr);
    if (!timeout) return py::raised;
    change.*field = *timeout;
  }
  // The one write for all keys. With {"baudrate": 115200, "parity": "X"} the parity check has
  // already returned, so the valid baudrate is not stored either.
  if (!update(self, change)) return py::raised;
  return py::none();
}

}  // namespace config

// __init__: every argument converted in table order, then checked, then
// stored; the port is opened last, through the object's own `open`.
namespace {

// The order is also the positional order. for_url passes None first and its extra arguments after
// it, so `port` must stay first and `baudrate` second for a call such as serial_for_url(url,
// 19200).
constexpr py::Param init_params[] = {
    {"port"},         {"baudrate"}, {"bytesize"},      {"parity"},
    {"stopbits"},     {"timeout"},  {"xonxoff"},       {"rtscts"},
    {"write_timeout"}, {"dsrdtr"},  {"inter_byte_timeout"}, {"exclusive"},
};
constexpr py::Signature init_sig{"Serial", "__init__", init_params};

// Indexes into init_params; the two lists must be changed together and keep the same order.
enum : size_t { kPort, kBaudrate, kBytesize, kParity, kStopbits, kTimeout, kXonxoff, kRtscts,
                kWriteTimeout, kDsrdtr, kInterByteTimeout, kExclusive };

// Holds converted but unchecked values, which is why parity is still text and stopbits still a
// double. The initial values are the defaults for omitted arguments: 9600 baud, 8 data bits, no
// parity, one stop bit and no timeouts.
struct InitArgs {
  std::optional<std::string> port;
  uint32_t baudrate = 9600;
  uint8_t bytesize = 8;
  std::string parity = "N";
  double stopbits = 1.0;
  std::optional<Seconds> timeout, write_timeout, inter_byte_timeout;
  bool xonxoff = false, rtscts = false;
  // Starts as false, not empty: an empty value stands for an explicit None, which means "same as
  // rtscts".
  std::optional<bool> dsrdtr = false;
  std::optional<bool> exclusive;
};

// Conversions only; the own checks come after all of them, in init.
bool convert(const py::Args& a, InitArgs& out) {
  auto seconds = [&](size_t i, std::optional<Seconds>& slot) {
    auto v = a.convert_optional(i, seconds_from_python);
    if (v) slot = *v;
    return bool(v);
  };
  auto truth = [&](size_t i, bool& slot) {
    if (!a.given(i)) return true;
    auto v = a.convert(i, py::truth);
    if (v) slot = *v;
    return bool(v);
  };
  if (auto v = a.convert_optional(kPort, py::to_string)) out.port = *v; else return false;
  if (a.given(kBaudrate)) {
    if (auto v = a.convert(kBaudrate, Baudrate::extract)) out.baudrate = v->value; else return false;
  }
  if (a.given(kBytesize)) {
    if (auto v = a.convert(kBytesize, Bytesize::extract)) out.bytesize = v->value; else return false;
  }
  if (a.given(kParity)) {
    if (auto v = a.convert(kParity, py::to_string)) out.parity = *v; else return false;
  }
  if (a.given(kStopbits)) {
    if (auto v = a.convert(kStopbits, py::to_double)) out.stopbits = *v; else return false;
  }
  // The short-circuit keeps the table order: timeout, xonxoff, rtscts, write_timeout. The first
  // failure stops the rest, so only its exception is pending.
  if (!seconds(kTimeout, out.timeout) || !truth(kXonxoff, out.xonxoff) || !truth(kRtscts, out.rtscts) ||
      !seconds(kWriteTimeout, out.write_timeout))
    return false;
  // The `given` test separates an omitted dsrdtr, which stays false, from an explicit None, which
  // convert_optional turns into an empty value.
  if (a.given(kDsrdtr)) {
    if (auto v = a.convert_optional(kDsrdtr, py::truth)) out.dsrdtr = *v; else return false;
  }
  if (!seconds(kInterByteTimeout, out.inter_byte_timeout)) return false;
  if (auto v = a.convert_optional(kExclusive, py::truth)) out.exclusive = *v; else return false;
  return true;
}

// Because conversion comes first, a parity of "X" together with a timeout that cannot be converted
// reports the timeout. All checks are done before the PortCore is touched.
int init(PyObject* self, const py::Args& args) {
  InitArgs in;
  if (!convert(args, in)) return -1;
  auto parity = checked_parity(in.parity);
  if (!parity) return -1;
  auto stopbits = checked_stopbits(in.stopbits);
  if (!stopbits || !checked_timeout(in.timeout) || !checked_timeout(in.write_timeout) ||
      !checked_timeout(in.inter_byte_timeout))
    return -1;
  // Replaces the settings as a whole instead of merging, so a second `__init__` call puts omitted
  // arguments back to their defaults.
  Settings fresh;
  fresh.timeout = in.timeout;
  fresh.write_timeout = in.write_timeout;
  fresh.inter_byte_timeout = in.inter_byte_timeout;
  fresh.baudrate = in.baudrate;
  fresh.xonxoff = in.xonxoff;
  fresh.rtscts = in.rtscts;
  // Serial(rtscts=True) gives dsrdtr false, and Serial(rtscts=True, dsrdtr=None) gives true.
  fresh.dsrdtr = in.dsrdtr.value_or(in.rtscts);
  fresh.stopbits = *stopbits;
  fresh.exclusive = in.exclusive;
  fresh.parity = *parity;
  fresh.bytesize = in.bytesize;

  PortCore& core = port(self);
  Result<void> done = py::detached([&]() -> Result<void> {
    // A refused configuration leaves the name and the open state alone.
    Result<void> stored = update_settings(core, [&](Settings& s) { s = fresh; });
    if (!stored.ok()) return stored;
    return core.set_port(in.port);
  });
  if (!done.ok()) return raise(std::move(done).error()), -1;
  // Nothing to open without a name, and a port that is already open by now is left alone.
  if (!in.port || core.is_open()) return 0;
  // If `open` raises, -1 passes the exception on, but the settings and name stored above stay in
  // place.
  Ref opened = Ref::steal(PyObject_CallMethod(self, "open", nullptr));
  return opened ? 0 : -1;
}

}  // namespace

int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::init_slot<init_sig, init>(self, args, kwargs);
}

// Returns true without calling anything when no name is stored, so an unopened object can still be
// used in a `with` statement.
bool enter(PyObject* self) {
  PortCore& core = port(self);
  if (!core.port() || core.is_open()) return true;
  Ref opened = Ref::steal(PyObject_CallMethod(self, "open", nullptr));
  return bool(opened);
}

}  // namespace tambrelon::serial
