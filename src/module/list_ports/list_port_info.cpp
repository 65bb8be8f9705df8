// The ListPortInfo class: a ListPortInfo record behind a borrow flag.
//
// Readers take the shared borrow for their length, writers the exclusive
// one; a refused borrow raises at once rather than wait, so a reader racing
// a writer on another thread sees an error, never a torn record.
#include <Python.h>

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>

#include "module/list_ports/borrow.h"
#include "module/list_ports/list_ports.h"
#include "module/list_ports/natural_key.h"
#include "module/list_ports/siphash.h"
#include "py/args.h"
#include "py/extract.h"
#include "py/once.h"
#include "py/property.h"
#include "py/raise.h"
#include "py/type.h"

namespace tambrelon::list_ports {

using py::Ref;

namespace {

// The native part of a Python instance. The flag guards info: code that touches info has to hold a
// borrow of the flag for as long as it does.
struct Record {
  explicit Record(ListPortInfo i) : info(std::move(i)) {}
  ListPortInfo info;
  BorrowFlag flag;
};

Record& record(PyObject* self) noexcept { return py::native<Record>(self); }

// An empty result means that the Python error is already set, so callers just return their failure
// value. The messages differ because readers or a writer can refuse an exclusive borrow, while
// only a writer refuses a shared one.
template <bool Exclusive>
std::optional<Borrow<Exclusive>> take(PyObject* self) {
  auto borrow = Borrow<Exclusive>::try_take(record(self).flag);
  if (!borrow) py::raise(PyExc_RuntimeError, Exclusive ? "Already borrowed" : "Already mutably borrowed");
  return borrow;
}

std::optional<SharedBorrow> share(PyObject* self) { return take<false>(self); }
std::optional<ExclusiveBorrow> own(PyObject* self) { return take<true>(self); }

// The size is passed on, so a NUL inside the string is kept. Bytes that are not valid UTF-8 give
// an empty Ref with the decoding error set.
Ref text(const std::string& s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }
Ref to_object(const std::string& s) { return text(s); }
// Only an absent value becomes None; a present but empty string stays "".
Ref to_object(const std::optional<std::string>& s) { return s ? text(*s) : py::none(); }
Ref to_object(const std::optional<std::uint16_t>& n) { return n ? Ref::steal(PyLong_FromLong(*n)) : py::none(); }

// What each field accepts: a str, None or a str, None or a 16-bit int.
py::PyResult<std::string> from_object(PyObject* value, std::string*) { return py::to_string(value); }
// The unnamed second parameter is a tag that is never read: its type picks the overload for the
// field being set. None has to be tested first, since it stands for an absent value here and is
// not handed to py::to_string.
py::PyResult<std::optional<std::string>> from_object(PyObject* value, std::optional<std::string>*) {
  if (value == Py_None) return std::optional<std::string>();
  auto s = py::to_string(value);
  if (!s) return py::raised;
  return std::optional<std::string>(std::move(*s));
}
// None clears the number, whereas 0 is stored as a present value, and the getter returns it as 0.
py::PyResult<std::optional<std::uint16_t>> from_object(PyObject* value, std::optional<std::uint16_t>*) {
  if (value == Py_None) return std::optional<std::uint16_t>();
  auto n = py::to_int<std::uint16_t>(value);
  if (!n) return py::raised;
  return std::optional<std::uint16_t>(*n);
}

// Ties a member to its Python name, which serves both as the attribute name and as the name given
// to py::convert_named.
template <class T>
struct Field {
  T ListPortInfo::* member;
  const char* name;
};

// The borrow lives until the function returns, so the Python object is built from the member
// before a writer can get in. The result is a copy and stays valid afterwards.
template <const auto& F>
Ref get_field(PyObject* self) {
  auto borrow = share(self);
  if (!borrow) return py::raised;
  return to_object(record(self).info.*F.member);
}

// Converts first, so a refused value stores nothing.
template <const auto& F>
bool set_field(PyObject* self, PyObject* value) {
  using T = std::remove_cvref_t<decltype(std::declval<ListPortInfo&>().*F.member)>;
  // The null T pointer is just the tag that selects from_object for this member's type.
  auto converted = py::convert_named(F.name, value, [](PyObject* v) { return from_object(v, static_cast<T*>(nullptr)); });
  if (!converted) return false;
  // Taken only once the conversion is over, so the flag is held for no longer than the move into
  // the record.
  auto borrow = own(self);
  if (!borrow) return false;
  record(self).info.*F.member = std::move(*converted);
  return true;
}

// These are constexpr objects at namespace scope because get_field and set_field take them by
// reference as template arguments. A new field needs an entry here and one in properties.
constexpr Field<std::string> device_field{&ListPortInfo::device, "device"};
constexpr Field<std::string> name_field{&ListPortInfo::name, "name"};
constexpr Field<std::string> description_field{&ListPortInfo::description, "description"};
constexpr Field<std::string> hwid_field{&ListPortInfo::hwid, "hwid"};
constexpr Field<std::optional<std::uint16_t>> vid_field{&ListPortInfo::vid, "vid"};
constexpr Field<std::optional<std::uint16_t>> pid_field{&ListPortInfo::pid, "pid"};
constexpr Field<std::optional<std::string>> serial_number_field{&ListPortInfo::serial_number, "serial_number"};
constexpr Field<std::optional<std::string>> location_field{&ListPortInfo::location, "location"};
constexpr Field<std::optional<std::string>> manufacturer_field{&ListPortInfo::manufacturer, "manufacturer"};
constexpr Field<std::optional<std::string>> product_field{&ListPortInfo::product, "product"};
constexpr Field<std::optional<std::string>> interface_field{&ListPortInfo::interface, "interface"};

#define TAMBRELON_FIELD(f) py::property<get_field<f##_field>, set_field<f##_field>>(f##_field.name)
PyGetSetDef properties[] = {
    TAMBRELON_FIELD(device),        TAMBRELON_FIELD(name),     TAMBRELON_FIELD(description),
    TAMBRELON_FIELD(hwid),          TAMBRELON_FIELD(vid),      TAMBRELON_FIELD(pid),
    TAMBRELON_FIELD(serial_number), TAMBRELON_FIELD(location), TAMBRELON_FIELD(manufacturer),
    TAMBRELON_FIELD(product),       TAMBRELON_FIELD(interface), {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef TAMBRELON_FIELD

// Reads the record under the shared borrow.
template <class Read>
Ref reading(PyObject* self, Read read) {
  // The borrow covers the whole call of read, which gets a reference into the record. What read
  // returns must therefore own its data and keep no pointer to info.
  auto borrow = share(self);
  if (!borrow) return py::raised;
  return read(record(self).info);
}

constexpr py::Signature usb_description_sig{"ListPortInfo", "usb_description"};
constexpr py::Signature usb_info_sig{"ListPortInfo", "usb_info"};
constexpr py::Signature apply_usb_info_sig{"ListPortInfo", "apply_usb_info"};

Ref usb_description(PyObject* self, const py::Args&) {
  return reading(self, [](const ListPortInfo& info) { return text(info.usb_description()); });
}

Ref usb_info(PyObject* self, const py::Args&) {
  return reading(self, [](const ListPortInfo& info) { return text(info.usb_info()); });
}

// Needs the exclusive borrow because it rewrites description and hwid. Values that Python code
// assigned to those two are replaced.
Ref apply_usb_info(PyObject* self, const py::Args&) {
  auto borrow = own(self);
  if (!borrow) return py::raised;
  record(self).info.apply_usb_info();
  return py::none();
}

PyMethodDef methods[] = {
    py::method<usb_description_sig, usb_description>(TAMBRELON_SIGNATURE("usb_description", "($self)")),
    py::method<usb_info_sig, usb_info>(TAMBRELON_SIGNATURE("usb_info", "($self)")),
    py::method<apply_usb_info_sig, apply_usb_info>(TAMBRELON_SIGNATURE("apply_usb_info", "($self)")),
    {nullptr, nullptr, 0, nullptr},
};

// Joins device and description: a record just made for "COM3" has the description "n/a" and prints
// as "COM3 - n/a".
PyObject* str_slot(PyObject* self) noexcept {
  return py::guarded([&]() -> PyObject* {
    return reading(self, [](const ListPortInfo& info) { return text(info.device + " - " + info.description); })
        .release();
  });
}

// Iterates over a snapshot of device, description and hwid, in the same order as the indexes 0 to
// 2 of subscript_slot. Later writes to the record don't show up in an iterator already handed out.
PyObject* iter_slot(PyObject* self) noexcept {
  return py::guarded([&]() -> PyObject* {
    Ref items = reading(self, [](const ListPortInfo& info) -> Ref {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return py::raised;
      for (const std::string* s : {&info.device, &info.description, &info.hwid}) {
        Ref item = text(*s);
        if (!item || PyList_Append(list.get(), item.get()) < 0) return py::raised;
      }
      return list;
    });
    // The shared borrow has ended by now, so a live iterator doesn't block writers. The iterator
    // holds its own reference to the list, which outlasts items.
    return items ? PyObject_GetIter(items.get()) : nullptr;
  });
}

// Accepts 0, 1 and 2. Negative indexes don't count from the end: -1 reaches the default case and
// raises IndexError, as 3 does.
PyObject* subscript_slot(PyObject* self, PyObject* key) noexcept {
  return py::guarded([&]() -> PyObject* {
    auto index = py::convert_named("index", key, py::to_i64);
    if (!index) return nullptr;
    return reading(self, [&](const ListPortInfo& info) -> Ref {
      switch (*index) {
        case 0: return text(info.device);
        case 1: return text(info.description);
        case 2: return text(info.hwid);
        default: return py::raise(PyExc_IndexError, "list index out of range");
      }
    }).release();
  });
}

// Hashes the device alone, because equal compares the device alone: records that are equal must
// have equal hashes. A change to one of the two has to be matched in the other.
Py_hash_t hash_slot(PyObject* self) noexcept {
  return py::guarded([&]() -> Py_hash_t {
    auto borrow = share(self);
    if (!borrow) return -1;
    // Keeps the cast below from cutting off bits on a platform with a narrower Py_hash_t.
    static_assert(sizeof(Py_hash_t) == sizeof(std::int64_t));
    return Py_hash_t(device_hash(record(self).info.device));
  });
}

// Instances of subclasses count too. A bool has no room for a failure, so a missing class is
// thrown; richcompare_slot runs this code inside py::guarded.
bool is_record(PyObject* object) {
  Ref type = list_port_info_type();
  if (!type) throw std::runtime_error("the ListPortInfo class is missing");
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type.get()));
}

// The other side of a comparison, under its shared borrow; none when it is
// not a record or its writer holds it (no error set).
std::optional<SharedBorrow> share_other(PyObject* other) {
  // The type check must come before record(), which would otherwise read a foreign object's memory
  // as a Record.
  if (!is_record(other)) return std::nullopt;
  return SharedBorrow::try_take(record(other).flag);
}

// Expects the caller to hold the shared borrow of self. Without a borrow of other it raises
// TypeError naming other's type: against an int the text is "unorderable types: ListPortInfo() and
// int()".
Ref less_than(PyObject* self, PyObject* other) {
  auto borrow = share_other(other);
  if (!borrow) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(other)));
    if (!name) return py::raised;
    auto type_name = py::to_string(name.get());
    if (!type_name) return py::raised;
    return py::raise(PyExc_TypeError, "unorderable types: ListPortInfo() and " + *type_name + "()");
  }
  return py::boolean(natural_key(record(self).info.device) < natural_key(record(other).info.device));
}

