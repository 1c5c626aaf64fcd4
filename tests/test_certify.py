"""The certificate ladder (tovrane._certify.climb) on synthetic columns.

Each column's "integral" is a known value; rule i of column c is off by
``err[c] * 10**-i`` (a column with a NaN rule or a stop verdict never
passes).  The ladder must accept the first rule whose difference to the
next is below the target, keep the right values (first whole, upper
probes of a covered column, or one later whole evaluation at the accepted
rule), evaluate as little as it says, and report stops.
"""

from __future__ import annotations

import numpy as np
import pytest

from tovrane._certify import Rules, climb
from tovrane._progress import Meter

TRUE = np.full(6, 1.0 + 1.0j)
TARGET = 1e-6


class Ladder(Rules):
    def __init__(self, err, sizes, covered=(), stop_at=None, n_rules=6):
        self.err, self.sizes, self.n_rules = err, sizes, n_rules
        self.stop_at = stop_at or {}
        self.probes = {c: np.arange(min(2, m)) for c, m in enumerate(sizes)}
        self.covered = {c: c in covered for c in range(len(sizes))}
        self.calls = []  # (kind, columns, rule)

    def values(self, c, i, m):
        return np.tile(TRUE * (1.0 + self.err[c] * 10.0 ** -i), (m, 1)) + np.arange(m)[:, None]

    def rule(self, c, i):
        return i

    def whole(self, cs, i, meter):
        self.calls.append(("whole", tuple(cs), i))
        return [self.values(c, i, self.sizes[c]) for c in cs]

    def at_probes(self, cs, i, first, meter):
        self.calls.append(("probes", tuple(cs), i))
        return [(self.values(c, i, self.sizes[c])[self.probes[c]], 0.0, 100 * (i + 1))
                for c in cs]

    def work_whole(self, c, i):
        return 1.0

    def work_probes(self, c, i, first):
        return 0.5

    def spent(self, c, i, first, nodes):
        return ([10.0] if first else []) + [float(nodes)]

    def nodes_pair(self, c, i, nodes):
        return nodes // 2, nodes

    def whole_cost(self, c, nodes):
        return 1000.0 + nodes

    def verdict(self, c, i, est, bound, nodes):
        if self.stop_at.get(c) == i:
            return "stopped here"
        if est <= TARGET:
            return "pass"
        return "rise" if i + 2 < self.n_rules else "last rule"


def run(ladder):
    work = dict.fromkeys(range(len(ladder.sizes)), 0.0)
    accepted, stopped = climb(ladder, list(range(len(ladder.sizes))), 1.0, Meter(None, 1), work)
    return accepted, stopped, work


# err per column -> the rule index each is accepted at (|1e-i err - 1e-(i+1) err| <= 1e-6)
@pytest.mark.parametrize("err, index", [(1e-8, 0), (1e-5, 1), (3e-3, 4), (np.nan, None)])
def test_accepts_the_first_rule_whose_level_agrees(err, index):
    ladder = Ladder([err], [5])
    accepted, stopped, _ = run(ladder)
    if index is None:  # NaN never passes: it climbs to the last rule and stops
        assert stopped == {0: "last rule"} and not accepted
        return
    a = accepted[0]
    assert (a.index, a.rule) == (index, index)
    assert a.est <= TARGET
    # the values are those of the accepted rule, for every member
    assert np.array_equal(a.values, ladder.values(0, index, 5))


def test_values_evaluations_and_work_of_each_kind_of_column():
    # column 0 passes at the first level, 1 later (whole once more), 2 probed
    # whole (covered: the upper rule's values), 3 stopped by its verdict
    ladder = Ladder([1e-8, 1e-5, 1e-5, 1.0], [5, 7, 2, 4], covered={2}, stop_at={3: 1})
    accepted, stopped, work = run(ladder)
    assert stopped == {3: "stopped here"}
    assert [(c, a.index, a.nodes) for c, a in sorted(accepted.items())] == [
        (0, 0, 100), (1, 1, 150), (2, 2, 300)]
    assert np.array_equal(accepted[0].values, ladder.values(0, 0, 5))
    assert np.array_equal(accepted[1].values, ladder.values(1, 1, 7))
    assert np.array_equal(accepted[2].values, ladder.values(2, 2, 2))
    # one whole call at the first rule, probes per level, one later whole call
    assert ladder.calls == [("whole", (0, 1, 2, 3), 0), ("probes", (0, 1, 2, 3), 1),
                            ("probes", (1, 2, 3), 2), ("whole", (1,), 1)]
    # work in the order spent: first whole, each level's probes, the later whole
    assert work == {0: 10.0 + 200, 1: 10.0 + 200 + 300 + 1150, 2: 10.0 + 200 + 300,
                    3: 10.0 + 200 + 300}


def test_columns_on_different_rules_share_calls_by_rule():
    class Offset(Ladder):
        # column 1's ladder starts one rule higher
        def rule(self, c, i):
            return i + c

    ladder = Offset([1e-5, 1e-5], [4, 4])
    accepted, stopped, _ = run(ladder)
    assert not stopped and sorted(accepted) == [0, 1]
    # column 1 starts on the rule column 0 passes at
    assert [(a.index, a.rule) for _, a in sorted(accepted.items())] == [(1, 1), (0, 1)]
    assert ladder.calls[:2] == [("whole", (0,), 0), ("whole", (1,), 1)]
    assert all(len(cols) == 1 for kind, cols, _ in ladder.calls)


@pytest.mark.parametrize("hook, bad, match", [
    ("whole", lambda self, cs, i, meter: [np.zeros(3)] * len(cs), r"\(members, 6\)"),
    ("at_probes", lambda self, cs, i, first, meter: [], "one entry per column"),
    ("verdict", lambda self, c, i, est, bound, nodes: 1 / 0, "division by zero"),
], ids=["values-shape", "probe-count", "raising-hook"])
def test_a_faulty_ladder_is_an_error_not_a_crash(hook, bad, match):
    ladder = type("Faulty", (Ladder,), {hook: bad})([1e-5, 1e-8], [4, 3])
    with pytest.raises((ValueError, ZeroDivisionError), match=match):
        run(ladder)
