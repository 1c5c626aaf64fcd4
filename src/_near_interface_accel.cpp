// _near_interface_accel: C++ twins of tovrane's near-interface Sommerfeld
// integrals.  Two paths compute the same six integrals
//     I_c = int_0^inf F_c(lam) J0(lam rho) dlam,   c = 0 .. 5,
// on a contour deformed into the complex lam-plane:
//   * vx680: adaptive, one triple at a time (near_interface_six_batch);
//   * vx899: one fixed rule per column of equal rho, summed for every member
//     (near_interface_six_columns).
// This file is the module's binding only: it converts, checks, releases the
// interpreter lock and calls the core (include/tovrane/core), which holds
// all numerics and the OpenMP loops.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "tovrane/core/column.hpp"
#include "tovrane/core/point_path.hpp"
#include "tovrane/core/scheduler.hpp"

#include "_bind_common.hpp"

// Returns an (n, NC) complex array for parallel (rho, z, zp) arrays: it checks the inputs, runs
// the batch without the interpreter lock, then turns failure codes in the per-triple status into
// exceptions.
static carr near_interface_six_batch(double k_p, std::complex<double> k_m, darr rho, darr z,
                                     darr zp, double rtol, double lam_mult, int depth,
                                     double detour, darr gx, darr gw) {
    // The check runs before any array pointer is taken, and its result ng is the Gauss node count
    // carried into PointSettings.
    const int ng = vx_check::batch_inputs(k_m, rho, z, zp, gx, gw);
    const py::ssize_t n = rho.shape(0);
    carr vals({n, static_cast<py::ssize_t>(vx680::SixKernel::NC)});
    // One status byte per triple, written by six_batch_run and read only after the lock is taken
    // back.
    std::vector<std::int8_t> status(static_cast<std::size_t>(n));
    // PointSettings keeps raw pointers into gx and gw; those arrays stay alive as arguments for
    // the whole run.
    const vx680::PointSettings ps{rtol, lam_mult, depth, detour, gx.data(), gw.data(), ng};
    {
        py::gil_scoped_release release;
        // This call passes 0 as the thread request and n as the second argument, where the column
        // call passes the caller's n_threads and no size bound.
        const int nt = vx_shared::team_for(0, n);
        vx680::six_batch_run(k_p, k_m, n, rho.data(), z.data(), zp.data(), ps, nt,
                             vals.mutable_data(), status.data(), nullptr, vx_shared::Control{});
    }
    // Every status is scanned before anything is thrown, so a work-budget failure wins over a
    // ray-budget failure whatever the triples' order: statuses [RAY, WORK] raise the work-budget
    // message.
    bool work_failed = false, ray_failed = false;
    for (const std::int8_t st : status) {
        work_failed |= st == vx680::VX_WORK_BUDGET;
        ray_failed |= st == vx680::VX_RAY_BUDGET;
    }
    if (work_failed) throw std::runtime_error(vx_check::VX_MSG_WORK_BUDGET);
    if (ray_failed) throw std::runtime_error(vx_check::VX_MSG_RAY_BUDGET);
    return vals;
}

// rho holds one value per column, while z and zp hold one per member; offsets[c]..offsets[c+1]
// marks column c's members.
static carr near_interface_six_columns(double k_p, std::complex<double> k_m, darr rho,
                                       larr offsets, darr z, darr zp, double lam_mult, int p,
                                       double detour, int n_threads, darr gx, darr gw) {
    const int ng = vx_check::column_inputs(k_p, k_m, lam_mult, p, rho, offsets, z, zp, gx, gw);
    // n counts members (z's length), so the output has one row per member; the column count
    // rho.shape(0) goes separately to columns_run.
    const py::ssize_t n = z.shape(0);
    carr vals({n, static_cast<py::ssize_t>(vx680::SixKernel::NC)});
    const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
    {
        py::gil_scoped_release release;
        // n_threads <= 0 takes OpenMP's own count, and the int64 maximum as the second argument
        // sets no bound from the problem size.
        const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
        vx899::columns_run(k_p, k_m, rho.shape(0), rho.data(), offsets.data(), z.data(), zp.data(),
                           cs, nt, vals.mutable_data(), vx_shared::Control{});
    }
    // Unlike the batch call, there is no status array here, so no budget exception is raised.
    return vals;
}

PYBIND11_MODULE(_near_interface_accel, m) {
    m.doc() =
        "tovrane#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
        "_near_interface.six_columns. Optional; _near_interface falls back to the numpy walks "
        "without it.";
    // These two attributes let the Python side test which accelerated entry points the module
    // provides.
    m.attr("near_interface_680") = true;
    m.attr("near_interface_columns_899") = true;
    m.def("near_interface_six_batch", &near_interface_six_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("rtol"), py::arg("lam_mult"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
          "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
          "UNIQUE triples only.");
    m.def("near_interface_six_columns", &near_interface_six_columns, py::arg("k_p"),
          py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
          py::arg("lam_mult"), py::arg("p"), py::arg("detour"), py::arg("n_threads"),
          py::arg("gx"), py::arg("gw"),
          "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
          "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. "
          "Parallel over columns, and over the MEMBERS of any column too big to be a unit, so a "
          "whole fill's grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count "
          "and is never raised above it. No rtol: the fixed rule's resolution is `p` and its "
          "extents the e^{-60} dead range.");
}
