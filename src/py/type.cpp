/*
 * Creates Python heap types, handing the new reference to a Ref.
 */
#include "py/type.h"

namespace tambrelon::py {

Ref make_type(PyType_Spec& type_def, PyObject* bases) {
  return Ref::steal(PyType_FromSpecWithBases(&type_def, bases));
}

}  // namespace tambrelon::py
