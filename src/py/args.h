// The parameter table of a callable and the one parser every callable uses.
//
// Each callable declares its parameters once, as data:
//
//   constexpr py::Param read_params[] = {{"size"}};
//   constexpr py::Signature read_sig{"Serial", "read", read_params};
//
//   constexpr py::Param add_params[] = {
//       {"fn", py::positional_only, py::required}, {"context", py::keyword_only}};
//   constexpr py::Signature for_url_sig{
//       nullptr, "serial_for_url", for_url_params, py::varargs | py::varkw};
//
// Parameters come in the order positional-only, positional-or-keyword,
// keyword-only, and required positional ones before optional ones; the
// table is checked at compile time. The parser fills an `Args` (one slot per
// parameter, empty when not given) and raises the TypeError forms that
// callers of every method see: missing, unexpected, repeated and
// positional-only-by-keyword arguments and too many positional ones. The
// full name in the messages is "Class.method()" or "function()".
//
// Conversions happen afterwards, through `Args::convert`, which adds the
// note "while processing '<name>'" to whatever the conversion raises.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/raise.h"
#include "py/ref.h"
#include "py/result.h"

namespace tambrelon::py {

enum class Kind : std::uint8_t { PositionalOnly, PositionalOrKeyword, KeywordOnly };
inline constexpr Kind positional_only = Kind::PositionalOnly;
inline constexpr Kind keyword_only = Kind::KeywordOnly;

struct RequiredTag {};
inline constexpr RequiredTag required{};

struct Param {
  constexpr Param(const char* name_, Kind kind_ = Kind::PositionalOrKeyword) : name(name_), kind(kind_) {}
  constexpr Param(const char* name_, RequiredTag) : name(name_), is_required(true) {}
  constexpr Param(const char* name_, Kind kind_, RequiredTag) : name(name_), kind(kind_), is_required(true) {}

  const char* name;
  Kind kind = Kind::PositionalOrKeyword;
  bool is_required = false;
};

// What a callable accepts besides its named parameters.
enum Extra : unsigned { no_extra = 0, varargs = 1, varkw = 2 };
constexpr Extra operator|(Extra a, Extra b) { return Extra(unsigned(a) | unsigned(b)); }

// The most named parameters one callable may have.
inline constexpr std::size_t max_params = 16;

class Signature {
 public:
  consteval Signature(const char* cls, const char* name, std::span<const Param> params = {},
                      Extra extra = no_extra)
      : cls_(cls), name_(name), params_(params), varargs_(extra & varargs), varkw_(extra & varkw) {
    if (params.size() > max_params) throw "too many parameters";
    Kind last = Kind::PositionalOnly;
    bool optional_seen = false;
    for (const Param& p : params) {
      if (p.kind < last) throw "parameters out of order";
      last = p.kind;
      if (p.kind == Kind::KeywordOnly) continue;
      ++positional_;
      if (p.kind == Kind::PositionalOnly) ++positional_only_;
      if (p.is_required) {
        if (optional_seen) throw "a required positional parameter after an optional one";
        ++required_positional_;
      } else {
        optional_seen = true;
      }
    }
  }

  const char* name() const noexcept { return name_; }
  std::span<const Param> params() const noexcept { return params_; }
  std::size_t positional() const noexcept { return positional_; }
  std::size_t positional_only() const noexcept { return positional_only_; }
  std::size_t required_positional() const noexcept { return required_positional_; }
  bool takes_varargs() const noexcept { return varargs_; }
  bool takes_varkw() const noexcept { return varkw_; }
  // "Class.method()" or "function()".
  std::string full_name() const;

 private:
  const char* cls_;
  const char* name_;
  std::span<const Param> params_;
  bool varargs_;
  bool varkw_;
  std::size_t positional_ = 0;
  std::size_t positional_only_ = 0;
  std::size_t required_positional_ = 0;
};

template <class R>
struct conversion_value;
template <class T>
struct conversion_value<PyResult<T>> {
  using type = T;
};
template <>
struct conversion_value<Ref> {
  using type = Ref;
};

// Runs `convert(object)`; a failure carries the note naming `name`.
template <class Convert>
auto convert_named(const char* name, PyObject* object, Convert&& convert) {
  auto result = convert(object);
  if (!result) add_note(std::string("while processing '") + name + "'");
  return result;
}

// The arguments of one call, in the order of the table.
class Args {
 public:
  Args() = default;