// Also relies on the caller's borrow of self. With no borrow of other the answer is False rather
// than NotImplemented, so the interpreter doesn't go on to ask the other operand.
Ref equal(PyObject* self, PyObject* other) {
  auto borrow = share_other(other);
  return py::boolean(borrow && record(self).info.device == record(other).info.device);
}

// Holds a shared borrow of self throughout. Comparing a record with itself, or the nested == under
// Py_NE, takes further shared borrows of the same flag, which readers may do. For > the
// NotImplemented result makes Python try the swapped operands, so a > b between two records is
// answered by less_than(b, a).
PyObject* richcompare_slot(PyObject* self, PyObject* other, int op) noexcept {
  return py::guarded([&]() -> PyObject* {
    auto borrow = share(self);
    if (!borrow) return nullptr;
    switch (op) {
      case Py_LT: return less_than(self, other).release();
      case Py_EQ: return equal(self, other).release();
      case Py_NE: {
        // The interpreter's ==, so that a subclass's __eq__ is the one asked.
        Ref same = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
        // An overridden __eq__ may return something other than a bool, so its truth value is taken
        // before it is negated; that step can fail as well.
        auto truth = same ? py::truth(same.get()) : py::PyResult<bool>(py::raised);
        return truth ? py::boolean(!*truth).release() : nullptr;
      }
      default: return Py_NewRef(Py_NotImplemented);
    }
  });
}

