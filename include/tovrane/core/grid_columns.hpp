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
#include <string>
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

// Grids inside columns.  A column of the router goes to the grid kernel when
// its members include every pair of at least GRID_MIN_SIDE field heights and
// GRID_MIN_SIDE source heights, and at least GRID_MIN_MEMBERS such pairs.
// Measured per column against the member-wise sums (bench/grid.py --shapes,
// one core, rule included): 4x4 0.98x, 5x5 1.14x, 4x6 1.18x, 3x12 1.24x, 6x6
// 1.35x, 8x8 1.7x, 16x16 3.3x, 32x32 5.9x; two-wide grids gain later (2x16
// 1.0x, 2x32 1.4x) and stay member-wise.  Values then differ from the
// member-wise sums by rounding only (the same terms in another order).
// Looking for grids costs about 3 % of the benchmark column fill, which has
// none; a 32x32 grid with 100 scattered members at the same rho ran 2.5x.
inline constexpr std::int64_t GRID_MIN_SIDE = 3;
inline constexpr std::int64_t GRID_MIN_MEMBERS = 24;

namespace grid_detail {

// The sorted distinct values of v[0..m) and each value's index among them.
inline void distinct(const double* v, std::int64_t m, std::vector<double>& uniq,
                     std::vector<std::int64_t>& index) {
    uniq.assign(v, v + m);
    std::sort(uniq.begin(), uniq.end());
    uniq.erase(std::unique(uniq.begin(), uniq.end()), uniq.end());
    index.resize(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i)
        index[i] = std::lower_bound(uniq.begin(), uniq.end(), v[i]) - uniq.begin();
}

// The largest grid among a column's m members: the field heights that share
// one set of source heights, and that set (for a column of all pairs, all of
// them); repeated members are all in it.  sel: local indices of the members
// in it, iz / ip their field and source index in the grid.
struct GridIn {
    std::vector<double> hz, hp;
    std::vector<std::int64_t> sel, iz, ip;
};

inline bool grid_in(const double* z, const double* zp, std::int64_t m, GridIn& g) {
    std::vector<double> hz, hp;
    std::vector<std::int64_t> iz, ip;
    distinct(z, m, hz, iz);
    distinct(zp, m, hp, ip);
    const auto nz = static_cast<std::int64_t>(hz.size());
    const auto np_ = static_cast<std::int64_t>(hp.size());
    std::vector<std::int64_t> pairs(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) pairs[i] = iz[i] * np_ + ip[i];
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::vector<std::int64_t> zs, ps;
    if (static_cast<std::int64_t>(pairs.size()) == nz * np_) {
        zs.resize(nz);
        ps.resize(np_);
        for (std::int64_t i = 0; i < nz; ++i) zs[i] = i;
        for (std::int64_t i = 0; i < np_; ++i) ps[i] = i;
    } else {
        // Only field heights with enough source heights can be in a grid
        // (a column of scattered heights has none: no loop over them).
        // pairs are sorted, so each field height's source heights are one run.
        struct Run { std::int64_t zi, lo, hi; };
        std::vector<Run> runs;
        for (std::size_t a = 0; a < pairs.size();) {
            std::size_t b = a;
            while (b < pairs.size() && pairs[b] / np_ == pairs[a] / np_) ++b;
            if (static_cast<std::int64_t>(b - a) >= GRID_MIN_SIDE)
                runs.push_back({pairs[a] / np_, static_cast<std::int64_t>(a),
                                static_cast<std::int64_t>(b)});
            a = b;
        }
        if (static_cast<std::int64_t>(runs.size()) < GRID_MIN_SIDE) return false;
        // source-height sets in order of first appearance, with their field heights
        auto same = [&](const Run& x, const Run& y) {
            if (x.hi - x.lo != y.hi - y.lo) return false;
            for (std::int64_t k = 0; k < x.hi - x.lo; ++k)
                if (pairs[x.lo + k] % np_ != pairs[y.lo + k] % np_) return false;
            return true;
        };
        std::vector<std::size_t> set_of(runs.size());
        std::vector<std::size_t> first;     // run index of each set's first field height
        std::vector<std::int64_t> count;    // field heights per set
        for (std::size_t r = 0; r < runs.size(); ++r) {
            std::size_t k = 0;
            while (k < first.size() && !same(runs[first[k]], runs[r])) ++k;
            if (k == first.size()) {
                first.push_back(r);
                count.push_back(0);
            }
            set_of[r] = k;
            ++count[k];
        }
        // the largest grid; ties: the set seen first
        std::size_t best = 0;
        for (std::size_t k = 1; k < first.size(); ++k) {
            const Run& a = runs[first[k]];
            const Run& b = runs[first[best]];
            if ((a.hi - a.lo) * count[k] > (b.hi - b.lo) * count[best]) best = k;
        }
        const Run& br = runs[first[best]];
        for (std::int64_t k = br.lo; k < br.hi; ++k) ps.push_back(pairs[k] % np_);
        for (std::size_t r = 0; r < runs.size(); ++r)
            if (set_of[r] == best) zs.push_back(runs[r].zi);
    }
    const auto a = static_cast<std::int64_t>(zs.size());
    const auto b = static_cast<std::int64_t>(ps.size());
    if (std::min(a, b) < GRID_MIN_SIDE || a * b < GRID_MIN_MEMBERS) return false;
    // zs and ps are sorted: a member's place in the grid by binary search
    g.hz.clear();
    g.hp.clear();
    g.sel.clear();
    g.iz.clear();
    g.ip.clear();
    for (const std::int64_t i : zs) g.hz.push_back(hz[i]);
    for (const std::int64_t i : ps) g.hp.push_back(hp[i]);
    for (std::int64_t i = 0; i < m; ++i) {
        const auto at = std::lower_bound(zs.begin(), zs.end(), iz[i]);
        if (at == zs.end() || *at != iz[i]) continue;
        g.sel.push_back(i);
        g.iz.push_back(at - zs.begin());
        g.ip.push_back(std::lower_bound(ps.begin(), ps.end(), ip[i]) - ps.begin());
    }
    return true;
}

}  // namespace grid_detail

