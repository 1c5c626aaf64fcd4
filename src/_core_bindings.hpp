// Bindings of tovrane._core, grouped by family; each register_* adds its own
// functions to the module.  Every long call runs through run_interruptible,
// so Ctrl-C stops it and progress can be reported while it runs.
#pragma once

#include <pybind11/functional.h>

#include <string>

#include "tovrane/core/column.hpp"
#include "tovrane/core/limits.hpp"
#include "tovrane/core/point_path.hpp"
#include "tovrane/core/v_column.hpp"

#include "_bind_common.hpp"
#include "_core_run.hpp"
#include "_core_certify.hpp"
#include "_core_grid.hpp"
#include "_core_route.hpp"
#include "_core_fill.hpp"
#include "_core_tol.hpp"
#include "_core_vpath.hpp"

namespace vx_core {

using vx_contour::cd;

// Publishes the status codes and the contour constants as module attributes, so Python compares a
// row's int8 status with STATUS_OK and the others instead of hard-coding the numbers. It then
// defines the check, point-batch and column entries. register_all calls it first.
inline void register_point_column(py::module_& m) {
    m.attr("STATUS_OK") = static_cast<int>(vx680::VX_OK);
    m.attr("STATUS_RAY_BUDGET") = static_cast<int>(vx680::VX_RAY_BUDGET);
    m.attr("STATUS_WORK_BUDGET") = static_cast<int>(vx680::VX_WORK_BUDGET);
    m.attr("STATUS_DEPTH") = static_cast<int>(vx680::VX_DEPTH);
    m.attr("STATUS_CANCELLED") = static_cast<int>(vx680::VX_CANCELLED);
    m.attr("N_COMPONENTS") = vx680::SixKernel::NC;
    m.attr("RAY_ANGLE_DEG") = vx_contour::VX_RAY_DEG;
    m.attr("FAR_PAIR_KILL") = vx_contour::VX_FAR_PAIR_KILL;
    m.attr("MAX_EVALS") = vx680::VX_MAX_EVALS;
    m.attr("P_MAX") = vx_check::VX_P_MAX;

    m.def("in_forked_child", [] { return vx_shared::vx_forked.load(); },
          "True in a process created by fork() from one that loaded this module: calls there "
          "run on one thread (the parent's OpenMP threads do not exist in the child).");

    // The length test comes first, so unequal arrays get the fixed same-length message before any
    // triple is read. first_bad_triple returns a negative index when every triple passes.
    // Otherwise it returns the index whose rho, z, zp and fault kind f feed fault_detail's
    // message.
    m.def("check_triples", [](darr rho, darr z, darr zp) {
        const py::ssize_t n = rho.unchecked<1>().shape(0);
        if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
            throw std::invalid_argument(vx_check::VX_MSG_SAME_LENGTH);
        vx_check::Fault f = vx_check::FAULT_NONE;
        const std::int64_t i = vx_check::first_bad_triple(n, rho.data(), z.data(), zp.data(), &f);
        if (i >= 0) throw std::invalid_argument(fault_detail(i, rho.data()[i], z.data()[i], zp.data()[i], f));
    }, py::arg("rho"), py::arg("z"), py::arg("zp"),
       "Raise ValueError naming the first triple that is not z >= 0 >= zp with R > 0.");

    // Runs the same length test as check_triples but returns the index instead of raising. The
    // fault kind in f is dropped.
    m.def("first_bad_triple", [](darr rho, darr z, darr zp) {
        const py::ssize_t n = rho.unchecked<1>().shape(0);
        if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
            throw std::invalid_argument(vx_check::VX_MSG_SAME_LENGTH);
        vx_check::Fault f = vx_check::FAULT_NONE;
        return vx_check::first_bad_triple(n, rho.data(), z.data(), zp.data(), &f);
    }, py::arg("rho"), py::arg("z"), py::arg("zp"),
       "Index of the first triple the compiled functions refuse (not z >= 0 >= zp with "
       "R > 0), or -1: the one statement of the geometry rule, for callers that word "
       "their own message.");

    // columns_shape checks dimensions and offsets before first_bad_member scans any member. Here
    // rho has one entry per column, while z and zp have one entry per member.
    m.def("check_columns", [](darr rho, larr offsets, darr z, darr zp) {
        vx_check::columns_shape(rho, offsets, z, zp);
        vx_check::Fault f = vx_check::FAULT_NONE;
        const std::int64_t i = vx_check::first_bad_member(rho.shape(0), rho.data(), offsets.data(),
                                                          z.data(), zp.data(), &f);
        // Finds the column that holds member i by stepping c while the next column's start offset
        // is still at or below i. Example: offsets [0, 3, 5] and i = 4 give ob[1] = 3 <= 4, so c =
        // 1; then ob[2] = 5 > 4 stops the loop. The message then uses that column's rho with the
        // member's own z and zp.
        if (i >= 0) {
            const long* ob = offsets.data();
            std::int64_t c = 0;
            while (ob[c + 1] <= i) ++c;
            throw std::invalid_argument(fault_detail(i, rho.data()[c], z.data()[i], zp.data()[i], f));
        }
    }, py::arg("rho"), py::arg("offsets"), py::arg("z"), py::arg("zp"),
       "Shape and triple checks of concatenated columns (member index in the message).");

    // Every input is checked by batch_inputs before any array is allocated, so a bad call raises
    // without doing work. PointRows owns the (n, 6) values, the status rows and the evaluation
    // counts that the worker fills through raw pointers.
    m.def("six_batch",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double rtol,
             double lam_mult, int depth, double detour, darr gx, darr gw, int n_threads,
             py::object progress, bool kronrod) {
              const int ng = vx_check::batch_inputs(k_m, rho, z, zp, gx, gw);
              const py::ssize_t n = rho.shape(0);
              PointRows<vx680::SixKernel::NC> res(n);
              cd* out = res.out();
              std::int8_t* st = res.st();
              std::int64_t* ev = res.ev();
              const double* r = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              // kronrod only selects the panel rule inside the run. gx and gw are still checked
              // and passed even when they go unused.
              const vx680::PointSettings ps{rtol, lam_mult, depth, detour, gx.data(), gw.data(), ng,
                                            kronrod};
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      // The thread count is settled inside the worker from the request and the row
                      // count. The column path below passes n_threads straight through instead.
                      const int nt = vx_shared::team_for(n_threads, n);
                      vx680::six_batch_run(k_p, k_m, n, r, zz, pp, ps, nt, out, st, ev, ctl);
                  },
                  n, progress);
              // Rows that end with any status other than OK or DEPTH are overwritten with NaN.
              // DEPTH rows keep their values, and those values are returned with their status.
              res.nan_unless([](int s) { return s == vx680::VX_OK || s == vx680::VX_DEPTH; });
              return py::make_tuple(res.vals, res.status, res.evals);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
          py::arg("gw"), py::arg("n_threads") = 0, py::arg("progress") = py::none(),
          py::arg("kronrod") = false,
          "Point path over parallel arrays -> (values (n, 6), status (n,) int8, evaluations (n,)). "
          "kronrod: 15-point Gauss-Kronrod panels instead of Gauss bisection on (gx, gw) (which are "
          "then only checked). "
          "Never raises for non-convergence: failed rows are NaN with their status. Interruptible.");

    // Here n is the member count (length of z) and nc is the column count (length of rho). The
    // progress total counts members.
    m.def("six_columns",
          [](double k_p, std::complex<double> k_m, darr rho, larr offsets, darr z, darr zp,
             double lam_mult, int p, double detour, int n_threads, darr gx, darr gw,
             py::object progress, bool moduli) -> py::object {
              const int ng = vx_check::column_inputs(k_p, k_m, lam_mult, p, rho, offsets, z, zp,
                                                     gx, gw);
              constexpr int NC = vx680::SixKernel::NC;
              const py::ssize_t n = z.shape(0);
              carr vals({n, static_cast<py::ssize_t>(NC)});
              // Without moduli the l1 array has zero rows, and l1_out is null, which tells the run
              // to skip the moduli sums.
              py::array_t<double> l1(std::vector<py::ssize_t>{moduli ? n : 0, NC});
              cd* out = vals.mutable_data();
              double* l1p = l1.mutable_data();
              const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
              const std::int64_t nc = rho.shape(0);
              const double* r = rho.data();
              const long* off = offsets.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              double* l1_out = moduli ? l1p : nullptr;
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      vx_core::six_columns_run(k_p, k_m, nc, r, off, zz, pp, cs, n_threads, out,
                                               l1_out, ctl);
                  },
                  n, progress);
              // The py::object return type lets one entry give back either the bare values array
              // or a (values, moduli) tuple, depending on moduli.
              if (!moduli) return std::move(vals);
              return py::make_tuple(vals, l1);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"),
          py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("progress") = py::none(),
          py::arg("moduli") = false,
          "Column path over concatenated columns -> (n, 6); with moduli, (values, per member "
          "sum_k |term_k,c| (n, 6)), summed node by node (for a column's probes). "
          "Interruptible.");

    // Only the column settings are checked before the node count is computed. No nodes are built,
    // unlike column_rule below.
    m.def("rule_size",
          [](double k_p, std::complex<double> k_m, double rho, double s_min, double lam_mult, int p,
             int ng) {
              vx_check::column_settings(k_p, k_m, lam_mult, p);
              return vx899::rule_size(rho, k_p, k_m, s_min, lam_mult, p, ng,
                                      std::numeric_limits<double>::infinity());
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("s_min"), py::arg("lam_mult"),
          py::arg("p"), py::arg("ng"),
          "Node count of the column rule at rho for members of smallest separation s_min.");

    // The rule is built in a local Scratch, and its lam and w vectors are copied into new numpy
    // arrays of the same length. The returned arrays therefore outlive s.
    m.def("column_rule",
          [](double k_p, std::complex<double> k_m, double rho, double s_min, double lam_mult, int p,
             double detour, darr gx, darr gw) {
              vx_check::column_settings(k_p, k_m, lam_mult, p);
              const int ng = vx_check::gauss_size(gx, gw);
              vx899::Scratch s;
              vx899::column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx.data(), gw.data(), ng, s);
              py::array_t<std::complex<double>> lam(static_cast<py::ssize_t>(s.lam.size()));
              py::array_t<std::complex<double>> w(static_cast<py::ssize_t>(s.w.size()));
              std::copy(s.lam.begin(), s.lam.end(), lam.mutable_data());
              std::copy(s.w.begin(), s.w.end(), w.mutable_data());
              return py::make_tuple(lam, w);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("s_min"), py::arg("lam_mult"),
          py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          "Nodes and weights (Gauss weight, dlam/dt, J0 or Hankel half) of a column rule.");
}

// Every family adds its functions to the one module m, in this order.
inline void register_all(py::module_& m) {
    register_point_column(m);
    register_grid(m);
    register_fill(m);
    register_vpath(m);
    register_point_tol(m);
    register_route(m);
    register_certify(m);
}

}  // namespace vx_core
