// Bindings of the column router (tovrane/core/column_tol.hpp): its
// constants, and columns to tol.
#pragma once

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "tovrane/core/certify.hpp"
#include "tovrane/core/column_tol.hpp"
#include "tovrane/core/limits.hpp"

#include "_bind_common.hpp"
#include "_core_grid.hpp"
#include "_core_run.hpp"

namespace vx_core {

// The settings a study may move, as the Python layer passes them.
inline vx_route::ColumnOptions study_of(double max_rule_nodes, std::pair<double, double> far) {
    // Only max_rule_nodes and far come from the study; every other option keeps ColumnOptions'
    // defaults unless the caller sets it afterwards, as columns_to_tol does.
    vx_route::ColumnOptions opt;
    opt.max_rule_nodes = max_rule_nodes;
    opt.far = {far.first, far.second};
    return opt;
}

inline void register_route(py::module_& m) {
    namespace r = vx_route;
    // Router and certification constants are exported as module attributes so the Python layer
    // reads the same values the compiled code uses.
    m.attr("SAFETY") = vx_certify::VX_SAFETY;
    m.attr("P_START") = vx_certify::VX_P_START;
    m.attr("REAL_P_MAX") = vx_certify::VX_REAL_P_MAX;
    m.attr("V_P_MAX") = r::VX_V_P_MAX;
    // A two-element C++ array is exposed as a Python tuple.
    m.attr("V_GAUSS_STEPS") = py::make_tuple(r::VX_V_GAUSS_STEPS[0], r::VX_V_GAUSS_STEPS[1]);
    m.attr("COLUMN_GAUSS") = r::VX_COLUMN_GAUSS;
    m.attr("COLUMN_LAM_MULT") = r::VX_COLUMN_LAM_MULT;
    m.attr("COLUMN_DETOUR") = r::VX_COLUMN_DETOUR;
    m.attr("KAPPA_MIN_KRHO") = r::VX_KAPPA_MIN_KRHO;
    m.attr("KAPPA_NEAR") = r::VX_KAPPA_NEAR;
    m.attr("MAX_RULE_NODES") = static_cast<std::int64_t>(r::VX_MAX_RULE_NODES);
    m.attr("NODE_BUILD_COST") = r::VX_NODE_BUILD_COST;
    m.attr("POINT_EVAL_COST") = r::VX_POINT_EVAL_COST;
    m.attr("MODULI_COST") = r::VX_MODULI_COST;
    m.attr("V_EVAL_COST") = r::VX_V_EVAL_COST;
    // Each tolerance table becomes a tuple of (bound, value) pairs, in the table's order.
    py::list ve, vs;
    for (const r::TolRow& row : r::VX_V_EVALS_TABLE)
        ve.append(py::make_tuple(row.bound, row.value));
    for (const r::TolRow& row : r::VX_V_SPLIT_TABLE)
        vs.append(py::make_tuple(row.bound, row.value));
    m.attr("V_EVALS_TABLE") = py::tuple(ve);
    m.attr("V_SPLIT_TABLE") = py::tuple(vs);
    // Rule kinds are exported as plain ints, matching the int8 rule arrays returned below.
    m.attr("RULE_NONE") = static_cast<int>(r::VX_RULE_NONE);
    m.attr("RULE_REAL") = static_cast<int>(r::VX_RULE_REAL);
    m.attr("RULE_V") = static_cast<int>(r::VX_RULE_V);
    m.attr("ROUTE_UNITS") = r::VX_ROUTE_UNITS;

    m.def("rule_work",
          py::vectorize(+[](double nodes, double members, bool moduli) {
              return r::rule_work(nodes, members, moduli);
          }),
          py::arg("nodes"), py::arg("members"), py::arg("moduli") = false,
          "Work of one column rule of `nodes` nodes over `members` members (with their terms' "
          "moduli), in node-member sums.");
    m.def("point_work",
          py::vectorize(+[](double tol, bool far) { return r::point_work(tol, far); }),
          py::arg("tol"), py::arg("far"),
          "Estimated cost of the point path per triple (far: on the V contour), in node-member "
          "sums.");
    m.def("v_evals", &r::v_evals, py::arg("tol"),
          "The V point path's evaluations per triple at tol (a bound of the mean).");

    // Checks every input, fills ColumnOptions, then runs the router over the concatenated columns.
    // Results go into per-member and per-column arrays through one ColumnsOut.
    m.def("columns_to_tol",
          [](double k_p, std::complex<double> k_m, darr rho, larr offsets, darr z, darr zp,
             double tol, int p_max, double max_rule_nodes, std::optional<darr> cost_sizes,
             const std::string& whole, bool v_tried, std::pair<double, double> far, int n_threads,
             py::object progress) {
              vx_check::columns_shape(rho, offsets, z, zp);
              vx_check::medium(k_m);
              vx_check::members(rho, offsets, z, zp);
              vx_check::tol_range(tol);
              // p_max must lie in [P_START, P_MAX). P_MAX itself is excluded here, whereas
              // grid_columns accepts p up to P_MAX.
              if (p_max < vx_certify::VX_P_START || p_max >= vx_check::VX_P_MAX)
                  throw std::invalid_argument("need P_START <= p_max < P_MAX");
              if (whole != "grid" && whole != "members")
                  throw std::invalid_argument("whole must be 'grid' or 'members'");
              const py::ssize_t nc = rho.shape(0);
              const py::ssize_t n = z.shape(0);
              // When given, cost_sizes needs one entry per column.
              if (cost_sizes && (cost_sizes->ndim() != 1 || cost_sizes->shape(0) != nc))
                  throw std::invalid_argument("cost_sizes must have the length of rho");
              if (cost_sizes) {
                  const long* ob = offsets.data();
                  const double* cs = cost_sizes->data();
                  // Each entry must be at least its column's member count, offsets[c + 1] -
                  // offsets[c]. For example, offsets 4 and 10 give 6 members, so cost_sizes[c]
                  // must be >= 6. The negated comparison also rejects NaN.
                  for (py::ssize_t c = 0; c < nc; ++c)
                      if (!(cs[c] >= static_cast<double>(ob[c + 1] - ob[c])) ||
                          !std::isfinite(cs[c]))
                          throw std::invalid_argument(
                              "cost_sizes must be finite and at least each column's size");
              }
              // The negated form rejects NaN as well as zero and negatives.
              if (!(max_rule_nodes > 0))
                  throw std::invalid_argument("max_rule_nodes must be positive");
              r::ColumnOptions opt = study_of(max_rule_nodes, far);
              opt.p_max = p_max;
              opt.whole = whole == "grid" ? r::VX_WHOLE_GRID : r::VX_WHOLE_MEMBERS;
              opt.v_tried = v_tried;
              // Borrowed pointer (or nullptr if absent). The optional argument keeps its array
              // alive for the whole run.
              opt.cost_sizes = cost_sizes ? cost_sizes->data() : nullptr;
              // values, evals, status and contour are per member (n); p, gauss, nodes, est, rule
              // and work are per column (nc).
              carr vals({n, py::ssize_t{6}});
              py::array_t<std::int64_t> p(nc), gauss(nc), evals(n);
              py::array_t<double> nodes(nc), est(nc), work(nc);
              py::array_t<std::int8_t> rule(nc), status(n), contour(n);
              const r::ColumnsOut o{vals.mutable_data(),   p.mutable_data(),
                                    gauss.mutable_data(),  nodes.mutable_data(),
                                    est.mutable_data(),    rule.mutable_data(),
                                    work.mutable_data(),   evals.mutable_data(),
                                    status.mutable_data(), contour.mutable_data()};
              const double* rp = rho.data();
              const std::int64_t* off = offsets.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      r::columns_to_tol_run(k_p, k_m, nc, rp, off, zz, pp, tol, opt, n_threads, o,
                                            ctl);
                  },
                  n * r::VX_ROUTE_UNITS, progress);
              // The tuple order matches the docstring's order, and both differ from the field
              // order in ColumnsOut.
              return py::make_tuple(vals, p, gauss, nodes, est, rule, work, evals, status,
                                    contour);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("offsets"), py::arg("z"),
          py::arg("zp"), py::arg("tol"), py::arg("p_max") = vx_certify::VX_REAL_P_MAX,
          py::arg("max_rule_nodes") = r::VX_MAX_RULE_NODES, py::arg("cost_sizes") = py::none(),
          py::arg("whole") = "grid", py::arg("v_tried") = false,
          py::arg("far") = std::make_pair(vx_tol::VX_V_MIN_KRHO, vx_tol::VX_V_MAX_HEIGHT),
          py::arg("n_threads") = 0,
          py::arg("progress") = py::none(),
          "Concatenated columns to tol -> (values (n, 6), per column p, gauss, nodes, est, rule "
          "(RULE_*), work, per member evals, status, contour (CONTOUR_*: NONE for a column "
          "rule)). whole: 'grid' (grids inside columns by the grid kernel) or 'members'. "
          "cost_sizes: the members each column stands for. v_tried: the V point path has "
          "refused every far member. far: v_eligible's (min_krho, max_height). Progress total "
          "n * ROUTE_UNITS. Interruptible.");

