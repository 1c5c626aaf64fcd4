// Bindings of the point path to tol (tovrane/core/point_tol.hpp): its
// settings table and limits, the V eligibility and the routed call.
#pragma once

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "tovrane/core/column_tol.hpp"
#include "tovrane/core/limits.hpp"
#include "tovrane/core/point_tol.hpp"

#include "_bind_common.hpp"
#include "_core_run.hpp"

namespace vx_core {

inline void register_point_tol(py::module_& m) {
    namespace t = vx_tol;
    // Each settings row becomes an 8-tuple with its fields in the order smallest_tol, rtol, gauss,
    // kronrod, lam_mult, depth, detour, evals, so Python code that indexes POINT_TABLE depends on
    // this order.
    py::list rows;
    for (const t::PointRow& r : t::VX_POINT_TABLE)
        rows.append(py::make_tuple(r.smallest_tol, r.rtol, r.gauss, r.kronrod, r.lam_mult, r.depth,
                                   r.detour, r.evals));
    m.attr("POINT_TABLE") = py::tuple(rows);
    m.attr("POINT_MIN_TOL") = t::VX_POINT_MIN_TOL;
    m.attr("POINT_MAX_CONTRAST") = t::VX_POINT_MAX_CONTRAST;
    m.attr("V_MIN_KRHO") = t::VX_V_MIN_KRHO;
    m.attr("V_MAX_HEIGHT") = t::VX_V_MAX_HEIGHT;
    m.attr("V_GAUSS") = t::VX_V_GAUSS;
    m.attr("V_GAUSS_LOOSE") = t::VX_V_GAUSS_LOOSE;
    m.attr("V_LOOSE_TOL") = t::VX_V_LOOSE_TOL;
    m.attr("V_DEPTH") = t::VX_V_DEPTH;
    m.attr("TOL_MIN") = vx_check::VX_TOL_MIN;
    m.attr("TOL_MAX") = vx_check::VX_TOL_MAX;
    // The contour codes are exported as plain ints so that Python can compare them with the int8
    // contour array that points_to_tol returns.
    m.attr("CONTOUR_NONE") = static_cast<int>(t::VX_CONTOUR_NONE);
    m.attr("CONTOUR_V") = static_cast<int>(t::VX_CONTOUR_V);
    m.attr("CONTOUR_REAL") = static_cast<int>(t::VX_CONTOUR_REAL);

    m.def("leggauss",
          [](int n) {
              // An n of 8 or 16 selects a vx_tol table and 24 selects a vx_route table. Any other
              // n leaves both pointers null, so the check below raises ValueError before anything
              // is copied.
              const double* x0 = n == 8    ? t::VX_LEGGAUSS_8_X
                                 : n == 16 ? t::VX_LEGGAUSS_16_X
                                 : n == 24 ? vx_route::VX_LEGGAUSS_24_X
                                           : nullptr;
              const double* w0 = n == 8    ? t::VX_LEGGAUSS_8_W
                                 : n == 16 ? t::VX_LEGGAUSS_16_W
                                 : n == 24 ? vx_route::VX_LEGGAUSS_24_W
                                           : nullptr;
              if (x0 == nullptr) throw std::invalid_argument("need n = 8, 16 or 24");
              // The static tables are copied into fresh arrays, so a caller that writes into x or
              // w cannot change the rule that the paths use.
              py::array_t<double> x(n), w(n);
              std::copy_n(x0, n, x.mutable_data());
              std::copy_n(w0, n, w.mutable_data());
              return py::make_tuple(x, w);
          },
          py::arg("n"),
          "The n-point Gauss-Legendre rule the paths to tol use (8 or 16: the point path; 16 or "
          "24: the column rules).");

    m.def("real_axis_ok", &t::real_axis_ok, py::arg("k_p"), py::arg("k_m"), py::arg("tol"),
          "Does the real-axis point path meet tol for these media (POINT_MIN_TOL, "
          "POINT_MAX_CONTRAST)?");

    m.def("v_eligible",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double min_krho,
             double max_height) {
              // unchecked<1> requires each array to be 1-D. The three lengths must then match, or
              // the shared same-length message is raised.
              const py::ssize_t n = rho.unchecked<1>().shape(0);
              if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
                  throw std::invalid_argument(vx_check::VX_MSG_SAME_LENGTH);
              py::array_t<bool> out(n);
              // The mask is written through a uint8 pointer into the bool array's buffer, which
              // only holds if bool is one byte; the assert stops the build otherwise.
              static_assert(sizeof(bool) == sizeof(std::uint8_t), "bool mask as bytes");
              t::v_eligible(k_p, k_m, n, rho.data(), z.data(), zp.data(),
                            reinterpret_cast<std::uint8_t*>(out.mutable_data()), min_krho,
                            max_height);
              return out;
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("min_krho") = t::VX_V_MIN_KRHO, py::arg("max_height") = t::VX_V_MAX_HEIGHT,
          "Mask of the triples the V contour is tried on.");

    m.def("points_to_tol",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double tol,
             std::optional<py::array_t<bool, kInFlags>> eligible, const std::string& route,
             std::pair<double, double> shares, int n_threads, py::object progress) {
              // n is the triple count that tol_triples returns after its checks of k_m, the three
              // height arrays and tol; every output below has this length.
              const py::ssize_t n = vx_check::tol_triples(k_m, rho, z, zp, tol);
              if (eligible && (eligible->ndim() != 1 || eligible->shape(0) != n))
                  throw std::invalid_argument("eligible must have the length of rho");
              if (route != "both" && route != "v" && route != "real")
                  throw std::invalid_argument("route must be 'both', 'v' or 'real'");
              // The string was checked just above, so the last branch can only be "real".
              const t::Route r = route == "both" ? t::VX_ROUTE_BOTH
                                 : route == "v"  ? t::VX_ROUTE_V
                                                 : t::VX_ROUTE_REAL;
              // All six outputs are allocated here while the interpreter lock is held; once
              // run_interruptible releases it, no array can be created.
              PointRows<vx680::SixKernel::NC> res(n);
              py::array_t<std::int64_t> v_evals(n);
              py::array_t<std::int8_t> contour(n);
              py::array_t<bool> promised(n);
              // A null mask passes the choice of V triples to the core, which the docstring
              // describes as v_eligible's mask.
              const std::uint8_t* mask =
                  eligible ? reinterpret_cast<const std::uint8_t*>(eligible->data()) : nullptr;
              // The core writes straight into the numpy buffers through these six pointers;
              // nothing is copied back afterwards.
              const t::TolOut o{res.out(), res.st(), res.ev(), v_evals.mutable_data(),
                                contour.mutable_data(),
                                reinterpret_cast<std::uint8_t*>(promised.mutable_data())};
              // The work lambda captures by reference and runs on the work thread. These pointers,
              // o and the arrays stay valid because run_interruptible does not return until the
              // work has finished or been cancelled and waited for.
              const double* rp = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              // Progress counts VX_TOL_UNITS per triple. For example, if TOL_UNITS were 4, then
              // 1000 triples would report done out of 4000. The two shares weight V triples
              // against real-axis triples within that total.
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      t::points_to_tol_run(k_p, k_m, n, rp, zz, pp, tol, mask, r, false,
                                           {shares.first, shares.second}, n_threads, o, ctl);
                  },
                  n * t::VX_TOL_UNITS, progress);
              // The tuple follows the docstring's order. Unlike six_batch_v, this function does
              // not NaN-fill any rows itself.
              return py::make_tuple(res.vals, res.status, res.evals, v_evals, contour, promised);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("tol"), py::arg("eligible") = py::none(), py::arg("route") = "both",
          py::arg("shares") = std::make_pair(1.0, 1.0), py::arg("n_threads") = 0,
          py::arg("progress") = py::none(),
          "Point path to tol -> (values (n, 6), status, evals, V evals, contour (CONTOUR_*), "
          "promised). route 'both': the V contour where eligible (the given mask, or "
          "v_eligible's), the real axis at the settings for tol on the rest and on what the V "
          "refused; 'v': the V alone (the rest NaN, status 0, contour NONE); 'real': the real "
          "axis for every triple. shares: per-triple costs of a V and a real-axis triple, for "
          "progress (total n * TOL_UNITS). Interruptible.");
    // TOL_UNITS is the same constant that scales the progress total, so Python can turn done into
    // a count of triples.
    m.attr("TOL_UNITS") = t::VX_TOL_UNITS;
}

}  // namespace vx_core
