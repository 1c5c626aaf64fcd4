// The certificate ladder (tovrane/core/certify.hpp) for ladders written in
// Python: climb over a Rules object's hooks (tovrane._certify.Rules), so
// that the table builder's node columns and the router's columns climb the
// one ladder.  Runs with the interpreter lock held (every step calls back).
#pragma once

#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tovrane/core/certify.hpp"

#include "_bind_common.hpp"

namespace vx_core {

namespace certify_detail {

namespace vc = vx_certify;

// A Python rule, ordered by Python's <.
struct PyKey {
    // Orders keys with Python's own <, so the ladder ranks rules exactly as the Rules object's
    // values compare. A negative result from PyObject_RichCompareBool means Python raised, and
    // that error is rethrown as error_already_set.
    py::object o;
    bool operator<(const PyKey& b) const {
        const int r = PyObject_RichCompareBool(o.ptr(), b.o.ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
};

// Holds the probe values as flattened rows. bound and nodes are the Python objects that at_probes
// returned, carried unchanged so they can be handed back to verdict and spent.
struct PyProbe {
    std::vector<vc::cd> vals;
    py::object bound, nodes;
};

// A tovrane._progress.Meter.
struct PyMeter {
    // child asks the Python meter for a sub-meter for the given work and remaining share, and
    // wraps the result the same way.
    py::object m;
    bool silent() const { return m.attr("silent").cast<bool>(); }
    PyMeter child(double work, double left) const { return {m.attr("child")(work, left)}; }
};

// Rows of (m, 6) values, flattened.
inline std::vector<vc::cd> rows_of(const py::handle& v) {
    // ensure converts the input to a C-contiguous complex array and yields null when it cannot.
    // Only (m, 6) arrays pass, and they are flattened row by row: a (3, 6) array gives 18 values.
    const auto a = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>::ensure(v);
    if (!a || a.ndim() != 2 || a.shape(1) != vx_metric::NC)
        throw std::invalid_argument("a ladder's values must be (members, 6) arrays");
    return std::vector<vc::cd>(a.data(), a.data() + a.size());
}

// The inverse of rows_of: size / NC rows of NC values each, e.g. 18 values give a (3, 6) array.
inline py::array_t<std::complex<double>> array_of(const std::vector<vc::cd>& v) {
    py::array_t<std::complex<double>> a(
        {static_cast<py::ssize_t>(v.size() / vx_metric::NC), py::ssize_t{vx_metric::NC}});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// The climb's hooks, each a call of the Python Rules object's method.
struct PyRules {
    using Key = PyKey;
    using Nodes = py::object;
    // probe_cache reads Python's probes[c] once per column for the whole climb. probes returns a
    // reference into the map, and std::map references stay valid as later columns are inserted.
    py::object r;
    std::map<std::int64_t, std::vector<std::int64_t>> probe_cache;
    std::vector<py::object> reasons;  // verdict VX_STOPPED + j: reasons[j]

    static py::list ints(const std::vector<std::int64_t>& cs) {
        py::list l;
        for (const std::int64_t c : cs) l.append(c);
        return l;
    }
    Key rule(std::int64_t c, int i) const { return {r.attr("rule")(c, i)}; }
    const std::vector<std::int64_t>& probes(std::int64_t c) {
        auto it = probe_cache.find(c);
        if (it == probe_cache.end()) {
            const auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
                r.attr("probes")[py::int_(c)]);
            if (!a || a.ndim() != 1) throw std::invalid_argument("probes[c] must be 1-D indices");
            it = probe_cache.emplace(c, std::vector<std::int64_t>(a.data(), a.data() + a.size())).first;
        }
        return it->second;
    }
    bool covered(std::int64_t c) const { return py::bool_(r.attr("covered")[py::int_(c)]); }
    std::vector<std::vector<vc::cd>> whole(const std::vector<std::int64_t>& cs, const Key& k,
                                           const PyMeter& m) const {
        std::vector<std::vector<vc::cd>> out;
        // The Python result is iterated and each item converted before the count is compared. The
        // arrays must come one per column, in the order of cs.
        for (const py::handle v : r.attr("whole")(ints(cs), k.o, m.m)) out.push_back(rows_of(v));
        if (out.size() != cs.size()) throw std::invalid_argument("whole: one array per column");
        return out;
    }
    std::vector<PyProbe> at_probes(const std::vector<std::int64_t>& cs, const Key& k, bool first,
                                   const PyMeter& m) const {
        std::vector<PyProbe> out;
        for (const py::handle t : r.attr("at_probes")(ints(cs), k.o, first, m.m)) {
            // Each item must be a (values, bound, nodes) sequence.
            const py::tuple got = py::reinterpret_borrow<py::object>(t);
            out.push_back({rows_of(got[0]), got[1], got[2]});
        }
        if (out.size() != cs.size()) throw std::invalid_argument("at_probes: one entry per column");
        return out;
    }
    double work_whole(std::int64_t c, int i) const { return r.attr("work_whole")(c, i).cast<double>(); }
    double work_probes(std::int64_t c, int i, bool first) const {
        return r.attr("work_probes")(c, i, first).cast<double>();
    }
    std::vector<double> spent(std::int64_t c, int i, bool first, const py::object& nodes) const {
        std::vector<double> out;
        for (const py::handle x : r.attr("spent")(c, i, first, nodes)) out.push_back(x.cast<double>());
        return out;
    }
    // "pass" and "rise" map to fixed codes, compared by the str() of whatever Python returned. Any
    // other value is kept in reasons, and its code is VX_STOPPED plus its index: the third such
    // reason gets VX_STOPPED + 2, which climb's caller maps back.
    int verdict(std::int64_t c, int i, double est, const py::object& bound, const py::object& nodes) {
        const py::object v = r.attr("verdict")(c, i, est, bound, nodes);
        if (py::str(v).equal(py::str("pass"))) return vc::VX_PASS;
        if (py::str(v).equal(py::str("rise"))) return vc::VX_RISE;
        reasons.push_back(v);
        return vc::VX_STOPPED + static_cast<int>(reasons.size()) - 1;
    }
    std::pair<py::object, py::object> nodes_pair(std::int64_t c, int i, const py::object& nodes) const {
        const py::tuple t = r.attr("nodes_pair")(c, i, nodes);
        return {t[0], t[1]};
    }
    double whole_cost(std::int64_t c, const py::object& nodes) const {
        return r.attr("whole_cost")(c, nodes).cast<double>();
    }
    double left_extra() const { return r.attr("left_extra")().cast<double>(); }
};

}  // namespace certify_detail

inline void register_certify(py::module_& m) {
    namespace cd_ = certify_detail;
    // A fresh PyRules holds an empty probe cache and an empty reasons list for each call. accepted
    // is keyed by column, order records the order in which columns passed, and stopped maps a
    // column to its verdict code.
    m.def("climb",
          [](py::object rules, const std::vector<std::int64_t>& cols, double k_p, py::object meter,
             py::object work) {
              cd_::PyRules pr{rules, {}, {}};
              std::map<std::int64_t, vx_certify::Accepted<cd_::PyKey, py::object>> accepted;
              std::vector<std::int64_t> order;
              std::map<std::int64_t, int> stopped;
              vx_certify::climb(
                  pr, cols, k_p, cd_::PyMeter{meter},
                  [&](std::int64_t c, double x) {
                      // PyNumber_InPlaceAdd gives the same result as Python's work[c] += x for
                      // whatever type work[c] holds. A null result means Python raised.
                      const py::int_ key(c);  // work[c] += x, as Python adds
                      const py::object old = work[key];
                      PyObject* sum = PyNumber_InPlaceAdd(old.ptr(), py::float_(x).ptr());
                      if (sum == nullptr) throw py::error_already_set();
                      work[key] = py::reinterpret_steal<py::object>(sum);
                  },
                  accepted, order, stopped);
              py::list passed;
              // accepted.at throws if a column in order has no accepted entry.
              for (const std::int64_t c : order) {
                  const auto& a = accepted.at(c);
                  passed.append(py::make_tuple(c, a.index, a.rule.o, a.nodes, a.est,
                                               cd_::array_of(a.values)));
              }
              py::dict why;
              // Subtracting VX_STOPPED turns a stopped code back into its index in pr.reasons,
              // returning the exact object Python gave as the verdict.
              for (const auto& [c, v] : stopped) why[py::int_(c)] = pr.reasons.at(v - vx_certify::VX_STOPPED);
              return py::make_tuple(passed, why);
          },
          py::arg("rules"), py::arg("cols"), py::arg("k_p"), py::arg("meter"), py::arg("work"),
          "The certificate ladder over a Python Rules object (tovrane._certify.Rules) -> "
          "(passed: [(column, index, rule, nodes, est, values (m, 6))] in the order the columns "
          "passed, stopped: {column: reason}). work[c] receives each column's work in turn.");
}

}  // namespace vx_core
