// The Python-visible functions of the module.
#pragma once

#include "py_errors.hpp"

namespace rs {

// Makes the function objects and binds them in `module`, in their order:
// imposedVelocity, transmissiveBoundary, freeBoundary, computeflux,
// computefluxO2, computefluxpente, computeLRFluxes.  Records the flux kernel's
// function object in the module state.
void bind_functions(PyObject* module);

}  // namespace rs
