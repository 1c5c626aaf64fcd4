// Binding of six_grid: the column path for members that form a grid (every
// field height with every source height), one column per rho, summed as
// matrix products (tovrane/core/grid_columns.hpp).
#pragma once

#include <pybind11/stl.h>

#include <optional>

#include "tovrane/core/grid_columns.hpp"
#include "tovrane/core/v_contour.hpp"

#include "_bind_common.hpp"
#include "_core_run.hpp"
#include "_core_vpath.hpp"

namespace vx_core {

// Validates the grid, computes s_min from it, then fills a (nrho, a, b, NC) array. It takes one of
// two branches: V rules over a box when v_box is given, or column rules otherwise. Each branch
// runs under run_interruptible with progress counted in members.
inline carr six_grid(double k_p, std::complex<double> k_m, darr rho, darr z, darr zp,
                     double lam_mult, int p, double detour, int n_threads, darr gx, darr gw,
                     py::object progress, double rule_s_min, std::optional<darr> v_box,
                     double v_tol) {
    // All three must be 1-D; their lengths may differ, since z and zp form the grid's two axes.
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    // Returns the Gauss rule's size after checking gx and gw against each other.
    const int ng = vx_check::gauss_size(gx, gw);
    vx_check::column_settings(k_p, k_m, lam_mult, p);
    const std::size_t nrho = static_cast<std::size_t>(rho.shape(0));
    const std::size_t a = static_cast<std::size_t>(z.shape(0));
    const std::size_t b = static_cast<std::size_t>(zp.shape(0));
    const double* rp = rho.data();
    const double* zv = z.data();
    const double* pv = zp.data();
    // Computed before either branch and always, so the grid's checks run even when the V branch
    // later ignores s_min. rule_s_min is passed through as given (NaN by default).
    const double s_min = grid_s_min(rp, nrho, zv, a, pv, b, rule_s_min);

    constexpr int NC = vx680::SixKernel::NC;
    carr vals({static_cast<py::ssize_t>(nrho), static_cast<py::ssize_t>(a),
               static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(NC)});
    // Members are nrho * a * b. For example, 10 rho, 4 z and 5 zp give 200, which is also the
    // progress total.
    const std::int64_t total = static_cast<std::int64_t>(nrho * a * b);
    // If any axis is empty, the empty array returns at once, and neither branch runs nor is v_box
    // checked.
    if (total == 0) return vals;
    // The complex buffer is reinterpreted as the grid kernel's element type vx_grid::cd.
    vx_grid::cd* out = reinterpret_cast<vx_grid::cd*>(vals.mutable_data());
    if (v_box) {
        // The angle is derived and checked against v_tol before v_box's shape is checked.
        const double phi = v_angle_checked(k_p, k_m, vx_vpath::VX_V_PHI_DEG, v_tol, "v_tol");
        if (v_box->ndim() != 1 || v_box->shape(0) != 4)
            throw std::invalid_argument("v_box must be (z_lo, z_hi, zp_lo, zp_hi)");
        const double* bx = v_box->data();
        const vx_vcol::Box box{bx[0], bx[1], bx[2], bx[3]};
        // Checks the box against the grid's heights before any work starts.
        grid_box_check(box, zv, a, pv, b);
        run_interruptible(
            [&](const vx_shared::Control& ctl) {
                six_grid_v_run(k_p, k_m, rp, nrho, zv, a, pv, b, box, phi, v_tol, p, gx.data(),
                               gw.data(), ng, n_threads, out, ctl);
            },
            total, progress);
        return vals;
    }
    // Bundles the column settings with borrowed pointers into gx and gw. These stay valid because
    // both arrays are arguments that live for the whole call.
    const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
    run_interruptible(
        [&](const vx_shared::Control& ctl) {
            six_grid_run(k_p, k_m, rp, nrho, zv, a, pv, b, s_min, cs, n_threads, out, ctl);
        },
        total, progress);
    return vals;
}

// Whole columns with their grids summed by the grid kernel (grid_columns_run).
inline carr grid_columns(double k_p, std::complex<double> k_m, darr rho, larr offsets, darr z,
                         darr zp, double lam_mult, int p, double detour, int n_threads, darr gx,
                         darr gw, py::object progress, double v_tol) {
    int ng = 0;
    // NaN v_tol selects the six_columns checks, which cover lam_mult. A given v_tol instead checks
    // the medium and V angle and bounds p to 0 .. VX_P_MAX inclusive.
    if (std::isnan(v_tol)) {
        ng = vx_check::column_inputs(k_p, k_m, lam_mult, p, rho, offsets, z, zp, gx, gw);
    } else {
        vx_check::columns_shape(rho, offsets, z, zp);
        ng = vx_check::gauss_size(gx, gw);
        vx_check::medium(k_m);
        vx_check::members(rho, offsets, z, zp);
        v_angle_checked(k_p, k_m, vx_vpath::VX_V_PHI_DEG, v_tol, "v_tol");
        if (p < 0 || p > vx_check::VX_P_MAX) throw std::invalid_argument(p_range_message(false));
    }
    constexpr int NC = vx680::SixKernel::NC;
    const py::ssize_t n = z.shape(0);
    carr vals({n, static_cast<py::ssize_t>(NC)});
    const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
    // One column per rho. offsets marks where each column's members start and end in z and zp.
    const std::int64_t nc = rho.shape(0);
    const double* r = rho.data();
    const long* off = offsets.data();
    const double* zz = z.data();
    const double* pp = zp.data();
    cd* out = vals.mutable_data();
    // The progress total is n, the member count, not the column count.
    run_interruptible(
        [&](const vx_shared::Control& ctl) {
            // v_tol is passed on unchanged; per the docstring, NaN selects the six_columns rule
            // and any other value the V rule.
            grid_columns_run(k_p, k_m, nc, r, off, zz, pp, cs, v_tol, n_threads, out, ctl);
        },
        n, progress);
    return vals;
}

inline void register_grid(py::module_& m) {
    m.def("six_grid", &six_grid, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("progress") = py::none(),
          py::arg("rule_s_min") = std::numeric_limits<double>::quiet_NaN(),
          py::arg("v_box") = py::none(), py::arg("v_tol") = std::numeric_limits<double>::quiet_NaN(),
          "Column path for grids -> (len(rho), len(z), len(zp), 6) complex: for every rho, all "
          "pairs of field heights z and source heights zp as one column (the rule "
          "near_interface_six_columns builds for them, s_min = min(z) - max(zp)), summed as "
          "matrix products. Bitwise identical for every thread count; n_threads <= 0 takes "
          "OpenMP's count. Interruptible; progress(done, total) counts members. rule_s_min: "
          "the rule of a column whose closest pair is closer than the grid's (0 .. s_min). "
          "v_box = (z_lo, z_hi, zp_lo, zp_hi): V rules for that box at level p instead "
          "(six_columns_v's; lam_mult, detour and rule_s_min are then not used), checked "
          "against v_tol; a rho whose V rule is declined gets NaN members.");

    // Exported so that Python can see which grids inside a column reach the grid kernel.
    m.attr("GRID_MIN_SIDE") = GRID_MIN_SIDE;
    m.attr("GRID_MIN_MEMBERS") = GRID_MIN_MEMBERS;
    m.def("grid_columns", &grid_columns, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("offsets"), py::arg("z"), py::arg("zp"), py::arg("lam_mult"), py::arg("p"),
          py::arg("detour"), py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          py::arg("progress") = py::none(),
          py::arg("v_tol") = std::numeric_limits<double>::quiet_NaN(),
          "Whole columns at one rule -> (n, 6), as six_columns (v_tol NaN) or six_columns_v at "
          "level p for each column's box of heights (v_tol given), with the largest grid of "
          "each column (GRID_MIN_SIDE, GRID_MIN_MEMBERS) summed by the grid kernel on the "
          "column's rule: the member-wise values up to rounding. Interruptible; progress "
          "counts members.");
}

}  // namespace vx_core
