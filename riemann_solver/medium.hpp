// The small types that every layer shares: the medium of a call and the step
// of computefluxO2.  No interpreter here (a law is only passed on).
#pragma once

typedef struct _object PyObject;  // as the interpreter's headers declare it

namespace rs {

// The material parameters every flux kernel takes.
struct Medium {
    double rho, beta, lc;
    PyObject* law;  // the caller's damagedTangentModulus, borrowed
};

// The arguments of computefluxO2 beyond the state and the medium.
struct Step {
    double dt, dx;
    int nCells;
    double vd;
    int limiter;
};

}  // namespace rs
