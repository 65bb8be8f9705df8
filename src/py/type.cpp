#include "py/type.h"

namespace tambrelon::py {

Ref make_type(PyType_Spec& spec, PyObject* bases) {
  return Ref::steal(PyType_FromSpecWithBases(&spec, bases));
}

}  // namespace tambrelon::py
