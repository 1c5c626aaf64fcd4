// six_grid: the column path for members that form a grid (every field height
// with every source height), one column per rho, summed as matrix products
// (see _grid_inline.hpp).
#pragma once

#include <chrono>
#include <memory>

#include "_grid_inline.hpp"

namespace vx_core {

namespace grid_detail {

inline constexpr std::size_t ROW_BLOCK_MAX = 64;   // rows of one work item
inline constexpr std::size_t COL_BLOCK_MAX = 128;  // columns of one work item (16 tiles)
inline constexpr int POLL_MS = 50;                 // Ctrl-C polling interval

// One column's rule and grid, built by one work item and read by the blocks.
struct Slot {
    vx899::Scratch s;
    std::unique_ptr<vx_grid::Grid<6>> grid;
    bool ok = false;
};

inline std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace grid_detail

static carr six_grid(double k_p, std::complex<double> k_m, darr rho, darr z, darr zp,
                     double lam_mult, int p, double detour, int n_threads, darr gx, darr gw) {
    using namespace grid_detail;
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    if (gx.ndim() != 1 || gw.ndim() != 1 || gx.shape(0) != gw.shape(0) || gx.shape(0) < 1 ||
        gx.shape(0) > std::numeric_limits<int>::max())
        throw std::invalid_argument("bad Gauss rule");
    if (p < 0 || p > 20) throw std::invalid_argument("column p out of range");
    {
        const double kk = std::max(std::abs(k_m), k_p);
        const double lam_top = kk * lam_mult;
        if (!(std::isfinite(lam_top) && lam_top > 0.0))
            throw std::invalid_argument(
                "lam_mult must be finite and > 0 (lam_mult * max(k_p, |k_m|) is the real-axis end)");
    }
    const std::size_t nrho = static_cast<std::size_t>(rho.shape(0));
    const std::size_t a = static_cast<std::size_t>(z.shape(0));
    const std::size_t b = static_cast<std::size_t>(zp.shape(0));
    const double* rp = rho.data();
    const double* zv = z.data();
    const double* pv = zp.data();
    for (std::size_t i = 0; i < a; ++i)
        if (!(zv[i] >= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
    for (std::size_t i = 0; i < b; ++i)
        if (!(pv[i] <= 0.0)) throw std::invalid_argument("need z >= 0 >= zp");
    // The closest pair of the grid: z - zp rounds monotonically, so no other
    // member has a smaller R (and it is the column's s_min).
    double s_min = 0.0;
    if (a > 0 && b > 0) {
        const double zmin = *std::min_element(zv, zv + a);
        const double pmax = *std::max_element(pv, pv + b);
        s_min = zmin - pmax;
        for (std::size_t r = 0; r < nrho; ++r)
            if (rp[r] < 0.0 || s_min + rp[r] <= 0.0) throw std::invalid_argument("need R > 0");
    }
    const int ng = static_cast<int>(gx.shape(0));
    const double* gxp = gx.data();
    const double* gwp = gw.data();

    carr vals({static_cast<py::ssize_t>(nrho), static_cast<py::ssize_t>(a),
               static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(6)});
    const std::size_t per_rho = a * b;
    if (nrho == 0 || per_rho == 0) return vals;
    vx_grid::cd* out = reinterpret_cast<vx_grid::cd*>(vals.mutable_data());

    const int mt = omp_get_max_threads();
    int nt = (n_threads > 0) ? std::min(n_threads, mt) : mt;
    nt = vx_shared::usable_team(std::max(nt, 1));

    // Work items: per rho one rule, then blocks of rows x columns.  The
    // values never depend on the blocking (see _grid_inline.hpp); it only
    // balances the threads.  A block recomputes its columns' factors, so
    // rows are split only as far as the threads need it.
    const std::size_t n_rows = std::min(a, b), n_cols = std::max(a, b);
    const std::size_t col_blocks = ceil_div(n_cols, COL_BLOCK_MAX);
    const std::size_t col_size = ceil_div(n_cols, col_blocks);
    const std::size_t batch = std::min<std::size_t>(nrho, 4 * static_cast<std::size_t>(nt));
    const std::size_t want = ceil_div(2 * static_cast<std::size_t>(nt), batch * col_blocks);
    std::size_t row_pieces = std::max(ceil_div(n_rows, ROW_BLOCK_MAX), want);
    row_pieces = std::min(row_pieces, ceil_div(n_rows, 4));  // at least four rows a block
    const std::size_t row_size = ceil_div(n_rows, row_pieces);
    const std::size_t row_blocks = ceil_div(n_rows, row_size);
    const std::size_t blocks_per_rho = row_blocks * col_blocks;
    const std::size_t n_stages = ceil_div(nrho, batch) + 1;

    std::vector<Slot> slots(2 * batch);
    const vx_contour::cd kpc(k_p, 0.0);
    const vx_contour::cd km = k_m;
    std::atomic<bool> cancel{false}, rule_too_large{false}, out_of_memory{false},
        interrupted{false};
    using clock = std::chrono::steady_clock;
    {
        py::gil_scoped_release release;
#pragma omp parallel num_threads(nt)
        {
            vx_grid::Work work;
            auto last_poll = clock::now();
            // Ctrl-C: the calling thread looks for pending signals between
            // items; the others see the cancel flag at their next chunk.
            auto poll = [&] {
                if (omp_get_thread_num() != 0) return;
                const auto now = clock::now();
                if (now - last_poll < std::chrono::milliseconds(POLL_MS)) return;
                last_poll = now;
                py::gil_scoped_acquire gil;
                if (PyErr_CheckSignals() != 0) {
                    interrupted.store(true);
                    cancel.store(true);
                }
            };
            for (std::size_t st = 0; st < n_stages; ++st) {
                // Stage st builds the rules of batch st and sums batch st - 1.
                const std::size_t r_lo = std::min(nrho, st * batch);
                const std::size_t r_hi = std::min(nrho, (st + 1) * batch);
                const std::size_t b_lo = st == 0 ? 0 : std::min(nrho, (st - 1) * batch);
                const std::size_t b_hi = st == 0 ? 0 : r_lo;
                const std::size_t n_rules = r_hi - r_lo;
                const std::size_t n_items = n_rules + (b_hi - b_lo) * blocks_per_rho;
#pragma omp for schedule(dynamic, 1)
                for (std::size_t it = 0; it < n_items; ++it) {
                    if (cancel.load(std::memory_order_relaxed)) continue;
                    try {
                        if (it < n_rules) {
                            const std::size_t r = r_lo + it;
                            Slot& sl = slots[r % slots.size()];
                            sl.ok = false;
                            sl.grid.reset();
                            try {
                                vx899::column_rule(rp[r], k_p, km, s_min, lam_mult, p, detour, gxp,
                                                   gwp, ng, sl.s);
                                vx899::column_factors(kpc, km, sl.s);
                            } catch (const std::bad_alloc&) {
                                rule_too_large.store(true);
                                cancel.store(true);
                                continue;
                            }
                            const vx_grid::Nodes nd{sl.s.lam.size(), sl.s.gpr.data(), sl.s.gpi.data(),
                                                    sl.s.gmr.data(), sl.s.gmi.data(), sl.s.fr.data(),
                                                    sl.s.fi.data()};
                            sl.grid = std::make_unique<vx_grid::Grid<6>>(nd, zv, a, pv, b);
                            sl.ok = true;
                        } else {
                            const std::size_t q = it - n_rules;
                            const std::size_t r = b_lo + q / blocks_per_rho;
                            const std::size_t blk = q % blocks_per_rho;
                            const Slot& sl = slots[r % slots.size()];
                            if (sl.ok) {
                                const std::size_t rb = blk / col_blocks, cb = blk % col_blocks;
                                const std::size_t r0 = rb * row_size, c0 = cb * col_size;
                                sl.grid->block(r0, std::min(n_rows, r0 + row_size), c0,
                                               std::min(n_cols, c0 + col_size),
                                               out + r * per_rho * 6, &cancel, work);
                            }
                        }
                    } catch (const std::bad_alloc&) {
                        out_of_memory.store(true);
                        cancel.store(true);
                    }
                    poll();
                }
            }
        }
    }
    if (interrupted.load()) throw py::error_already_set();
    if (rule_too_large.load()) throw vx899::RuleTooLarge();
    if (out_of_memory.load()) throw std::bad_alloc();
    return vals;
}

inline void register_grid(py::module_& m) {
    m.def("six_grid", &six_grid, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"),
          "The column path for grids: for every rho, all pairs of field heights z and source "
          "heights zp as one column (the rule near_interface_six_columns builds for it, "
          "s_min = min(z) - max(zp)), summed as matrix products -> (len(rho), len(z), len(zp), 6) "
          "complex. Bitwise identical for every thread count; n_threads <= 0 takes OpenMP's "
          "count. Ctrl-C interrupts the call.");
}

}  // namespace vx_core
