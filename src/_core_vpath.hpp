// Bindings of the point path's V contour (src/_vpath_inline.hpp).
#pragma once

#include "_vpath_inline.hpp"

namespace vx_core {

using vx_contour::cd;

inline void register_vpath(py::module_& m) {
    m.attr("V_PHI_DEG") = vx_vpath::VX_V_PHI_DEG;
    m.attr("STATUS_V_CANCELS") = static_cast<int>(vx_vpath::VX_V_CANCELS);

    m.def("v_angle",
          [](double k_p, std::complex<double> k_m, double phi_deg) {
              return vx_vpath::v_angle(k_p, k_m, phi_deg) * (180.0 / vx_contour::VX_PI);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("phi_deg") = vx_vpath::VX_V_PHI_DEG,
          "Half-opening (degrees) the V contour takes for these media when asked for phi_deg, "
          "or NaN when no V fits (it needs Re k_m > k_p, or k_m == k_p).");

    m.def("six_batch_v",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double tol,
             double phi_deg, int depth, darr gx, darr gw, int n_threads, py::object progress) {
              const int ng = vx_check::batch_inputs(k_m, rho, z, zp, gx, gw);
              const double phi = vx_vpath::v_angle(k_p, k_m, phi_deg);
              if (!std::isfinite(phi))
                  throw std::invalid_argument("no V contour fits these media (need Re k_m > k_p, "
                                              "or k_m == k_p)");
              if (!(tol > 0.0 && tol < 1.0)) throw std::invalid_argument("need 0 < tol < 1");
              if (depth < 1) throw std::invalid_argument("need depth >= 1");
              const py::ssize_t n = rho.shape(0);
              PointRows<vx680::SixKernel::NC> res(n);
              py::array_t<double> cond(n);
              double* cd_ = cond.mutable_data();
              cd* out = res.out();
              std::int8_t* st = res.st();
              std::int64_t* ev = res.ev();
              const double* r = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              const vx_vpath::VSettings vs{tol, phi, depth, gx.data(), gw.data(), ng};
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      const int nt = vx_shared::team_for(n_threads, n);
                      vx_vpath::six_v_batch_run(k_p, k_m, n, r, zz, pp, vs, nt, out, st, ev, cd_,
                                                ctl);
                  },
                  n, progress);
              // a cancelling V keeps its converged values (the caller decides)
              res.nan_unless([](int s) {
                  return s == vx680::VX_OK || s == vx680::VX_DEPTH || s == vx_vpath::VX_V_CANCELS;
              });
              return py::make_tuple(res.vals, res.status, res.evals, cond);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("tol"), py::arg("phi_deg"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
          py::arg("n_threads") = 0, py::arg("progress") = py::none(),
          "Point path on the V contour (far field) -> (values (n, 6), status (n,) int8, "
          "evaluations (n,), cancellation (n,)). Refines until every component is within "
          "tol * max(|I_c|, sigma_c) by its own estimate; STATUS_V_CANCELS: converged, but the "
          "contour cancels too much for tol (values kept). Other failed rows are NaN with "
          "their status. Interruptible.");
}

}  // namespace vx_core
