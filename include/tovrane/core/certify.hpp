// The certificate ladder of column rules, written once (climb), and the
// progress share a router gives each of its compiled calls (Meter).
//
// A column is certified by climbing its rules: rule i against rule i + 1 is
// one level, evaluated on the column's probes (its hardest members), and
// the difference in the metric estimates the error of rule i.  The first
// level evaluates the whole column at its first rule (most columns stop
// there); a column that rises is evaluated on its probes alone until a
// level passes, and then whole, once, at the rule that passed.  A column
// whose probes are all the members it stands for (covered) keeps the upper
// rule's values instead (its estimate, the lower rule's, bounds them).
//
// What differs between ladders is the Rules type: the rule sequence (an
// int key per level, ordered as the rules), how columns are evaluated at a
// rule, each evaluation's work and the verdict of a level.  Every climb is
// deterministic: its calls and sums do not depend on the thread count, and
// a column's result depends on its own members only.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tovrane/core/metric.hpp"
#include "tovrane/core/scheduler.hpp"

namespace vx_certify {

using cd = std::complex<double>;

// A level passes when the probes' estimate is at most tol / VX_SAFETY: the
// difference of p and p + 1 is the error of p itself only when p + 1 is
// much better; measured steps shrink the error 4x or more, and the factor
// leaves room for the members that are not probed.
inline constexpr double VX_SAFETY = 4.0;
// The real-axis ladder's p range: from VX_P_START up to VX_REAL_P_MAX, the
// last level the climb tries (the column path itself takes p up to
// vx_check::VX_P_MAX).
inline constexpr int VX_P_START = 0;
inline constexpr int VX_REAL_P_MAX = 9;

// Thrown between two compiled calls of a router when the caller cancelled;
// caught by the router's entry point, never inside a parallel region.
struct Stopped {};

// Progress of a call made of several compiled calls, on one Control's
// count.  Each compiled call takes child(work, left): its share of what is
// left up to `end` is work / left (work: its estimated cost, left: that of
// everything still to do, itself included).  The count never falls, never
// passes end, and reaches it at finish().  A Meter without a count is
// silent (its shares need not be worked out).
struct Meter {
    vx_shared::Control ctl;
    std::int64_t end = 0;

