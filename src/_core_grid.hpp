// six_grid: the column path for members that form a grid (every field height
// with every source height), one column per rho, summed as matrix products
// (see _grid_inline.hpp).
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "_core_run.hpp"
#include "_grid_inline.hpp"
#include "_core_vpath.hpp"

namespace vx_core {

namespace grid_detail {

inline constexpr std::size_t ROW_BLOCK_MAX = 64;   // rows of one work item
inline constexpr std::size_t COL_BLOCK_MAX = 128;  // columns of one work item (16 tiles)
// Largest set of column factors kept per rho for its row blocks to share.
inline constexpr std::size_t SHARED_COLUMNS_MAX = std::size_t(32) << 20;

inline std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// One column's rule and grid, built by one work item and read by the blocks.
struct Slot {
    vx899::Scratch s;
    std::unique_ptr<vx_grid::Grid<vx680::SixKernel::NC>> grid;
};

// A thread's workspace, on cache lines of its own.
struct alignas(64) ThreadWork {
    vx_grid::Work w;
};

// REFUSED: the rule builder declined the column (a V rule); its members are NaN.
enum : int { RULE_PENDING = 0, RULE_READY = 1, RULE_FAILED = 2, RULE_REFUSED = 3 };

struct Item {
    bool rule;          // build the rule of `rho`, else sum block `blk` of it
    std::size_t rho, blk;
};

// All columns of a call: for every rho the rule of the whole grid (closest
// pair s_min), then the grid sums in blocks of rows x columns.
//
// One list of work items, handed out in order: the first `window` rules,
// then per rho its blocks, with the later rules among them (see `lag`); the
// rule of rho takes over the slot of rho - window once all the blocks of
// that one are done.  A block waits for its rule, a rule for its slot; both
// wait only on items handed out before them, so the earliest unfinished item
// can always run.  Rule building thus overlaps the sums without barriers,
// and at most `window` rules are held.
// Values never depend on the blocking or the thread (see _grid_inline.hpp);
// the blocking only balances the team.  When a rho is split into row
// blocks, its rule item also computes the column factors once for them.
// Throws RuleTooLarge / bad_alloc after the parallel loop; a cancelled call
// returns early with blocks left unwritten.
//
// rule(r, s) builds the rule of rho[r] into s (nodes and weights only) and
// returns false when it declines the column.
template <class Rule>
inline void grid_run(const Rule& rule, double k_p, const std::complex<double>& k_m,
                     std::size_t nrho, const double* z, std::size_t a, const double* zp,
                     std::size_t b, int n_threads, vx_grid::cd* out,
                     const vx_shared::Control& ctl) {
    constexpr int NC = vx680::SixKernel::NC;
    constexpr std::size_t NR = vx_grid::NR;
    const std::size_t n_rows = std::min(a, b), n_cols = std::max(a, b);  // as vx_grid::Grid
    const int nt = vx_shared::team_for(n_threads, std::numeric_limits<std::int64_t>::max());
    const std::size_t team = static_cast<std::size_t>(nt);
    const std::size_t col_blocks = ceil_div(n_cols, COL_BLOCK_MAX);
    const std::size_t col_size = ceil_div(ceil_div(n_cols, col_blocks), NR) * NR;
    // With several threads at least eight blocks per thread over the call,
    // for the dynamic schedule (four left a 5-rho call's tail on one thread:
    // 2-thread scaling 1.25-1.64 against 1.62-1.84 with eight, 32x32).
    const std::size_t want = team > 1 ? ceil_div(8 * team, nrho * col_blocks) : 1;
    std::size_t row_pieces = std::max(ceil_div(n_rows, ROW_BLOCK_MAX), want);
    row_pieces = std::min(row_pieces, ceil_div(n_rows, 4));  // at least four rows a block
    const std::size_t row_size = ceil_div(n_rows, row_pieces);
    const std::size_t row_blocks = ceil_div(n_rows, row_size);
    const std::size_t blocks = row_blocks * ceil_div(n_cols, col_size);
    const std::size_t col_blocks_used = ceil_div(n_cols, col_size);
    const std::size_t window = std::min(nrho, 2 * team + 1);

    // The rule of rho x >= window follows the blocks of x - window + lag: its
    // slot's blocks (of x - window) were handed out lag columns earlier and
    // are done or nearly so, and `window - lag` columns of blocks separate it
    // from its own blocks, time enough to build it.
    const std::size_t lag = std::min(window - 1, team);
    std::vector<Item> items;
    items.reserve(nrho * (blocks + 1));
    for (std::size_t r = 0; r < window; ++r) items.push_back({true, r, 0});
    for (std::size_t r = 0; r < nrho; ++r) {
        for (std::size_t q = 0; q < blocks; ++q) items.push_back({false, r, q});
        const std::size_t next = r + window - lag;
        if (next >= window && next < nrho) items.push_back({true, next, 0});
    }
    std::vector<Slot> slots(window);
    std::vector<ThreadWork> works(team);
    std::unique_ptr<std::atomic<int>[]> rule_state(new std::atomic<int>[nrho]);
    std::unique_ptr<std::atomic<std::size_t>[]> blocks_left(new std::atomic<std::size_t>[nrho]);
    for (std::size_t r = 0; r < nrho; ++r) {
        rule_state[r].store(RULE_PENDING);
        blocks_left[r].store(blocks);
    }
    const vx_contour::cd kpc(k_p, 0.0);
    // Failures inside the parallel loop cannot leave it: recorded here,
    // raised once the loop is over.
    std::atomic<bool> rule_too_large{false}, out_of_memory{false};
    auto stop = [&] { return ctl.cancelled() || rule_too_large.load() || out_of_memory.load(); };

    auto work_of_thread = [&]() -> vx_grid::Work& {
        return works[static_cast<std::size_t>(nt > 1 ? omp_get_thread_num() : 0)].w;
    };
    vx_shared::parallel_for(nt, static_cast<std::int64_t>(items.size()), 1, [&](std::int64_t i) {
        const Item it = items[static_cast<std::size_t>(i)];
        Slot& sl = slots[it.rho % window];
        if (it.rule) {
            // The slot's previous column must be summed completely first.
            if (it.rho >= window)
                while (blocks_left[it.rho - window].load(std::memory_order_acquire) != 0)
                    std::this_thread::yield();
            int state = RULE_FAILED;
            if (!stop()) {
                try {
                    sl.grid.reset();
                    if (!rule(it.rho, sl.s)) {
                        const double nan = std::numeric_limits<double>::quiet_NaN();
                        std::fill(out + it.rho * a * b * NC, out + (it.rho + 1) * a * b * NC,
                                  vx_grid::cd(nan, nan));
                        rule_state[it.rho].store(RULE_REFUSED, std::memory_order_release);
                        return;
                    }
                    vx899::column_factors(kpc, k_m, sl.s);
                    const vx_grid::Nodes nd{sl.s.lam.size(), sl.s.gpr.data(), sl.s.gpi.data(),
                                            sl.s.gmr.data(), sl.s.gmi.data(), sl.s.fr.data(),
                                            sl.s.fi.data()};
                    sl.grid = std::make_unique<vx_grid::Grid<NC>>(nd, z, a, zp, b);
                    if (row_blocks > 1)
                        sl.grid->share_columns(SHARED_COLUMNS_MAX, work_of_thread());
                    state = RULE_READY;
                } catch (const std::bad_alloc&) {  // the rule, as in the column path
                    rule_too_large.store(true);
                }
            }
            rule_state[it.rho].store(state, std::memory_order_release);
            return;
        }
        int state;
        while ((state = rule_state[it.rho].load(std::memory_order_acquire)) == RULE_PENDING)
            std::this_thread::yield();
        const std::size_t r0 = (it.blk / col_blocks_used) * row_size;
        const std::size_t c0 = (it.blk % col_blocks_used) * col_size;
        const std::size_t r1 = std::min(n_rows, r0 + row_size);
        const std::size_t c1 = std::min(n_cols, c0 + col_size);
        if (state == RULE_REFUSED) {
            ctl.add_done(static_cast<std::int64_t>((r1 - r0) * (c1 - c0)));
        } else if (state == RULE_READY && !stop()) {
            vx_grid::Work& w = work_of_thread();
            try {
                if (sl.grid->block(r0, r1, c0, c1, out + it.rho * a * b * NC, ctl.cancel, w))
                    ctl.add_done(static_cast<std::int64_t>((r1 - r0) * (c1 - c0)));
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true);
            }
        }
        blocks_left[it.rho].fetch_sub(1, std::memory_order_acq_rel);
    });
    if (rule_too_large.load()) throw vx899::RuleTooLarge();
    if (out_of_memory.load()) throw std::bad_alloc();
}

}  // namespace grid_detail

