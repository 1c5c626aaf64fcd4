// The rules a fill table file must satisfy, as the Python builder makes
// tables (python/tovrane/_fill_build.py, _tablefile.py, _metric.py,
// _settings.py): the library's loader checks files against them.  They are
// the Python package's values (tests/test_cpp_library.py compares them).
#pragma once

#include <cstddef>

#include "tovrane/core/limits.hpp"
#include "tovrane/core/metric.hpp"

namespace vx_table {

// tol of a table: the package's tol range.
inline constexpr double TOL_MIN = vx_check::VX_TOL_MIN;
inline constexpr double TOL_MAX = vx_check::VX_TOL_MAX;
// Leaves narrower than this (scaled, widest axis) are left uncertified.
inline constexpr double H_MIN = 1e-3;
// Held-out points per certified leaf.
inline constexpr int N_VERIFY = 4;
// The corner terms are subtracted only closer to R = 0 than this (times
// 1 / max(k_p, |k_m|)).
inline constexpr double R_SUBTRACT = 2.0;
// Reference and node values are computed to these fractions of tol.
inline constexpr double REF_FRACTION = 0.1;
inline constexpr double NODE_FRACTION = 0.1;
// The metric: |dI_c| <= tol max(|I_c|, SIGMA_REL k_p**DIM[c]) (metric.hpp).
using vx_metric::DIM;
using vx_metric::SIGMA_REL;
// The loader's re-check point of a leaf: the additive recurrence with the
// plastic number's powers, MARGIN off the faces.
inline constexpr double PLASTIC = 1.3247179572447460;
inline constexpr double MARGIN = 0.05;
// Format versions read, and the lookup kernel (vx_fill::Table::kernel) a
// version's coefficients are for (_tablefile.KERNEL_OF).
inline constexpr int FORMAT_MIN = 1;
inline constexpr int FORMAT_MAX = 3;
inline constexpr int kernel_of_format(int version) { return version >= 3 ? 2 : 1; }

// Chebyshev points per axis and top-cell width per tol: the first row
// whose bound tol is not below (layout_for), and the rows of earlier
// builders, newest first, whose tables still load (EARLIER_LAYOUTS; the
// last is _legacy_layout, before the width depended on tol).
struct Layout {
    double smallest;
    int m;
    double width;
};
inline constexpr Layout LAYOUTS[3] = {{1e-8, 14, 4.0}, {1e-10, 14, 2.0}, {0.0, 16, 2.0}};
inline constexpr Layout EARLIER_LAYOUTS[1][3] = {
    {{1e-8, 12, 2.0}, {1e-10, 14, 2.0}, {0.0, 16, 2.0}},
};
// The row of a layout table for tol (the last row's bound is 0).
template <std::size_t N>
constexpr Layout layout_in(const Layout (&table)[N], double tol) {
    for (const Layout& l : table)
        if (tol >= l.smallest) return l;
    return table[N - 1];
}
inline constexpr Layout legacy_layout(double tol) { return layout_in(EARLIER_LAYOUTS[0], tol); }

}  // namespace vx_table