    bool silent() const { return ctl.done == nullptr; }
    std::int64_t count() const {
        return ctl.done != nullptr ? ctl.done->load(std::memory_order_relaxed) : 0;
    }
    void show(std::int64_t x) const {
        x = std::min(x, end);
        const std::int64_t c = count();
        if (x > c) ctl.add_done_units(x - c);
    }
    std::int64_t stop(double work, double left) const {
        const std::int64_t start = count();
        if (!(work > 0)) return start;
        if (work >= left) return end;
        return start + static_cast<std::int64_t>(static_cast<double>(end - start) * work / left);
    }
    Meter child(double work, double left) const { return Meter{ctl, stop(work, left)}; }
    // The Control of one compiled call over `items` items (its share spread
    // over them; finish() adds the rounding remainder).
    vx_shared::Control control(std::int64_t items) const {
        vx_shared::Control c = ctl;
        c.unit = items > 0 ? std::max<std::int64_t>(end - count(), 0) / items : 0;
        return c;
    }
    // Ends a compiled call's share, and has the caller's watcher report it.
    void finish() const {
        show(end);
        ctl.report_now();
    }
    // Between compiled calls: stop when the caller cancelled.
    void check() const {
        if (ctl.cancelled()) throw Stopped{};
    }
};

// What a level's verdict says: the column passes, rises, or stops for a
// reason (VX_STOPPED and up; the Rules type names its reasons).
enum Verdict { VX_PASS = 0, VX_RISE, VX_STOPPED };
// The reasons of the router's ladders.
enum Reason { VX_CANCELS = VX_STOPPED, VX_LAST_RULE, VX_COSTLY, VX_DECLINED };

// A column's values at one rule on its probes: the values (probe order),
// the rounding bound and the nodes of the rule (as the Rules type gives
// them; -1: not reported).
struct Probed {
    std::vector<cd> vals;
    double bound = 0.0;
    std::int64_t nodes = -1;
};

// A certified column: rule index and rule, its nodes, the estimate, and its
// values (whole column; has_values false until evaluated whole).
template <class Key, class Nodes>
struct Accepted {
    int index = 0;
    Key rule{};
    Nodes nodes{};
    double est = 0.0;
    std::vector<cd> values;
    bool has_values = false;
};

// Work a level charges, as the amounts added in turn.
struct Spent {
    double a[2] = {0.0, 0.0};
    int n = 0;
    const double* begin() const { return a; }
    const double* end() const { return a + n; }
};

// max over the probes' rows and components of the metric between a
// column's lower and upper rule (NaN when any is).
inline double level_error(const std::vector<cd>& lower, const std::vector<cd>& upper, double k_p) {
    const auto rows = static_cast<std::int64_t>(lower.size() / vx_metric::NC);
    return vx_metric::max_error(lower.data(), upper.data(), rows, k_p);
}

// Climb `cols` up their ladders.  accepted[c] gets the whole values (the
// last calls, one per rule), in the order the columns passed (`order`);
// stopped[c] the verdict that ended a column's climb.  charge(c, amount)
// receives each column's work as the ladder spends it.
//
// Rules provides the types Key (a rule, ordered as the ladder) and Nodes,
// and: rule(c, i) -> Key; probes(c) (local indices) and covered(c);
// whole(cs, key, meter) -> one values vector per column; at_probes(cs, key,
// first, meter) -> one probe record per column (vals, bound, nodes); the
// work estimates work_whole(c, i), work_probes(c, i, first), whole_cost(c,
// nodes), left_extra() (progress shares only); spent(c, i, first, nodes)
// (the amounts charged, iterable); verdict(c, i, est, bound, nodes) (a
// Verdict, or a reason from VX_STOPPED up); nodes_pair(c, i, nodes).  The
// meter type gives silent() and child(work, left).
template <class Rules, class MeterT, class Charge>
void climb(Rules& rules, const std::vector<std::int64_t>& cols, double k_p, const MeterT& meter,
           const Charge& charge,
           std::map<std::int64_t, Accepted<typename Rules::Key, typename Rules::Nodes>>& accepted,
           std::vector<std::int64_t>& order, std::map<std::int64_t, int>& stopped) {
    using Key = typename Rules::Key;
    std::map<std::int64_t, int> step;
    for (const std::int64_t c : cols) step[c] = 0;
    const bool quiet = meter.silent();
    auto later = [&]() {
        double s = 0.0;
        for (const std::int64_t c : order) {
            const auto& a = accepted.at(c);
            if (!a.has_values) s += rules.whole_cost(c, a.nodes);
        }
        return s + rules.left_extra();
    };
    // the columns of cs grouped by their rule step[c] + up, in rule order
    auto by_rule = [&](const std::vector<std::int64_t>& cs, int up) {
        std::map<Key, std::vector<std::int64_t>> g;
        for (const std::int64_t c : cs) g[rules.rule(c, step[c] + up)].push_back(c);
        return g;
    };

    // First level: every column whole at its first rule.
    std::map<std::int64_t, std::vector<cd>> first, lower;
    {
        double left = 0.0;
        if (!quiet) {
            for (const std::int64_t c : cols)
                left += rules.work_whole(c, 0) + rules.work_probes(c, 1, true);
            left += later();
        }
        for (const auto& [rule, cs] : by_rule(cols, 0)) {
            double w = 0.0;
            if (!quiet)
                for (const std::int64_t c : cs) w += rules.work_whole(c, 0);
            std::vector<std::vector<cd>> got = rules.whole(cs, rule, meter.child(w, left));
            for (std::size_t j = 0; j < cs.size(); ++j) first[cs[j]] = std::move(got[j]);
            left -= w;
        }
    }
    for (const std::int64_t c : cols) {
        const std::vector<cd>& v = first[c];
        std::vector<cd>& lo = lower[c];
        for (const std::int64_t q : rules.probes(c))
            lo.insert(lo.end(), v.begin() + vx_metric::NC * q, v.begin() + vx_metric::NC * (q + 1));
    }
    std::vector<std::int64_t> active = cols;
    bool is_first = true;
    while (!active.empty()) {
        std::vector<std::int64_t> nxt;
        const auto groups = by_rule(active, 1);
        std::vector<double> works;
        double left = 0.0;
        for (const auto& [rule, cs] : groups) {
            double w = 0.0;
            if (!quiet)
                for (const std::int64_t c : cs) w += rules.work_probes(c, step[c] + 1, is_first);
            works.push_back(w);
            left += w;
        }
        if (!quiet) {
            // a column rising now is expected to be evaluated whole once more
            left += later();
            for (const std::int64_t c : active)
                if (step[c] > 0 && !rules.covered(c)) left += rules.work_whole(c, step[c]);
        }
        std::size_t g = 0;
        for (const auto& [up_rule, cs] : groups) {
            const double w = works[g++];
            auto got = rules.at_probes(cs, up_rule, is_first, meter.child(w, left));
            left -= w;
            for (std::size_t j = 0; j < cs.size(); ++j) {
                const std::int64_t c = cs[j];
                auto& up = got[j];
                const double e = level_error(lower[c], up.vals, k_p);
                const int i = step[c];
                for (const double amount : rules.spent(c, i, is_first, up.nodes)) charge(c, amount);
                const int verdict = rules.verdict(c, i, e, up.bound, up.nodes);
                if (verdict == VX_PASS) {
                    const auto k01 = rules.nodes_pair(c, i, up.nodes);
                    Accepted<Key, typename Rules::Nodes> a;
                    a.est = e;
                    if (rules.covered(c)) {
                        a.index = i + 1;
                        a.rule = up_rule;
                        a.nodes = k01.second;
                        a.values = std::move(up.vals);
                        a.has_values = true;
                    } else {
                        a.index = i;
                        a.rule = rules.rule(c, i);
                        a.nodes = k01.first;
                        if (i == 0) {
                            a.values = std::move(first[c]);
                            a.has_values = true;
                        }
                    }
                    accepted[c] = std::move(a);
                    order.push_back(c);
                } else if (verdict == VX_RISE) {
                    lower[c] = std::move(up.vals);
                    step[c] = i + 1;
                    nxt.push_back(c);
                } else {
                    stopped[c] = verdict;
                }
            }
        }
        active.swap(nxt);
        is_first = false;
    }
    // Whole columns, one call per rule (in the order they passed).
    std::map<Key, std::vector<std::int64_t>> due;
    std::map<std::int64_t, double> cost;
    double left = quiet ? 0.0 : rules.left_extra();
    for (const std::int64_t c : order) {
        const auto& a = accepted.at(c);
        if (!a.has_values) {
            due[a.rule].push_back(c);
            cost[c] = rules.whole_cost(c, a.nodes);
            left += cost[c];
        }
    }
    for (const auto& [rule, cs] : due) {
        double w = 0.0;
        for (const std::int64_t c : cs) w += cost[c];
        std::vector<std::vector<cd>> got = rules.whole(cs, rule, meter.child(w, left));
        for (std::size_t j = 0; j < cs.size(); ++j) {
            auto& a = accepted.at(cs[j]);
            a.values = std::move(got[j]);
            a.has_values = true;
            charge(cs[j], cost[cs[j]]);
        }
        left -= w;
    }
}

}  // namespace vx_certify
