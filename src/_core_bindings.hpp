// Bindings of tovrane._core, grouped by family; each register_* adds its own
// functions to the module.
#pragma once

#include "_core_grid.hpp"

namespace vx_core {

inline void register_all(py::module_& m) {
    (void)m;
    register_grid(m);
}

}  // namespace vx_core