    // Routes independent triples. The run itself groups the triples that need columns and reports
    // how many columns (nc) and ordered members (n_order) it used.
    m.def("batch_to_tol",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double tol,
             double max_rule_nodes, std::pair<double, double> far, int n_threads,
             py::object progress) {
              const r::ColumnOptions study = study_of(max_rule_nodes, far);
              // Validates medium, triples and tol, and returns the triple count n.
              const py::ssize_t n = vx_check::tol_triples(k_m, rho, z, zp, tol);
              carr vals({n, py::ssize_t{6}});
              // The per-column arrays and order are sized n, since their real lengths nc and
              // n_order are known only after the run.
              py::array_t<std::int8_t> status(n), contour(n), rule(n);
              py::array_t<std::int64_t> evals(n), p(n), gauss(n), order(n);
              py::array_t<double> work(n), col_rho(n), nodes(n), est(n);
              // Written by the run through the pointers in BatchOut, then used to cut the outputs.
              std::int64_t nc = 0, n_order = 0;
              const r::BatchOut o{vals.mutable_data(),  status.mutable_data(), evals.mutable_data(),
                                  contour.mutable_data(), work.mutable_data(), &nc, &n_order,
                                  col_rho.mutable_data(), p.mutable_data(), gauss.mutable_data(),
                                  nodes.mutable_data(), est.mutable_data(), rule.mutable_data(),
                                  order.mutable_data()};
              const double* rp = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      r::batch_to_tol_run(k_p, k_m, n, rp, zz, pp, tol, study, n_threads, o, ctl);
                  },
                  n * r::VX_ROUTE_UNITS, progress);
              py::slice cols(0, nc, 1), members(0, n_order, 1);
              // Slicing gives a view over the n-sized buffer, so copy() returns an array that owns
              // just the first nc (or n_order) entries.
              auto cut = [](const py::array& a, const py::slice& s) {
                  return py::array::ensure(a[s]).attr("copy")();
              };
              // The first five arrays are per triple and returned whole; the rest are trimmed to
              // the columns and their member order.
              return py::make_tuple(vals, status, evals, contour, work, cut(col_rho, cols),
                                    cut(p, cols), cut(gauss, cols), cut(nodes, cols),
                                    cut(est, cols), cut(rule, cols), cut(order, members));
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("tol"), py::arg("max_rule_nodes") = r::VX_MAX_RULE_NODES,
          py::arg("far") = std::make_pair(vx_tol::VX_V_MIN_KRHO, vx_tol::VX_V_MAX_HEIGHT),
          py::arg("n_threads") = 0, py::arg("progress") = py::none(),
          "Independent triples to tol -> (values (n, 6), status, evals, contour (CONTOUR_*: NONE "
          "for a column rule), work per triple, and for the columns of the triples the V point "
          "path did not serve: rho, p, gauss, nodes, est, rule (RULE_*), and order (their "
          "triples, column by column)). Progress total n * ROUTE_UNITS. Interruptible.");

    // Routes a full grid of rho, z and zp. Results are per member (nr, a, b) and per rho.
    m.def("grid_to_tol",
          [](double k_p, std::complex<double> k_m, darr rho, darr z, darr zp, double tol,
             double max_rule_nodes, std::pair<double, double> far, int n_threads,
             py::object progress) {
              // Built before the checks; study_of itself validates nothing.
              const r::ColumnOptions study = study_of(max_rule_nodes, far);
              if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
                  throw std::invalid_argument("rho, z and zp must be 1-D");
              vx_check::medium(k_m);
              const py::ssize_t nr = rho.shape(0), a = z.shape(0), b = zp.shape(0);
              // Empty axes are rejected here, unlike six_grid, which returns an empty result.
              if (nr == 0 || a == 0 || b == 0)
                  throw std::invalid_argument("rho, z and zp must not be empty");
              vx_check::tol_range(tol);
              // the heights' signs, and R > 0 for the closest pair at every rho
              grid_s_min(rho.data(), static_cast<std::size_t>(nr), z.data(),
                         static_cast<std::size_t>(a), zp.data(), static_cast<std::size_t>(b),
                         std::numeric_limits<double>::quiet_NaN());
              // Values and status/evals cover each grid member; p, gauss, nodes, est, rule and
              // work hold one entry per rho.
              carr vals({nr, a, b, py::ssize_t{6}});
              py::array_t<std::int8_t> status({nr, a, b}), rule(nr);
              py::array_t<std::int64_t> evals({nr, a, b}), p(nr), gauss(nr);
              py::array_t<double> nodes(nr), est(nr), work(nr);
              const r::GridOut o{vals.mutable_data(), status.mutable_data(), evals.mutable_data(),
                                 p.mutable_data(),    gauss.mutable_data(),  nodes.mutable_data(),
                                 est.mutable_data(),  rule.mutable_data(),   work.mutable_data()};
              const double* rp = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              run_interruptible(
                  [&](const vx_shared::Control& ctl) {
                      r::grid_to_tol_run(k_p, k_m, nr, rp, a, zz, b, pp, tol, study, n_threads, o,
                                         ctl);
                  },
                  nr * a * b * r::VX_ROUTE_UNITS, progress);
              return py::make_tuple(vals, status, evals, p, gauss, nodes, est, rule, work);
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("tol"), py::arg("max_rule_nodes") = r::VX_MAX_RULE_NODES,
          py::arg("far") = std::make_pair(vx_tol::VX_V_MIN_KRHO, vx_tol::VX_V_MAX_HEIGHT),
          py::arg("n_threads") = 0, py::arg("progress") = py::none(),
          "A grid (non-empty axes) to tol -> (values (nr, a, b, 6), status and evals (nr, a, b), "
          "per rho p, gauss, nodes, est, rule (RULE_*), work): each rho's rule from its corners' "
          "climb, the grid summed at it, or the point path. Progress total nr a b ROUTE_UNITS. "
          "Interruptible.");
}

}  // namespace vx_core
