// Grid columns on a team: for every rho the rule of the whole grid, then the
// grid sums in blocks of rows x columns (see grid.hpp), scheduled so that
// rule building overlaps the sums.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "column.hpp"
#include "grid.hpp"
#include "kernel.hpp"
#include "limits.hpp"
#include "scheduler.hpp"
#include "v_column.hpp"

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
// Values never depend on the blocking or the thread (see grid.hpp);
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

// The heights of a grid and the s_min of its rule, checked: every z >= 0,
// every zp <= 0, rule_s_min (NaN: none) within [0, min(z) - max(zp)], and
// R > 0 for the closest pair at every rho.  Returns the s_min the rule takes.
inline double grid_s_min(const double* rp, std::size_t nrho, const double* zv, std::size_t a,
                         const double* pv, std::size_t b, double rule_s_min) {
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
    return s_min;
}

// A V rule's box must hold every height of the grid.
inline void grid_box_check(const vx_vcol::Box& box, const double* zv, std::size_t a,
                           const double* pv, std::size_t b) {
    if (a > 0 && b > 0 &&
        !(box.z_lo <= *std::min_element(zv, zv + a) && box.z_hi >= *std::max_element(zv, zv + a) &&
          box.zp_lo <= *std::min_element(pv, pv + b) && box.zp_hi >= *std::max_element(pv, pv + b)))
        throw std::invalid_argument("v_box must hold every height of the grid");
}

// Grid columns on the real-axis contour: every rho's rule for s_min (see
// grid_s_min) and its sums into out (nrho, a, b, NC).
inline void six_grid_run(double k_p, const std::complex<double>& k_m, const double* rp,
                         std::size_t nrho, const double* zv, std::size_t a, const double* pv,
                         std::size_t b, double s_min, const vx899::ColumnSettings& cs,
                         int n_threads, vx_grid::cd* out, const vx_shared::Control& ctl) {
    grid_detail::grid_run(
        [&](std::size_t r, vx899::Scratch& s) {
            vx899::column_rule(rp[r], k_p, k_m, s_min, cs.lam_mult, cs.p, cs.detour, cs.gx, cs.gw,
                               cs.ng, s);
            return true;
        },
        k_p, k_m, nrho, zv, a, pv, b, n_threads, out, ctl);
}

// Grid columns on V rules for the heights of `box` at level p, half-opening
// phi (v_angle_checked); a rho whose V rule is declined gets NaN members.
inline void six_grid_v_run(double k_p, const std::complex<double>& k_m, const double* rp,
                           std::size_t nrho, const double* zv, std::size_t a, const double* pv,
                           std::size_t b, const vx_vcol::Box& box, double phi, double v_tol, int p,
                           const double* gx, const double* gw, int ng, int n_threads,
                           vx_grid::cd* out, const vx_shared::Control& ctl) {
    grid_detail::grid_run(
        [&](std::size_t r, vx899::Scratch& s) {
            return vx_vcol::v_column_rule(k_p, k_m, rp[r], box, phi, v_tol, p, gx, gw, ng, s);
        },
        k_p, k_m, nrho, zv, a, pv, b, n_threads, out, ctl);
}

// Whole columns at one rule, as the column router evaluates them: v_tol NaN
// takes the real-axis rule cs (six_columns_run), otherwise the V rule at
// level cs.p for the box of each column's own heights (six_columns_v_run;
// lam_mult and detour unused, a declined column gets NaN rows).
// TODO(grid): the grids inside columns summed by the grid kernel; member-wise for now.
inline void grid_columns_run(double k_p, const std::complex<double>& k_m, std::int64_t nc,
                             const double* rho, const std::int64_t* off, const double* z,
                             const double* zp, const vx899::ColumnSettings& cs, double v_tol,
                             int n_threads, std::complex<double>* out,
                             const vx_shared::Control& ctl) {
    if (std::isnan(v_tol)) {
        six_columns_run(k_p, k_m, nc, rho, off, z, zp, cs, n_threads, out, nullptr, ctl);
        return;
    }
    std::vector<vx_vcol::Box> box(static_cast<std::size_t>(nc));
    member_boxes(nc, off, z, zp, box.data());
    std::vector<std::int64_t> nodes(static_cast<std::size_t>(nc), 0);
    six_columns_v_run(k_p, k_m, nc, rho, off, z, zp, box.data(), vx_vpath::v_angle(k_p, k_m), v_tol,
                      cs.p, cs.gx, cs.gw, cs.ng, n_threads, out, nullptr, nodes.data(), ctl);
}

}  // namespace vx_core
