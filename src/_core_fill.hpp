// Bindings of the fill tables (src/_fill_inline.hpp): the shared numerics of
// the build and the compiled lookup.
#pragma once

#include "_fill_inline.hpp"

namespace vx_core {

namespace fill_detail {

constexpr int kFlags = py::array::c_style | py::array::forcecast |
                       py::detail::npy_api::NPY_ARRAY_ALIGNED_;
template <class T>
using arr = py::array_t<T, kFlags>;

template <class T>
std::vector<T> take(const py::dict& d, const char* key, py::ssize_t ndim = 1) {
    if (!d.contains(key)) throw std::invalid_argument(std::string("fill table lacks ") + key);
    const arr<T> a = py::cast<arr<T>>(d[key]);
    if (a.ndim() != ndim) throw std::invalid_argument(std::string("fill table: bad shape of ") + key);
    return std::vector<T>(a.data(), a.data() + a.size());
}

inline void same_length(const arr<double>& rho, const arr<double>& z, const arr<double>& zp) {
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    if (z.shape(0) != rho.shape(0) || zp.shape(0) != rho.shape(0))
        throw std::invalid_argument("rho, z and zp must have the same length");
}

}  // namespace fill_detail

inline void register_fill(py::module_& m) {
    using fill_detail::arr;
    using vx_fill::NC;

    m.def("fill_tensor_apply",
          [](arr<double> A, py::array_t<std::complex<double>, fill_detail::kFlags> V, int n_threads) {
              if (A.ndim() != 2 || V.ndim() != 5 || V.shape(4) != NC)
                  throw std::invalid_argument("need A (na, m) and V (P, m, m, m, 6)");
              const py::ssize_t m_ = A.shape(1), na = A.shape(0), P = V.shape(0);
              if (V.shape(1) != m_ || V.shape(2) != m_ || V.shape(3) != m_ || m_ < 1 || na < 1 ||
                  m_ > vx_fill::MAX_DEG || na > 4 * vx_fill::MAX_DEG)
                  throw std::invalid_argument("need A (na, m) and V (P, m, m, m, 6)");
              py::array_t<std::complex<double>> out({P, na, na, na, static_cast<py::ssize_t>(NC)});
              const double* a = A.data();
              const std::complex<double>* v = V.data();
              std::complex<double>* o = out.mutable_data();
              {
                  py::gil_scoped_release release;
                  const int nt = vx_shared::team_for(n_threads, P);
                  vx_fill::tensor_apply(a, static_cast<int>(na), static_cast<int>(m_), v, P, o, nt);
              }
              return out;
          },
          py::arg("A"), py::arg("V"), py::arg("n_threads") = 1,
          "(A x A x A) V[p] for every tensor V[p] (m, m, m, 6): A applied along each of the three "
          "axes, sums in index order (same bits for any thread count).");

    m.def("fill_singular",
          [](double k_p, std::complex<double> k_m, double h, arr<double> rho, arr<double> z,
             arr<double> zp) {
              fill_detail::same_length(rho, z, zp);
              const py::ssize_t n = rho.shape(0);
              py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(NC)});
              const vx_fill::Singular S(k_p, k_m, h);
              const double* r = rho.data();
              const double* zz = z.data();
              const double* pp = zp.data();
              std::complex<double>* o = out.mutable_data();
              for (py::ssize_t i = 0; i < n; ++i) S(r[i], zz[i], pp[i], o + NC * i);
              return out;
          },
          py::arg("k_p"), py::arg("k_m"), py::arg("h"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          "Closed-form corner terms S (n, 6) that fill tables subtract near R = 0 (cutoff length h).");

