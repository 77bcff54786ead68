// The module's functions, each a METH_FASTCALL | METH_KEYWORDS entry with a text-signature docstring.
#pragma once

#include <Python.h>

namespace tarvo::python {

extern PyMethodDef rim_rake_def;
extern PyMethodDef rim_rake_grouped_def;
extern PyMethodDef rim_rake_by_scheme_def;

}  // namespace tarvo::python