// An instance of a heap type owns a reference to its type, which the collector has to see. The
// record itself holds plain C++ values and no Python objects.
int traverse_slot(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  return 0;
}

constexpr py::Param new_params[] = {{"device", py::required}, {"skip_link_detection"}};
constexpr py::Signature new_sig{"ListPortInfo", "__new__", new_params};

// skip_link_detection is checked and has no effect: a path is taken as given.
Ref make_new(PyTypeObject* type, const py::Args& args) {
  auto device = args.convert(0, py::to_string);
  if (!device) return py::raised;
  if (!args.convert_or(1, false, py::to_bool)) return py::raised;
  // Uses the type that was called, not list_port_info_type(), so that a subclass gets instances of
  // its own.
  return py::create<Record>(type, ListPortInfo::make(std::move(*device)));
}

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(py::new_slot<new_sig, make_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::dealloc<Record>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_slot)},
    {Py_tp_str, reinterpret_cast<void*>(str_slot)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_slot)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript_slot)},
    {Py_tp_hash, reinterpret_cast<void*>(hash_slot)},
    {Py_tp_richcompare, reinterpret_cast<void*>(richcompare_slot)},
    {Py_tp_methods, methods},
    {Py_tp_getset, properties},
    {Py_tp_doc, const_cast<char*>(TAMBRELON_SIGNATURE("ListPortInfo", "(device, skip_link_detection=False)")
                                      "The description of one serial port.")},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC requires the traverse slot above. Py_TPFLAGS_BASETYPE allows Python
// subclasses, which is why is_record checks with PyObject_TypeCheck rather than for the exact
// type.
PyType_Spec type_def = py::type_spec<Record>("tambrelon.tools.list_ports.ListPortInfo",
                                             py::instantiable | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots);

}  // namespace

// One type object serves module registration, to_python and is_record. A second one would make
// is_record reject instances of the first.
Ref list_port_info_type() {
  static py::OnceCell cell;
  return cell.get_or_init([] { return py::make_type(type_def); });
}

// Doesn't check the type: the caller must pass a ListPortInfo or subclass instance.
BorrowFlag& borrow_flag(PyObject* object) noexcept { return record(object).flag; }

Ref to_python(ListPortInfo info) {
  Ref type = list_port_info_type();
  if (!type) return py::raised;
  return py::create<Record>(reinterpret_cast<PyTypeObject*>(type.get()), std::move(info));
}

}  // namespace tambrelon::list_ports
