// tovrane._core: the package's private compiled module.  It binds the same
// numerical core as _near_interface_accel (include/tovrane/core, compiled
// with the same flags), so both modules always run the same numerics, and
// adds what the public Python layer needs: shared input checks,
// interruptible calls with per-row status, the contour's rule sizes, grid
// columns and fill tables.

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

// Each family registers its own functions (one header per family).
#include "_core_bindings.hpp"

PYBIND11_MODULE(_core, m) {
    m.doc() = "Private compiled layer of tovrane (shared checks, interruptible calls, grid "
              "columns, fill tables). Not a public API: use the functions of the tovrane package.";
    vx_core::register_all(m);
}
