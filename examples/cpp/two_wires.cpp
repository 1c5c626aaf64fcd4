// Two straight wires either side of the ground: wire A runs at height 0.5 m
// above it, wire B (buried, 0.3 m deep) runs parallel to A, 2 m to the side.
// The interaction set of a method-of-moments fill is every (A point, B
// point) pair; here both wires carry 12 points over 3 m.  The example fills
// the set through the adaptive point path at the recommended settings and at
// tighter ones and prints, per integral, the worst difference relative to
// that integral's largest magnitude.
//
//   two_wires [--dump FILE]   (FILE: the triples and both fills, as hex floats)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tovrane/tovrane.hpp"

int main(int argc, char** argv) {
    const char* dump = (argc == 3 && std::strcmp(argv[1], "--dump") == 0) ? argv[2] : nullptr;

    // 10 MHz over wet soil (eps_r = 20, sigma = 0.01 S/m), e^{+i omega t}.
    const double k0 = 2 * M_PI * 10e6 / 299792458.0;
    const tovrane::Complex eps = {20.0, -0.01 / (2 * M_PI * 10e6 * 8.8541878128e-12)};
    const tovrane::Media media(k0, k0 * std::sqrt(eps));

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

    tovrane::PointSettings recommended;
    tovrane::PointSettings tight;
    tight.rtol = 1e-13;
    tight.gauss = 24;
    std::vector<tovrane::Complex> a(tovrane::NC * n), b(tovrane::NC * n);
    try {
        tovrane::six_batch(media, n, rho.data(), z.data(), zp.data(), a.data(), recommended);
        tovrane::six_batch(media, n, rho.data(), z.data(), zp.data(), b.data(), tight);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "two_wires: %s\n", e.what());
        return 1;
    }

    std::printf("%lld interactions, rtol %g (gauss %d) against rtol %g (gauss %d)\n",
                static_cast<long long>(n), recommended.rtol, recommended.gauss, tight.rtol,
                tight.gauss);
    double worst_all = 0.0;
    for (int c = 0; c < tovrane::NC; ++c) {
        double scale = 0.0, worst = 0.0;
        for (std::int64_t i = 0; i < n; ++i) scale = std::max(scale, std::abs(b[tovrane::NC * i + c]));
        for (std::int64_t i = 0; i < n; ++i)
            worst = std::max(worst, std::abs(a[tovrane::NC * i + c] - b[tovrane::NC * i + c]) / scale);
        worst_all = std::max(worst_all, worst);
        std::printf("I_%d: worst difference %.3e (relative to max |I_%d| = %.3e)\n", c, worst, c, scale);
    }
    std::printf("worst %a\n", worst_all);

    if (dump != nullptr) {
        std::FILE* f = std::fopen(dump, "w");
        if (f == nullptr) {
            std::perror(dump);
            return 1;
        }
        std::fprintf(f, "%a %a %a\n", media.k_p, media.k_m.real(), media.k_m.imag());
        for (std::int64_t i = 0; i < n; ++i) {
            std::fprintf(f, "%a %a %a", rho[i], z[i], zp[i]);
            for (const auto* v : {&a, &b})
                for (int c = 0; c < tovrane::NC; ++c)
                    std::fprintf(f, " %a %a", (*v)[tovrane::NC * i + c].real(),
                                 (*v)[tovrane::NC * i + c].imag());
            std::fprintf(f, "\n");
        }
        std::fclose(f);
    }
    return 0;
}