inline carr six_grid(double k_p, std::complex<double> k_m, darr rho, darr z, darr zp,
                     double lam_mult, int p, double detour, int n_threads, darr gx, darr gw,
                     py::object progress, double rule_s_min, std::optional<darr> v_box,
                     double v_tol) {
    if (rho.ndim() != 1 || z.ndim() != 1 || zp.ndim() != 1)
        throw std::invalid_argument("rho, z and zp must be 1-D");
    const int ng = vx_check::gauss_size(gx, gw);
    vx_check::column_settings(k_p, k_m, lam_mult, p);
    const std::size_t nrho = static_cast<std::size_t>(rho.shape(0));
    const std::size_t a = static_cast<std::size_t>(z.shape(0));
    const std::size_t b = static_cast<std::size_t>(zp.shape(0));
    const double* rp = rho.data();
    const double* zv = z.data();
    const double* pv = zp.data();
    for (std::size_t i = 0; i < a; ++i)
        if (!(zv[i] >= 0.0)) throw std::invalid_argument(vx_check::VX_MSG_HEIGHTS);
    for (std::size_t i = 0; i < b; ++i)
        if (!(pv[i] <= 0.0)) throw std::invalid_argument(vx_check::VX_MSG_HEIGHTS);
    // z - zp rounds monotonically in both, so the closest pair of the grid
    // has the smallest R of every member: it is the one to check, and its
    // separation is the s_min of the column's rule.
    double s_min = 0.0;
    if (a > 0 && b > 0) {
        s_min = *std::min_element(zv, zv + a) - *std::max_element(pv, pv + b);
        // A column that holds the grid and closer members takes its rule
        // from its own closest pair.
        if (!std::isnan(rule_s_min)) {
            if (!(rule_s_min <= s_min) || !(rule_s_min >= 0.0))
                throw std::invalid_argument("rule_s_min must be in [0, min(z) - max(zp)]");
            s_min = rule_s_min;
        }
        for (std::size_t r = 0; r < nrho; ++r)
            if (vx_check::triple_fault(rp[r], s_min, 0.0) != vx_check::FAULT_NONE)
                throw std::invalid_argument(vx_check::VX_MSG_R);
    }

    constexpr int NC = vx680::SixKernel::NC;
    carr vals({static_cast<py::ssize_t>(nrho), static_cast<py::ssize_t>(a),
               static_cast<py::ssize_t>(b), static_cast<py::ssize_t>(NC)});
    const std::int64_t total = static_cast<std::int64_t>(nrho * a * b);
    if (total == 0) return vals;
    vx_grid::cd* out = reinterpret_cast<vx_grid::cd*>(vals.mutable_data());
    if (v_box) {
        // V rules (src/_vcolumn_inline.hpp) for the heights of the box.
        const double phi = v_angle_checked(k_p, k_m, vx_vpath::VX_V_PHI_DEG, v_tol, "v_tol");
        if (v_box->ndim() != 1 || v_box->shape(0) != 4)
            throw std::invalid_argument("v_box must be (z_lo, z_hi, zp_lo, zp_hi)");
        const double* bx = v_box->data();
        const vx_vcol::Box box{bx[0], bx[1], bx[2], bx[3]};
        if (a > 0 && b > 0 &&
            !(box.z_lo <= *std::min_element(zv, zv + a) && box.z_hi >= *std::max_element(zv, zv + a) &&
              box.zp_lo <= *std::min_element(pv, pv + b) && box.zp_hi >= *std::max_element(pv, pv + b)))
            throw std::invalid_argument("v_box must hold every height of the grid");
        run_interruptible(
            [&](const vx_shared::Control& ctl) {
                grid_detail::grid_run(
                    [&](std::size_t r, vx899::Scratch& s) {
                        return vx_vcol::v_column_rule(k_p, k_m, rp[r], box, phi, v_tol, p, gx.data(),
                                                      gw.data(), ng, s);
                    },
                    k_p, k_m, nrho, zv, a, pv, b, n_threads, out, ctl);
            },
            total, progress);
        return vals;
    }
    const vx899::ColumnSettings cs{lam_mult, p, detour, gx.data(), gw.data(), ng};
    run_interruptible(
        [&](const vx_shared::Control& ctl) {
            grid_detail::grid_run(
                [&](std::size_t r, vx899::Scratch& s) {
                    vx899::column_rule(rp[r], k_p, k_m, s_min, cs.lam_mult, cs.p, cs.detour, cs.gx,
                                       cs.gw, cs.ng, s);
                    return true;
                },
                k_p, k_m, nrho, zv, a, pv, b, n_threads, out, ctl);
        },
        total, progress);
    return vals;
}

inline void register_grid(py::module_& m) {
    m.def("six_grid", &six_grid, py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("n_threads"), py::arg("gx"), py::arg("gw"), py::arg("progress") = py::none(),
          py::arg("rule_s_min") = std::numeric_limits<double>::quiet_NaN(),
          py::arg("v_box") = py::none(), py::arg("v_tol") = std::numeric_limits<double>::quiet_NaN(),
          "Column path for grids -> (len(rho), len(z), len(zp), 6) complex: for every rho, all "
          "pairs of field heights z and source heights zp as one column (the rule "
          "near_interface_six_columns builds for them, s_min = min(z) - max(zp)), summed as "
          "matrix products. Bitwise identical for every thread count; n_threads <= 0 takes "
          "OpenMP's count. Interruptible; progress(done, total) counts members. rule_s_min: "
          "the rule of a column whose closest pair is closer than the grid's (0 .. s_min). "
          "v_box = (z_lo, z_hi, zp_lo, zp_hi): V rules for that box at level p instead "
          "(six_columns_v's; lam_mult, detour and rule_s_min are then not used), checked "
          "against v_tol; a rho whose V rule is declined gets NaN members.");
}

}  // namespace vx_core
