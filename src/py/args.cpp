/*
 * Matches the arguments of a Python call to a Signature's parameter table and fills an Args, or
 * raises the error that fits. Both parse overloads drive one Parser in a fixed order: positional
 * arguments, then each keyword, then finish. The order matters, because a repeated argument is
 * recognised by its slot being filled already, and a missing one only after every keyword has been
 * placed. Values are stored unconverted.
 */
#include "py/args.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tambrelon::py {

std::string Signature::full_name() const {
  std::string name = cls_ ? std::string(cls_) + "." + name_ : std::string(name_);
  return name + "()";
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // With three names, the second gets a comma and a space before it and the last a comma and
      // "and"; with two there is only the "and".
      if (names.size() > 2) text += ',';
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

namespace {

// Gives "?" for an object that is not a string or has no UTF-8 form, such as one with a lone
// surrogate. The view points into the string object, which must outlive it.
std::string_view utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (!data) {
    // Drops the encoding error, so that the TypeError being built is the one the caller sees.
    PyErr_Clear();
    return "?";
  }
  return {data, std::size_t(size)};
}

Raised type_error(const std::string& message) { return raise(PyExc_TypeError, message); }

}  // namespace

// Fills an Args from positional arguments and (name, value) keyword pairs.
class Parser {
 public:
  Parser(const Signature& signature, Args& out) : sig_(signature), out_(out) {
    // Args keeps this pointer to find parameter names for conversion notes, so the signature must
    // outlive it.
    out_.signature_ = &signature;
  }

  // Fills the first slots one to one. A surplus goes into the rest tuple when the signature takes
  // varargs and is an error otherwise: with two positional parameters and four arguments, the
  // tuple gets the last two.
  bool positional(PyObject* const* args, Py_ssize_t nargs) {
    nargs_ = std::size_t(nargs);
    std::size_t copied = std::min(nargs_, sig_.positional());
    for (std::size_t i = 0; i < copied; ++i) out_.values_[i] = Ref::borrow(args[i]);
    if (sig_.takes_varargs()) {
      out_.rest_ = Ref::steal(PyTuple_New(Py_ssize_t(nargs_ - copied)));
      if (!out_.rest_) return false;
      // PyTuple_SET_ITEM steals a reference, while the caller keeps its own, hence the new one for
      // each item.
      for (std::size_t i = copied; i < nargs_; ++i)
        PyTuple_SET_ITEM(out_.rest_.get(), Py_ssize_t(i - copied), Py_NewRef(args[i]));
      return true;
    }
    if (nargs_ > sig_.positional()) return too_many_positional();
    return true;
  }

  // One keyword argument; false when it raised.
  bool keyword(PyObject* name, PyObject* value) {
    std::span<const Param> params = sig_.params();
    for (std::size_t i = 0; i < params.size(); ++i) {
      // PyUnicode_EqualToUTF8 requires a string. A key of another type matches no parameter and is
      // handled as an extra keyword.
      if (!PyUnicode_Check(name) || !PyUnicode_EqualToUTF8(name, params[i].name)) continue;
      if (i < sig_.positional_only()) {
        // With **kwargs a positional-only name is just another keyword.
        if (sig_.takes_varkw()) return extra_keyword(name, value);
        // Only noted for now, so that finish can list all such names in one message.
        positional_only_by_keyword_.push_back(params[i].name);
        return true;
      }
      if (out_.values_[i])
        return type_error(sig_.full_name() + " got multiple values for argument '" + params[i].name + "'"),
               false;
      out_.values_[i] = Ref::borrow(value);
      return true;
    }
    return extra_keyword(name, value);
  }

  bool finish() {
    // Checked before the missing ones: these slots were left empty, so a required parameter passed
    // by keyword would otherwise be reported as missing.
    if (!positional_only_by_keyword_.empty())
      return type_error(sig_.full_name() +
                        " got some positional-only arguments passed as keyword arguments: " +
                        quoted_list(positional_only_by_keyword_)),
             false;
    std::vector<std::string_view> missing;
    std::span<const Param> params = sig_.params();
    // Signature puts required positional parameters before optional ones, so they are exactly the
    // first entries.
    for (std::size_t i = 0; i < sig_.required_positional(); ++i)
      if (!out_.values_[i]) missing.push_back(params[i].name);
    if (!missing.empty()) return missing_arguments("positional", missing);
    // Keyword-only parameters may mix required and optional ones in any order, so each is tested.
    for (std::size_t i = sig_.positional(); i < params.size(); ++i)
      if (params[i].is_required && !out_.values_[i]) missing.push_back(params[i].name);
    if (!missing.empty()) return missing_arguments("keyword", missing);
    return true;
  }

 private:
  bool extra_keyword(PyObject* name, PyObject* value) {
    if (!sig_.takes_varkw()) {
      type_error(sig_.full_name() + " got an unexpected keyword argument '" + std::string(utf8(name)) + "'");
      return false;
    }
    // Made on the first extra keyword, so it stays null for a call without one.
    if (!out_.rest_keywords_) {
      out_.rest_keywords_ = Ref::steal(PyDict_New());
      if (!out_.rest_keywords_) return false;
    }
    return PyDict_SetItem(out_.rest_keywords_.get(), name, value) == 0;
  }

  bool too_many_positional() {
    std::string given = std::to_string(nargs_) + (nargs_ == 1 ? " was given" : " were given");
    // With one required parameter out of three and four arguments given, the text reads "takes
    // from 1 to 3 positional arguments but 4 were given".
    std::string takes = sig_.required_positional() == sig_.positional()
                            ? std::to_string(sig_.positional())
                            : "from " + std::to_string(sig_.required_positional()) + " to " +
                                  std::to_string(sig_.positional());
    type_error(sig_.full_name() + " takes " + takes + " positional arguments but " + given);
    return false;
  }

  bool missing_arguments(const char* kind, std::span<const std::string_view> names) {
    type_error(sig_.full_name() + " missing " + std::to_string(names.size()) + " required " + kind +
               (names.size() == 1 ? " argument: " : " arguments: ") + quoted_list(names));
    return false;
  }

  const Signature& sig_;
  Args& out_;
  std::size_t nargs_ = 0;
  // Views of the names in the parameter table, which owns the text.
  std::vector<std::string_view> positional_only_by_keyword_;
};

bool parse(const Signature& signature, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
           Args& out) {
  Parser parser(signature, out);
  // Strips the flag bit that a vectorcall caller may set in the count.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (!parser.positional(args, nargs)) return false;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  // Keyword values follow the positional ones in the same array: after two positional arguments,
  // the first keyword's value is args[2].
  for (Py_ssize_t k = 0; k < nkw; ++k)
    if (!parser.keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
  return parser.finish();
}

bool parse(const Signature& signature, PyObject* args, PyObject* kwargs, Args& out) {
  // The dict may be shared with other threads: take its items under its
  // lock, then match them without it.
  std::vector<std::pair<Ref, Ref>> items;
  if (kwargs) {
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) items.emplace_back(Ref::borrow(key), Ref::borrow(value));
    Py_END_CRITICAL_SECTION();
  }
  Parser parser(signature, out);
  // A tuple's items never change, so borrowing them is safe.
  if (!parser.positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args))) return false;
  // `items` holds its own references, so keys and values stay alive here even if the dict changes
  // meanwhile.
  for (auto& [key, value] : items)
    if (!parser.keyword(key.get(), value.get())) return false;
  return parser.finish();
}

}  // namespace tambrelon::py
