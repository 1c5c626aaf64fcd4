// Bindings of the V contour (tovrane/core/v_contour.hpp, v_column.hpp).
#pragma once

#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tovrane/core/v_column.hpp"
#include "tovrane/core/v_contour.hpp"

#include "_bind_common.hpp"
#include "_core_run.hpp"

namespace vx_core {

// The V rules' p range (the limit itself is vx_check::VX_P_MAX).
inline std::string p_range_message(bool with_ng) {
    // v_rule_nodes also checks ng and passes true to get the ", ng >= 1" suffix. six_columns_v
    // takes no ng, so it passes false.
    return "need 0 <= p <= " + std::to_string(vx_check::VX_P_MAX) + (with_ng ? ", ng >= 1" : "");
}

using vx_contour::cd;

// Per-column boxes of heights (z_lo, z_hi, zp_lo, zp_hi) from an (nc, 4) array.
inline std::vector<vx_vcol::Box> boxes_of(const darr& boxes, py::ssize_t nc) {
    // Each row c must hold exactly four heights. They become the Box fields in the order z_lo,
    // z_hi, zp_lo, zp_hi, read at offsets 4c to 4c+3.
    if (boxes.ndim() != 2 || boxes.shape(0) != nc || boxes.shape(1) != 4)
        throw std::invalid_argument("boxes must have shape (len(rho), 4)");
    const double* bx = boxes.data();
    std::vector<vx_vcol::Box> out(static_cast<std::size_t>(nc));
    for (py::ssize_t c = 0; c < nc; ++c)
        out[c] = {bx[4 * c], bx[4 * c + 1], bx[4 * c + 2], bx[4 * c + 3]};
    return out;
}

inline void register_vpath(py::module_& m) {
    m.attr("V_PHI_DEG") = vx_vpath::VX_V_PHI_DEG;
    // Exported as an int so that Python can compare it with the int8 status rows that six_batch_v
    // returns.
    m.attr("STATUS_V_CANCELS") = static_cast<int>(vx_vpath::VX_V_CANCELS);
    m.attr("V_ROUND") = vx_vpath::VX_V_ROUND;

    m.def("v_angle",
          [](double k_p, std::complex<double> k_m, double phi_deg) {
              // v_angle returns radians, and this converts them to degrees. A NaN (no V fits)
              // stays NaN through the multiplication, so Python can test for it.
              return vx_vpath::v_angle(k_p, k_m, phi_deg) * (180.0 / vx_contour::VX_PI);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("phi_deg") = vx_vpath::VX_V_PHI_DEG,
          "Half-opening (degrees) the V contour takes for these media when asked for phi_deg, "
          "or NaN when no V fits (it needs Re k_m > k_p, or k_m == k_p).");

    m.def("six_batch_v",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double tol,
             double phi_deg, int depth, darr gx, darr gw, int n_threads, py::object progress) {
              // batch_inputs checks the media, the triples and the Gauss rule, and returns ng, the
              // rule's size, which goes into VSettings.
              const int ng = vx_check::batch_inputs(k_m, rho, z, zp, gx, gw);
              const double phi = v_angle_checked(k_p, k_m, phi_deg, tol, "tol");
              // depth is checked only after the angle, so a medium in which no V fits reports that
              // error first.
              if (depth < 1) throw std::invalid_argument("need depth >= 1");
              const py::ssize_t n = rho.shape(0);
              // The outputs and the cond array are created while the lock is held. Only raw
              // pointers to them are used inside the work.
              PointRows<vx680::SixKernel::NC> res(n);
              py::array_t<double> cond(n);
              double* cd_ = cond.mutable_data();
              cd* out = res.out();
              std::int8_t* st = res.st();
              std::int64_t* ev = res.ev();
              const double* r = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              // VSettings keeps pointers into gx and gw. The arrays stay alive as the lambda's own
              // arguments for the whole run.
              const vx_vpath::VSettings vs{tol, phi, depth, gx.data(), gw.data(), ng};
              // The progress total is n, one unit per triple.
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      // team_for chooses the thread count from n_threads and n. This happens
                      // inside the work, on the work thread.
                      const int nt = vx_shared::team_for(n_threads, n);
                      vx_vpath::six_v_batch_run(k_p, k_m, n, r, zz, pp, vs, nt, out, st, ev, cd_,
                                                ctl);
                  },
                  n, progress);
              // a cancelling V keeps its converged values (the caller decides)
              res.nan_unless([](int s) {
                  // Rows with status OK, DEPTH or V_CANCELS keep their values. Any other status
                  // turns all six components of that row into NaN+NaN·i. For example, a row with
                  // some other failure status returns six NaNs alongside that status.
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

    m.def("v_rule_nodes",
          [](double k_p, std::complex<double> k_m, darr rho, darr boxes, int p, int ng, double tol) {
              // The angle comes from v_angle's default phi, without v_angle_checked. A medium in
              // which no V fits therefore gives every column 0 nodes instead of raising an error,
              // as the isfinite test below shows.
              const double phi = vx_vpath::v_angle(k_p, k_m);
              // Errors are raised in this order: rho's dimension, then the shape of boxes, then p
              // and ng.
              if (rho.ndim() != 1) throw std::invalid_argument("rho must be 1-D");
              const py::ssize_t nc = rho.shape(0);
              const std::vector<vx_vcol::Box> box = boxes_of(boxes, nc);
              if (p < 0 || p > vx_check::VX_P_MAX || ng < 1) throw std::invalid_argument(p_range_message(true));
              py::array_t<std::int64_t> out(nc);
              std::int64_t* o = out.mutable_data();
              const double* r = rho.data();
              for (py::ssize_t c = 0; c < nc; ++c)
                  o[c] = std::isfinite(phi) ? vx_vcol::v_rule_nodes(k_p, k_m, r[c], box[c], phi, tol, p, ng) : 0;
              return out;
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("boxes"), py::arg("p"),
          py::arg("ng"), py::arg("tol"),
          "Nodes of the V rules six_columns_v builds for these columns (0: declined).");

    m.def("six_columns_v",
          [](double k_p, std::complex<double> k_m, darr rho, larr offsets, darr z, darr zp, int p,
             double tol, int n_threads, darr gx, darr gw, py::object progress,
             std::optional<darr> boxes, bool moduli) {
              // The checks run in this order: shapes, Gauss rule, medium, members, angle, then p.
              // The first failure decides which error is raised.
              vx_check::columns_shape(rho, offsets, z, zp);
              const int ng = vx_check::gauss_size(gx, gw);
              vx_check::medium(k_m);
              vx_check::members(rho, offsets, z, zp);
              // The angle is always VX_V_PHI_DEG; unlike six_batch_v, this function takes no
              // phi_deg argument.
              const double phi = v_angle_checked(k_p, k_m, vx_vpath::VX_V_PHI_DEG, tol, "tol");
              if (p < 0 || p > vx_check::VX_P_MAX) throw std::invalid_argument(p_range_message(false));
              // There are nc columns and n members in all; offsets locates each column's members
              // in z and zp.
              const std::int64_t nc = rho.shape(0);
              const py::ssize_t n = z.shape(0);
              const long* off = offsets.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              const double* r = rho.data();
              std::vector<vx_vcol::Box> box(static_cast<std::size_t>(nc));
              // Given boxes replace the boxes that member_boxes would compute from each column's
              // own member heights.
              if (boxes) {
                  box = boxes_of(*boxes, nc);
              } else {
                  member_boxes(nc, off, zz, pp, box.data());
              }
              constexpr int NC = vx680::SixKernel::NC;
              carr vals({n, static_cast<py::ssize_t>(NC)});
              // Without moduli, l1 is an empty (0, NC) array and l1p stays null, which tells the
              // core to skip the moduli. The returned tuple keeps the same three-part shape either
              // way.
              py::array_t<double> l1(moduli ? std::vector<py::ssize_t>{n, NC}
                                            : std::vector<py::ssize_t>{0, NC});
              py::array_t<std::int64_t> nodes(nc);
              cd* out = vals.mutable_data();
              double* l1p = moduli ? l1.mutable_data() : nullptr;
              std::int64_t* np_ = nodes.mutable_data();
              // The node counts start at zero, so a column that the core does not set reads as 0
              // nodes and never as uninitialised memory.
              std::fill(np_, np_ + nc, 0);
              const vx_vcol::Box* bp = box.data();
              // The progress total here is n members, not nc columns.
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      six_columns_v_run(k_p, k_m, nc, r, off, zz, pp, bp, phi, tol, p, gx.data(),
                                        gw.data(), ng, n_threads, out, l1p, np_, ctl);
                  },
                  n, progress);
              return py::make_tuple(vals, nodes, l1);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"),
          py::arg("zp"), py::arg("p"), py::arg("tol"), py::arg("n_threads"), py::arg("gx"),
          py::arg("gw"), py::arg("progress") = py::none(), py::arg("boxes") = py::none(),
          py::arg("moduli") = false,
          "Column path on the V contour -> (values (n, 6), rule nodes per column, moduli "
          "(n, 6), or (0, 6) unless asked for). Each column's rule serves the box of its members' heights (or boxes[c] = "
          "(z_lo, z_hi, zp_lo, zp_hi)); 2^p Gauss panels per seed piece of the point path's V. "
          "A column no V fits, or whose weights grow beyond what rounding allows at tol, has "
          "0 nodes and NaN rows. moduli: per member sum_k |term_k,c| as well, node by node "
          "(for a column's probes). Interruptible.");
}

}  // namespace vx_core