// Whole columns at one rule, as the column router evaluates them: v_tol NaN
// takes the real-axis rule cs (as six_columns_run), otherwise the V rule at
// level cs.p for the box of each column's own heights (as six_columns_v_run;
// lam_mult and detour unused, a declined column gets NaN rows).
//
// In each column the largest grid of members (see GRID_MIN_SIDE) is summed
// by the grid kernel with the rule the column path builds for the whole
// column (its closest pair fixes it; a V rule: the column's box), columns
// with the same grid and rule in one call.  The other members go to the
// column path together, each column's with its closest pair added when that
// lies in the grid, so that their rule is the column's too.  Every value is
// thus the member-wise sum up to rounding, and depends on its own column
// only.  Progress: ctl.unit units per member.
inline void grid_columns_run(double k_p, const std::complex<double>& k_m, std::int64_t nc,
                             const double* rho, const std::int64_t* off, const double* z,
                             const double* zp, const vx899::ColumnSettings& cs, double v_tol,
                             int n_threads, std::complex<double>* out,
                             const vx_shared::Control& ctl) {
    constexpr int NC = vx680::SixKernel::NC;
    const bool v = !std::isnan(v_tol);
    const double phi = v ? vx_vpath::v_angle(k_p, k_m) : 0.0;
    std::vector<vx_vcol::Box> box;
    if (v) {
        box.resize(static_cast<std::size_t>(nc));
        member_boxes(nc, off, z, zp, box.data());
    }
    struct Member { std::int64_t c, at, iz, ip; };  // column, member, place in the grid
    struct Group {
        std::vector<double> hz, hp;
        double s_rule;
        std::int64_t c0;
        std::vector<std::int64_t> cols;
        std::vector<Member> members;
    };
    std::vector<Group> groups;
    std::vector<std::string> keys;
    std::vector<std::int64_t> rest_cols, rest_members, rest_sub{0};  // extra members included
    std::vector<std::int64_t> rest_kept;  // per rest member: its place in out, or -1 (extra)
    grid_detail::GridIn g;
    auto bytes = [](const void* p, std::size_t n) {
        return std::string(static_cast<const char*>(p), n);
    };
    for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t lo = off[c], hi = off[c + 1], m = hi - lo;
        const bool found = m >= GRID_MIN_MEMBERS && grid_detail::grid_in(z + lo, zp + lo, m, g);
        if (!found) {
            if (m == 0) continue;
            rest_cols.push_back(c);
            for (std::int64_t i = lo; i < hi; ++i) {
                rest_members.push_back(i);
                rest_kept.push_back(i);
            }
            rest_sub.push_back(static_cast<std::int64_t>(rest_members.size()));
            continue;
        }
        std::int64_t close = 0;  // the first closest pair
        for (std::int64_t i = 1; i < m; ++i)
            if (z[lo + i] - zp[lo + i] < z[lo + close] - zp[lo + close]) close = i;
        const double sep = z[lo + close] - zp[lo + close];
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // a V rule is fixed by the box; a real-axis one by the closest pair,
        // the grid's own unless a member outside it is closer
        double s_rule = !v && sep < g.hz.front() - g.hp.back() ? sep : nan;
        std::string key = bytes(g.hz.data(), 8 * g.hz.size()) + "|" +
                          bytes(g.hp.data(), 8 * g.hp.size()) + "|";
        if (v) {
            key += bytes(&box[c], sizeof(vx_vcol::Box));
        } else if (!std::isnan(s_rule)) {
            const double k = s_rule + 0.0;  // -0 and 0 are one rule
            key += bytes(&k, 8);
        }
        std::size_t at = 0;
        while (at < keys.size() && keys[at] != key) ++at;
        if (at == keys.size()) {
            keys.push_back(key);
            groups.push_back({g.hz, g.hp, s_rule, c, {}, {}});
        }
        Group& grp = groups[at];
        const auto j = static_cast<std::int64_t>(grp.cols.size());
        grp.cols.push_back(c);
        for (std::size_t q = 0; q < g.sel.size(); ++q)
            grp.members.push_back({j, lo + g.sel[q], g.iz[q], g.ip[q]});
        if (static_cast<std::int64_t>(g.sel.size()) < m) {
            rest_cols.push_back(c);
            std::size_t q = 0;
            for (std::int64_t i = 0; i < m; ++i) {
                if (q < g.sel.size() && g.sel[q] == i) {
                    ++q;
                    continue;
                }
                rest_members.push_back(lo + i);
                rest_kept.push_back(lo + i);
            }
            if (!v && std::isnan(s_rule)) {  // the closest pair fixes the rule
                rest_members.push_back(lo + close);
                rest_kept.push_back(-1);
            }
            rest_sub.push_back(static_cast<std::int64_t>(rest_members.size()));
        }
    }
    if (groups.empty()) {
        if (!v) {
            six_columns_run(k_p, k_m, nc, rho, off, z, zp, cs, n_threads, out, nullptr, ctl);
            return;
        }
        std::vector<std::int64_t> nodes(static_cast<std::size_t>(nc), 0);
        six_columns_v_run(k_p, k_m, nc, rho, off, z, zp, box.data(), phi, v_tol, cs.p, cs.gx,
                          cs.gw, cs.ng, n_threads, out, nullptr, nodes.data(), ctl);
        return;
    }
    for (const Group& grp : groups) {
        if (ctl.cancelled()) return;
        const std::size_t a = grp.hz.size(), b = grp.hp.size(), nr = grp.cols.size();
        std::vector<double> r(nr);
        for (std::size_t j = 0; j < nr; ++j) r[j] = rho[grp.cols[j]];
        std::vector<std::complex<double>> vals(nr * a * b * NC);
        const vx_shared::Share part(ctl, ctl.unit * static_cast<std::int64_t>(grp.members.size()),
                                     static_cast<std::int64_t>(nr * a * b));
        if (v) {
            six_grid_v_run(k_p, k_m, r.data(), nr, grp.hz.data(), a, grp.hp.data(), b,
                           box[grp.c0], phi, v_tol, cs.p, cs.gx, cs.gw, cs.ng, n_threads,
                           vals.data(), part.ctl);
        } else {
            const double s_min = grid_s_min(r.data(), nr, grp.hz.data(), a, grp.hp.data(), b,
                                            grp.s_rule);
            six_grid_run(k_p, k_m, r.data(), nr, grp.hz.data(), a, grp.hp.data(), b, s_min, cs,
                         n_threads, vals.data(), part.ctl);
        }
        if (ctl.cancelled()) return;
        part.finish();
        ctl.report_now();
        for (const Member& mb : grp.members)
            std::copy_n(&vals[((mb.c * a + mb.iz) * b + mb.ip) * NC], NC, out + NC * mb.at);
    }
    if (rest_cols.empty()) return;
    const auto nrc = static_cast<std::int64_t>(rest_cols.size());
    const auto nm = static_cast<std::int64_t>(rest_members.size());
    std::vector<double> r(nrc), zr(nm), pr(nm);
    std::vector<vx_vcol::Box> rbox(v ? nrc : 0);
    for (std::int64_t j = 0; j < nrc; ++j) {
        r[j] = rho[rest_cols[j]];
        if (v) rbox[j] = box[rest_cols[j]];  // the whole column's box
    }
    for (std::int64_t i = 0; i < nm; ++i) {
        zr[i] = z[rest_members[i]];
        pr[i] = zp[rest_members[i]];
    }
    std::int64_t kept = 0;
    for (const std::int64_t i : rest_kept) kept += i >= 0;
    const vx_shared::Share part(ctl, ctl.unit * kept, nm);
    std::vector<std::complex<double>> vals(static_cast<std::size_t>(nm) * NC);
    if (v) {
        std::vector<std::int64_t> nodes(static_cast<std::size_t>(nrc), 0);
        six_columns_v_run(k_p, k_m, nrc, r.data(), rest_sub.data(), zr.data(), pr.data(),
                          rbox.data(), phi, v_tol, cs.p, cs.gx, cs.gw, cs.ng, n_threads,
                          vals.data(), nullptr, nodes.data(), part.ctl);
    } else {
        six_columns_run(k_p, k_m, nrc, r.data(), rest_sub.data(), zr.data(), pr.data(), cs,
                        n_threads, vals.data(), nullptr, part.ctl);
    }
    if (ctl.cancelled()) return;
    part.finish();
    for (std::int64_t i = 0; i < nm; ++i)
        if (rest_kept[i] >= 0) std::copy_n(&vals[NC * i], NC, out + NC * rest_kept[i]);
}

}  // namespace vx_core
