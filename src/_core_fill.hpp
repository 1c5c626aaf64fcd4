// Bindings of the fill tables (tovrane/core/fill.hpp): the shared numerics of
// the build and the compiled lookup.
#pragma once

#include <pybind11/complex.h>

#include "tovrane/core/fill.hpp"
#include "tovrane/core/scheduler.hpp"

#include "_bind_common.hpp"

namespace vx_core {

namespace fill_detail {

// Arrays pass through pybind11's cast with these flags, so they come out C-contiguous and aligned,
// and forcecast converts any other dtype. A caller's array that already fits is used in place and
// any other one is copied. Each raw data() pointer below depends on this flat layout.
constexpr int kFlags = py::array::c_style | py::array::forcecast |
                       py::detail::npy_api::NPY_ARRAY_ALIGNED_;
template <class T>
using arr = py::array_t<T, kFlags>;

// A table for lookups and the arrays its views point into.
struct FillHolder {
    // The lookup table. Its View fields point into the arrays held in keep, so it stays usable
    // only while this holder lives.
    vx_fill::Table t;
    // Holds one reference to each array handed to take. When the cast made a copy, this is the
    // only owner of that memory, and dropping an entry would leave a View pointing at freed data.
    std::vector<py::object> keep;

    // Looks up key and casts it to a contiguous array of T. It checks the number of dimensions (1
    // unless ndim says otherwise), then points view at the data. A missing key or a wrong ndim
    // throws invalid_argument before view is touched. The view's n is the total element count over
    // all axes, not the first axis: a (100, 4) array gives n = 400.
    template <class T>
    void take(const py::dict& d, const char* key, vx_fill::View<T>& view, py::ssize_t ndim = 1) {
        if (!d.contains(key)) throw std::invalid_argument(std::string("fill table lacks ") + key);
        const arr<T> a = py::cast<arr<T>>(d[key]);  // the caller's array when it fits, else a copy
        if (a.ndim() != ndim) throw std::invalid_argument(std::string("fill table: bad shape of ") + key);
        view.p = a.data();
        view.n = static_cast<std::size_t>(a.size());
        // Kept after the pointer is taken. This keeps whichever array a became alive, the caller's
        // or the converted copy.
        keep.push_back(a);
    }
};

// Copies a 1-D array into an owned vector for the header fields, which are read once. Unlike take,
// it keeps no reference, so the converted array may be freed afterwards. A missing key or a
// non-1-D array throws invalid_argument.
template <class T>
std::vector<T> small(const py::dict& d, const char* key) {
    if (!d.contains(key)) throw std::invalid_argument(std::string("fill table lacks ") + key);
    const arr<T> a = py::cast<arr<T>>(d[key]);
    if (a.ndim() != 1) throw std::invalid_argument(std::string("fill table: bad shape of ") + key);
    return std::vector<T>(a.data(), a.data() + a.size());
}

// All three must be 1-D and as long as rho. The callers take n from rho.shape(0), so a shorter z
// or zp would otherwise be read past its end.
inline void same_length(const arr<double>& rho, const arr<double>& z, const arr<double>& zp) {
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    if (z.shape(0) != rho.shape(0) || zp.shape(0) != rho.shape(0))
        throw std::invalid_argument(vx_check::VX_MSG_SAME_LENGTH);
}

}  // namespace fill_detail

inline void register_fill(py::module_& m) {
    using fill_detail::arr;
    using vx_fill::NC;

    // Applies A along the three cube axes of every tensor V[p]. It maps P tensors of side m to P
    // tensors of side na.
    m.def("fill_tensor_apply",
          [](arr<double> A, py::array_t<std::complex<double>, fill_detail::kFlags> V, int n_threads) {
              // V's last axis must hold exactly NC components, the same count every row of the
              // other outputs here uses.
              if (A.ndim() != 2 || V.ndim() != 5 || V.shape(4) != NC)
                  throw std::invalid_argument("need A (na, m) and V (P, m, m, m, 6)");
              // m_ is A's column count and must match V's three cube axes. na is A's row count and
              // becomes the output's cube side. Example: A (3, 2) and V (5, 2, 2, 2, NC) give out
              // (5, 3, 3, 3, NC).
              const py::ssize_t m_ = A.shape(1), na = A.shape(0), P = V.shape(0);
              // Bounds: 1 <= m_ <= MAX_DEG and 1 <= na <= 4 * MAX_DEG. P is not bounded, so P = 0
              // yields an empty result.
              if (V.shape(1) != m_ || V.shape(2) != m_ || V.shape(3) != m_ || m_ < 1 || na < 1 ||
                  m_ > vx_fill::MAX_DEG || na > 4 * vx_fill::MAX_DEG)
                  throw std::invalid_argument("need A (na, m) and V (P, m, m, m, 6)");
              py::array_t<std::complex<double>> out({P, na, na, na, static_cast<py::ssize_t>(NC)});
              const double* a = A.data();
              const std::complex<double>* v = V.data();
              std::complex<double>* o = out.mutable_data();
              {
                  // The GIL is released only after every pointer has been taken. A, V and out are
                  // lambda locals, so their buffers outlive the unlocked section.
                  py::gil_scoped_release release;
                  // The team size comes from the requested count and the P tensors to be shared
                  // out.
                  const int nt = vx_shared::team_for(n_threads, P);
                  vx_fill::tensor_apply(a, static_cast<int>(na), static_cast<int>(m_), v, P, o, nt);
              }
              return out;
          },
          py::arg("A"), py::arg("V"), py::arg("n_threads") = 1,
          "(A x A x A) V[p] for every tensor V[p] (m, m, m, 6): A applied along each of the three "
          "axes, sums in index order (same bits for any thread count).");

    // Evaluates the closed-form corner terms one triple at a time, serially and with the GIL held.
    // Each call writes NC complex values.
    m.def("fill_singular",
          [](double k_p, std::complex<double> k_m, double h, arr<double> rho, arr<double> z,
             arr<double> zp) {
              fill_detail::same_length(rho, z, zp);
              const py::ssize_t n = rho.shape(0);
              py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(NC)});
              // Built once from the two wavenumbers and the cutoff h, then reused for all n rows.
              const vx_fill::Singular S(k_p, k_m, h);
              const double* r = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              std::complex<double>* o = out.mutable_data();
              // Row i starts at o + NC * i, which matches the (n, NC) row-major output.
              for (py::ssize_t i = 0; i < n; ++i) S(r[i], zz[i], pp[i], o + NC * i);
              return out;
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("h"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          "Closed-form corner terms S (n, 6) that fill tables subtract near R = 0 (cutoff length h).");

    // The admissible kernel range is exported for the Python side to check against.
    m.attr("FILL_KERNEL_MIN") = vx_fill::KERNEL_MIN;
    m.attr("FILL_KERNEL_MAX") = vx_fill::KERNEL_MAX;
    using fill_detail::FillHolder;
    py::class_<FillHolder>(m, "FillCore", "Compiled lookup of a fill table (built by tovrane.FillTable).")
        .def(py::init([](const py::dict& d, int kernel) {
                 auto h = std::make_unique<FillHolder>();
                 vx_fill::Table& t = h->t;
                 t.kernel = kernel;
                 const auto media = fill_detail::small<double>(d, "media");
                 const auto box = fill_detail::small<double>(d, "box");
                 const auto scale = fill_detail::small<double>(d, "scale");
                 const auto top = fill_detail::small<std::int64_t>(d, "top");
                 const auto cut = fill_detail::small<double>(d, "cutoff");
                 // Each header field needs an exact length: media 3 (k_p, real and imaginary part
                 // of k_m), box, scale and top 3 each, cutoff 1.
                 if (media.size() != 3 || box.size() != 3 || scale.size() != 3 || top.size() != 3 ||
                     cut.size() != 1)
                     throw std::invalid_argument("corrupt fill table: header");
                 for (const double v : media)
                     if (!std::isfinite(v)) throw std::invalid_argument("corrupt fill table: media");
                 // Written as !(x > 0) so that NaN fails as well as zero and negatives.
                 if (!(media[0] > 0.0)) throw std::invalid_argument("corrupt fill table: media");
                 t.k_p = media[0];
                 // The complex medium is assembled from media[1] (real part) and media[2]
                 // (imaginary part).
                 t.k_m = std::complex<double>(media[1], media[2]);
                 for (int q = 0; q < 3; ++q) {
                     t.box[q] = box[q];
                     t.scale[q] = scale[q];
                     // Each top entry must lie in 1 .. 2^20 (1048576), which also guarantees the
                     // cast to int below fits. Box and scale entries are copied without a check
                     // here.
                     if (top[q] < 1 || top[q] > (1 << 20)) throw std::invalid_argument("corrupt fill table: top grid");
                     t.top[q] = static_cast<int>(top[q]);
                 }
                 // The negated form rejects NaN, infinity is rejected by isfinite, and zero or
                 // negatives by the comparison.
                 if (!(std::isfinite(cut[0]) && cut[0] > 0.0)) throw std::invalid_argument("corrupt fill table: cutoff");
                 // The table's corner terms use the header's cutoff. They are the same terms
                 // fill_singular returns when h equals that cutoff.
                 t.sing = vx_fill::Singular(t.k_p, t.k_m, cut[0]);
                 // leaf_box and coef are the only 2-D arrays; every other array must be 1-D. Any
                 // array missing from the dict throws invalid_argument from take.
                 h->take(d, "node_mask", t.node_mask);
                 h->take(d, "node_next", t.node_next);
                 h->take(d, "leaf_box", t.leaf_box, 2);
                 h->take(d, "leaf_flags", t.leaf_flags);
                 h->take(d, "leaf_mi", t.leaf_mi);
                 h->take(d, "leaf_mj", t.leaf_mj);
                 h->take(d, "leaf_kofs", t.leaf_kofs);
                 h->take(d, "leaf_cofs", t.leaf_cofs);
                 h->take(d, "kcount", t.kcount);
                 h->take(d, "coef", t.coef, 2);
                 t.check();
                 // pybind11 takes ownership of the unique_ptr, so the holder (and keep with it)
                 // lives as long as the Python object.
                 return h;
             }),
             py::arg("arrays"), py::arg("kernel"),
             "A table's arrays and its lookup kernel (KERNEL_MIN .. KERNEL_MAX, named by the "
             "file's format version).")
        .def("eval",
             [](const FillHolder& h, arr<double> rho, arr<double> z, arr<double> zp, int n_threads) {
                 const vx_fill::Table& t = h.t;
                 fill_detail::same_length(rho, z, zp);
                 const py::ssize_t n = rho.shape(0);
                 py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(NC)});
                 // Filled by t.eval with the indices of triples the table does not answer. It is
                 // created before the GIL is released and read only after the GIL is reacquired.
                 std::vector<std::int64_t> exact;
                 const double* r = rho.data();
                 const double* zz = z.data();
                 const double* pp = zp.data();
                 std::complex<double>* o = out.mutable_data();
                 {
                     py::gil_scoped_release release;
                     // The team size is sized by the number of 16384-triple blocks, rounded up.
                     // For example, n = 40000 gives 3 and n = 0 gives 0.
                     const int nt = vx_shared::team_for(n_threads, (n + 16383) / 16384);
                     t.eval(n, r, zz, pp, o, exact, nt);
                 }
                 // Copied into a NumPy array after the GIL is held again, since creating the array
                 // needs it.
                 py::array_t<std::int64_t> ex(static_cast<py::ssize_t>(exact.size()));
                 std::copy(exact.begin(), exact.end(), ex.mutable_data());
                 return py::make_tuple(out, ex);
             },
             py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("n_threads") = 0,
             "Table values (n, 6) and the ascending indices of the triples it does not answer "
             "(outside the box, or in an uncertified leaf; their rows are NaN).")
        .def("leaf_of",
             [](const FillHolder& h, arr<double> rho, arr<double> z, arr<double> zp) {
                 const vx_fill::Table& t = h.t;
                 fill_detail::same_length(rho, z, zp);
                 const py::ssize_t n = rho.shape(0);
                 py::array_t<std::int64_t> out(n);
                 // Serial and with the GIL held. Each triple is looked up independently.
                 for (py::ssize_t i = 0; i < n; ++i) {
                     // Scratch output of leaf_of, three values that this binding discards.
                     double u[3];
                     out.mutable_data()[i] = t.leaf_of(rho.data()[i], z.data()[i], zp.data()[i], u);
                 }
                 return out;
             },
             py::arg("rho"), py::arg("z"), py::arg("zp"),
             "Certified leaf of each triple, -1 where the exact path answers.")
        .def_property_readonly("kernel", [](const FillHolder& h) { return h.t.kernel; })
        .def_property_readonly("nbytes", [](const FillHolder& h) { return h.t.nbytes(); })
        .def_property("min_chunk", [](const FillHolder& h) { return h.t.min_chunk; },
                      [](FillHolder& h, std::int64_t v) { h.t.min_chunk = std::max<std::int64_t>(1, v); },
                       "Triples per chunk of a lookup, at least (tuning only; results do not depend on it).");
}

}  // namespace vx_core