  // The argument of parameter `i`, borrowed; null when not given.
  PyObject* operator[](std::size_t i) const noexcept { return values_[i].get(); }
  bool given(std::size_t i) const noexcept { return bool(values_[i]); }
  // Given and not None.
  bool present(std::size_t i) const noexcept { return given(i) && values_[i].get() != Py_None; }
  // The extra positional arguments (an empty tuple when none), when the
  // signature takes them.
  PyObject* rest() const noexcept { return rest_.get(); }
  // The extra keyword arguments, null when none were given.
  PyObject* rest_keywords() const noexcept { return rest_keywords_.get(); }

  // Converts argument `i`, which must be given.
  template <class Convert>
  auto convert(std::size_t i, Convert&& convert) const {
    return convert_named(signature_->params()[i].name, values_[i].get(), convert);
  }

  // Converts argument `i`; `fallback` when not given.
  template <class Convert, class T>
  auto convert_or(std::size_t i, T&& fallback, Convert&& convert) const
      -> decltype(convert(std::declval<PyObject*>())) {
    if (!given(i)) return std::forward<T>(fallback);
    return this->convert(i, convert);
  }

  // Converts argument `i`; nothing when not given or None.
  template <class Convert>
  auto convert_optional(std::size_t i, Convert&& convert) const
      -> PyResult<std::optional<typename conversion_value<decltype(convert(std::declval<PyObject*>()))>::type>> {
    using T = typename conversion_value<decltype(convert(std::declval<PyObject*>()))>::type;
    if (!present(i)) return std::optional<T>();
    auto result = this->convert(i, convert);
    if (!result) return raised;
    return std::optional<T>(std::move(*result));
  }

 private:
  friend class Parser;
  const Signature* signature_ = nullptr;
  std::array<Ref, max_params> values_;
  Ref rest_;
  Ref rest_keywords_;
};

// Parses a vectorcall or METH_FASTCALL | METH_KEYWORDS call.
[[nodiscard]] bool parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames, Args& out);
// Parses a call given as a tuple and an optional dict (tp_new, tp_init).
[[nodiscard]] bool parse(const Signature& signature, PyObject* args, PyObject* kwargs, Args& out);

// Joins names as the messages list them: 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
std::string quoted_list(std::span<const std::string_view> names);

// Entry points. A body gets the parsed arguments; it returns a Ref (null
// with the error set) for methods and functions, an int (0 or -1 with the
// error set) for tp_init.
using Body = Ref (*)(PyObject* self, const Args& args);
using NewBody = Ref (*)(PyTypeObject* type, const Args& args);
using InitBody = int (*)(PyObject* self, const Args& args);

template <const Signature& S, Body F>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guarded([&]() -> PyObject* {
    Args parsed;
    if (!parse(S, args, nargsf, kwnames, parsed)) return nullptr;
    return F(self, parsed).release();
  });
}

template <const Signature& S, NewBody F>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> PyObject* {
    Args parsed;
    if (!parse(S, args, kwargs, parsed)) return nullptr;
    return F(type, parsed).release();
  });
}

template <const Signature& S, InitBody F>
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&]() -> int {
    Args parsed;
    if (!parse(S, args, kwargs, parsed)) return -1;
    return F(self, parsed);
  });
}

// The method table entry of a method or module function. `doc` is the text
// signature block, as made by TAMBRELON_SIGNATURE; `flags` may add
// METH_CLASS or METH_STATIC.
template <const Signature& S, Body F>
PyMethodDef method(const char* doc, int flags = 0) {
  return {S.name(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<S, F>)),
          METH_FASTCALL | METH_KEYWORDS | flags, doc};
}

}  // namespace tambrelon::py

// A docstring that is only a text signature: "name(sig)\n--\n\n", so that
// __text_signature__ holds the signature and __doc__ is None. A longer text
// may follow as further string literals.
#define TAMBRELON_SIGNATURE(name, sig) name sig "\n--\n\n"
