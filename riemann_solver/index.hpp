// Index arithmetic is done in Py_ssize_t everywhere, in the headers that do
// without the interpreter's too (the arithmetic of one interface, the thread
// pool).  It is the interpreter's own type: ssize_t on every platform the
// module is built for, declared here as the interpreter's headers declare it.
#pragma once

#include <sys/types.h>

typedef ssize_t Py_ssize_t;
