// Two straight wires either side of the ground: wire A runs at height 0.5 m
// above it, wire B (buried, 0.3 m deep) runs parallel to A, 2 m to the side.
// The interaction set of a method-of-moments fill is every (A point, B
// point) pair; here both wires carry 12 points over 3 m.  The example fills
// the set through a fill table that the Python package built (its media are
// the table's) and through the exact path at the table's tol, and prints,
// per integral, the worst difference in the package's metric
// |dI_c| / max(|I_c|, 1e-6 k_p^DIM[c]), which the table's certificate bounds
// by its tol.
//
//   two_wires TABLE.npz [--dump FILE]   (FILE: the triples and both fills, as hex floats)
//
// make_table.py (next to this file) writes a table for the wires' box.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tovrane/tovrane.hpp"

int main(int argc, char** argv) {
    if (!(argc == 2 || (argc == 4 && std::strcmp(argv[2], "--dump") == 0))) {
        std::fprintf(stderr, "usage: two_wires TABLE.npz [--dump FILE]\n");
        return 2;
    }
    const char* dump = argc == 4 ? argv[3] : nullptr;

    const int m = 12;
    const double length = 3.0, height = 0.5, depth = -0.3, offset = 2.0;
    std::vector<double> rho, z, zp;
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) {
            const double dx = (i - j) * length / (m - 1);
            rho.push_back(std::hypot(dx, offset));
            z.push_back(height);
            zp.push_back(depth);
        }
    const std::int64_t n = static_cast<std::int64_t>(rho.size());

    std::vector<tovrane::Complex> table_fill(tovrane::NC * n), exact(tovrane::NC * n);
    double tol = 0.0, k_p = 0.0;
    try {
        const tovrane::FillTable table = tovrane::FillTable::load(argv[1]);
        tol = table.tol();
        k_p = table.k_p();
        const std::int64_t n_exact =
            table.eval(n, rho.data(), z.data(), zp.data(), table_fill.data());
        std::printf("%lld interactions; the table (tol %g) answered %lld, its exact path %lld\n",
                    static_cast<long long>(n), tol, static_cast<long long>(n - n_exact),
                    static_cast<long long>(n_exact));
        const tovrane::Media media(table.k_p(), table.k_m());
        tovrane::six_batch(media, n, rho.data(), z.data(), zp.data(), tol, exact.data());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "two_wires: %s\n", e.what());
        return 1;
    }

    // The metric's floor: I_c scales as k_p^DIM[c].
    const int dim[tovrane::NC] = {1, -1, 0, 1, 1, 1};
    double worst_all = 0.0;
    for (int c = 0; c < tovrane::NC; ++c) {
        const double floor = 1e-6 * std::pow(k_p, dim[c]);
        double worst = 0.0;
        for (std::int64_t i = 0; i < n; ++i) {
            const tovrane::Complex a = table_fill[tovrane::NC * i + c], b = exact[tovrane::NC * i + c];
            worst = std::max(worst, std::abs(a - b) / std::max(std::abs(b), floor));
        }
        worst_all = std::max(worst_all, worst);
        std::printf("I_%d: worst difference table - exact %.3e\n", c, worst);
    }
    std::printf("worst %a (tol %g)\n", worst_all, tol);

    if (dump != nullptr) {
        std::FILE* f = std::fopen(dump, "w");
        if (f == nullptr) {
            std::perror(dump);
            return 1;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            std::fprintf(f, "%a %a %a", rho[i], z[i], zp[i]);
            for (const auto* v : {&table_fill, &exact})
                for (int c = 0; c < tovrane::NC; ++c)
                    std::fprintf(f, " %a %a", (*v)[tovrane::NC * i + c].real(),
                                 (*v)[tovrane::NC * i + c].imag());
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }
    return 0;
}
