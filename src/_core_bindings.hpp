// Bindings of tovrane._core, grouped by family; each register_* adds its own
// functions to the module.
#pragma once

namespace vx_core {

inline void register_all(py::module_& m) {
    (void)m;
}

}  // namespace vx_core