    py::class_<vx_fill::Table>(m, "FillCore",
                               "Compiled lookup of a fill table (built by tovrane.FillTable).")
        .def(py::init([](const py::dict& d) {
                 auto t = std::make_unique<vx_fill::Table>();
                 const auto media = fill_detail::take<double>(d, "media");
                 const auto box = fill_detail::take<double>(d, "box");
                 const auto scale = fill_detail::take<double>(d, "scale");
                 const auto top = fill_detail::take<std::int64_t>(d, "top");
                 const auto h = fill_detail::take<double>(d, "cutoff");
                 if (media.size() != 3 || box.size() != 3 || scale.size() != 3 || top.size() != 3 ||
                     h.size() != 1)
                     throw std::invalid_argument("corrupt fill table: header");
                 t->k_p = media[0];
                 t->k_m = std::complex<double>(media[1], media[2]);
                 for (int q = 0; q < 3; ++q) {
                     t->box[q] = box[q];
                     t->scale[q] = scale[q];
                     if (top[q] < 1 || top[q] > (1 << 20)) throw std::invalid_argument("corrupt fill table: top grid");
                     t->top[q] = static_cast<int>(top[q]);
                 }
                 if (!(std::isfinite(h[0]) && h[0] > 0.0)) throw std::invalid_argument("corrupt fill table: cutoff");
                 t->sing = vx_fill::Singular(t->k_p, t->k_m, h[0]);
                 t->node_mask = fill_detail::take<std::uint8_t>(d, "node_mask");
                 t->node_next = fill_detail::take<std::int32_t>(d, "node_next");
                 t->leaf_box = fill_detail::take<double>(d, "leaf_box", 2);
                 t->leaf_flags = fill_detail::take<std::uint8_t>(d, "leaf_flags");
                 t->leaf_mi = fill_detail::take<std::uint8_t>(d, "leaf_mi");
                 t->leaf_mj = fill_detail::take<std::uint8_t>(d, "leaf_mj");
                 t->leaf_kofs = fill_detail::take<std::int64_t>(d, "leaf_kofs");
                 t->leaf_cofs = fill_detail::take<std::int64_t>(d, "leaf_cofs");
                 t->kcount = fill_detail::take<std::uint8_t>(d, "kcount");
                 t->coef = fill_detail::take<std::complex<double>>(d, "coef", 2);
                 t->check();
                 return t;
             }),
             py::arg("arrays"))
        .def("eval",
             [](const vx_fill::Table& t, arr<double> rho, arr<double> z, arr<double> zp, int n_threads) {
                 fill_detail::same_length(rho, z, zp);
                 const py::ssize_t n = rho.shape(0);
                 py::array_t<std::complex<double>> out({n, static_cast<py::ssize_t>(NC)});
                 std::vector<std::int64_t> exact;
                 const double* r = rho.data();
                 const double* zz = z.data();
                 const double* pp = zp.data();
                 std::complex<double>* o = out.mutable_data();
                 {
                     py::gil_scoped_release release;
                     const int nt = vx_shared::team_for(n_threads, (n + 16383) / 16384);
                     t.eval(n, r, zz, pp, o, exact, nt);
                 }
                 py::array_t<std::int64_t> ex(static_cast<py::ssize_t>(exact.size()));
                 std::copy(exact.begin(), exact.end(), ex.mutable_data());
                 return py::make_tuple(out, ex);
             },
             py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("n_threads") = 0,
             "Table values (n, 6) and the ascending indices of the triples it does not answer "
             "(outside the box, or in an uncertified leaf; their rows are NaN).")
        .def("leaf_of",
             [](const vx_fill::Table& t, arr<double> rho, arr<double> z, arr<double> zp) {
                 fill_detail::same_length(rho, z, zp);
                 const py::ssize_t n = rho.shape(0);
                 py::array_t<std::int64_t> out(n);
                 for (py::ssize_t i = 0; i < n; ++i) {
                     double u[3];
                     out.mutable_data()[i] = t.leaf_of(rho.data()[i], z.data()[i], zp.data()[i], u);
                 }
                 return out;
             },
             py::arg("rho"), py::arg("z"), py::arg("zp"),
             "Certified leaf of each triple, -1 where the exact path answers.")
        .def_property_readonly("nbytes", &vx_fill::Table::nbytes)
        .def_readwrite("min_chunk", &vx_fill::Table::min_chunk,
                       "Triples per chunk of a lookup, at least (tuning only; results do not depend on it).");
}

}  // namespace vx_core
