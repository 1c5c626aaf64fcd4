// What both compiled modules' bindings share: the array types they accept
// and the checks of array shapes, in front of the core's own input rules
// (tovrane/core/limits.hpp).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <limits>
#include <stdexcept>

#include "tovrane/core/limits.hpp"

namespace py = pybind11;

// Aligned as well as contiguous: numpy copies a misaligned buffer (e.g. one
// deserialised at an odd offset) instead of handing out misaligned doubles.
constexpr int kInFlags = py::array::c_style | py::array::forcecast |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using darr = py::array_t<double, kInFlags>;
using larr = py::array_t<long, kInFlags>;
using carr = py::array_t<std::complex<double>>;

// Input checks shared by every entry (both modules): each throws
// std::invalid_argument with a fixed message on the first failure.
namespace vx_check {

// Gauss rule shape: two 1-D arrays of one positive length that fits an int.
inline int gauss_size(const darr& gx, const darr& gw) {
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1 ||
        gx.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument(VX_MSG_GAUSS);
    return static_cast<int>(gx.shape(0));
}

// Concatenated columns: shapes and offsets.
inline void columns_shape(const darr& rho, const larr& offsets, const darr& z, const darr& zp) {
    if (rho.ndim() != 1 || offsets.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, offsets, z and zp must be 1-D");
    column_offsets(rho.shape(0), offsets.shape(0), z.shape(0), zp.shape(0), offsets.data());
}

inline void members(const darr& rho, const larr& offsets, const darr& z, const darr& zp) {
    members(rho.shape(0), rho.data(), offsets.data(), z.data(), zp.data());
}

// Everything a point batch checks before any work, in order; returns the
// Gauss size.
inline int batch_inputs(const std::complex<double>& k_m, const darr& rho, const darr& z,
                        const darr& zp, const darr& gx, const darr& gw) {
    const py::ssize_t n = rho.unchecked<1>().shape(0);
    if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
        throw std::invalid_argument(VX_MSG_SAME_LENGTH);
    const int ng = gauss_size(gx, gw);
    medium(k_m);
    triples(n, rho.data(), z.data(), zp.data());
    return ng;
}

// The triples of a call to tol (same lengths, the medium, every triple) and
// tol in [VX_TOL_MIN, VX_TOL_MAX), in order; returns n.
inline py::ssize_t tol_triples(const std::complex<double>& k_m, const darr& rho, const darr& z,
                               const darr& zp, double tol) {
    const py::ssize_t n = rho.unchecked<1>().shape(0);
    if (z.unchecked<1>().shape(0) != n || zp.unchecked<1>().shape(0) != n)
        throw std::invalid_argument(VX_MSG_SAME_LENGTH);
    medium(k_m);
    triples(n, rho.data(), z.data(), zp.data());
    tol_range(tol);
    return n;
}

// Everything a column call checks before any work, in order; returns the
// Gauss size.
inline int column_inputs(double k_p, const std::complex<double>& k_m, double lam_mult, int p,
                         const darr& rho, const larr& offsets, const darr& z, const darr& zp,
                         const darr& gx, const darr& gw) {
    columns_shape(rho, offsets, z, zp);
    const int ng = gauss_size(gx, gw);
    column_settings(k_p, k_m, lam_mult, p);
    medium(k_m);
    members(rho, offsets, z, zp);
    return ng;
}

}  // namespace vx_check
