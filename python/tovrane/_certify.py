"""The certificate ladder of column rules, written once.

A column is certified by climbing its rules: rule ``i`` against rule
``i + 1`` is one level, evaluated on the column's probes (its hardest
members), and the difference in the metric estimates the error of rule
``i``.  The first level evaluates the whole column at its first rule (most
columns stop there); a column that rises is evaluated on its probes alone
until a level passes, and then whole, once, at the rule that passed.  A
column whose probes are all the members it stands for (``covered``) keeps
the upper rule's values instead (its estimate, the lower rule's, bounds
them).

What differs between the ladders is given by a :class:`Rules` object: the
rule sequence (real-axis ``p``; the V rules' ``(p, gauss)`` steps; the
table nodes' grid columns), how a set of columns is evaluated at a rule,
each evaluation's work, and the verdict of a level (pass, rise, or stop
with a reason: the rounding bound, a rule too costly or too large, the
last rule, a rule the contour declines).  :func:`climb` runs the levels;
every call of it is deterministic: its calls and sums do not depend on the
thread count, and a column's result depends on its own members only.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from tovrane._metric import component_error

__all__ = ["Accepted", "Rules", "climb", "level_errors"]


@dataclass
class Accepted:
    """A certified column: the rule index and rule, its nodes, the estimate,
    and its values (None: to be evaluated whole at that rule)."""

    index: int
    rule: object
    nodes: int
    est: float
    values: object = None


class Rules:
    """The ladder of one kind of column rule (the hooks :func:`climb` calls).

    ``probes[c]``: each column's probe indices (local); ``covered[c]``: its
    probes are all the members it stands for.
    """

    probes: dict
    covered: dict

    def rule(self, c, i):
        """Column c's rule number i (callers keep i within the ladder)."""
        raise NotImplementedError

    def whole(self, cs, rule, meter):
        """Values of the whole columns ``cs`` at ``rule``, one array per
        column (``meter``: a Meter over the call's share of the progress)."""
        raise NotImplementedError

    def at_probes(self, cs, rule, first, meter):
        """Per column of ``cs``: (probe values at ``rule``, rounding bound or
        None, nodes of the rule or None)."""
        raise NotImplementedError

    def work_whole(self, c, i):
        """Estimated work of column c whole at its rule i."""
        raise NotImplementedError

    def work_probes(self, c, i, first):
        """Estimated work of column c's probes at its rule i."""
        raise NotImplementedError

    def spent(self, c, i, first, nodes):
        """The work a level from rule i charges column c, as the amounts
        added in turn (``nodes``: what ``at_probes`` gave for rule i + 1)."""
        raise NotImplementedError

    def verdict(self, c, i, est, bound, nodes):
        """After the level from rule i: "pass", "rise" or a reason to stop."""
        raise NotImplementedError

    def nodes_pair(self, c, i, nodes):
        """Nodes of rules i and i + 1 (``nodes`` as for ``spent``)."""
        raise NotImplementedError

    def whole_cost(self, c, nodes):
        """The work charged for column c evaluated whole on ``nodes`` nodes."""
        raise NotImplementedError

    def left_extra(self):
        """Work still expected outside the ladder (for progress shares)."""
        return 0.0


def level_errors(lower, upper, k_p):
    """max component_error(lower[j], upper[j]) for each j, in one pass."""
    if not lower:
        return []
    counts = np.array([len(v) for v in lower])
    err = component_error(np.concatenate(lower), np.concatenate(upper), k_p).max(axis=1)
    return np.maximum.reduceat(err, np.concatenate([[0], np.cumsum(counts)[:-1]])).tolist()


def _by_rule(rules, cs, step, up):
    """The columns of ``cs`` grouped by their rule ``step[c] + up``, in rule order."""
    out = {}
    for c in cs:
        out.setdefault(rules.rule(c, step[c] + up), []).append(c)
    return sorted(out.items())


def climb(rules, cols, k_p, meter, work):
    """Climb ``cols`` up their ladders: ``(accepted, stopped)``.

    ``accepted[c]`` is an :class:`Accepted` with its whole values filled
    in (the last calls, one per rule); ``stopped[c]`` the reason a column
    left the ladder.  ``work[c]`` (a mapping) receives each column's work
    as the ladder spends it.  ``meter`` (a Meter) follows every call.
    """
    step = dict.fromkeys(cols, 0)
    accepted, stopped = {}, {}
    # the work estimates below only share out the progress: not when silent
    quiet = meter.silent

    def later():
        return sum(rules.whole_cost(c, a.nodes) for c, a in accepted.items()
                   if a.values is None) + rules.left_extra()

    # First level: every column whole at its first rule.
    first = {}
    groups = _by_rule(rules, cols, step, 0)
    left = 0.0 if quiet else (sum(rules.work_whole(c, 0) + rules.work_probes(c, 1, True)
                                  for c in cols) + later())
    for rule, cs in groups:
        w = 0.0 if quiet else sum(rules.work_whole(c, 0) for c in cs)
        for c, v in zip(cs, rules.whole(cs, rule, meter.child(w, left))):
            first[c] = v
        left -= w
    lower = {c: v[rules.probes[c]] for c, v in first.items()}
    active = list(cols)
    is_first = True
    while active:
        nxt = []
        groups = _by_rule(rules, active, step, 1)
        works = [0.0 if quiet else sum(rules.work_probes(c, step[c] + 1, is_first) for c in cs)
                 for _, cs in groups]
        # a column rising now is expected to be evaluated whole once more
        left = 0.0 if quiet else (sum(works) + later() + sum(
            rules.work_whole(c, step[c]) for c in active if step[c] > 0 and not rules.covered[c]))
        for (up_rule, cs), w in zip(groups, works):
            part = meter.child(w, left)
            left -= w
            got = rules.at_probes(cs, up_rule, is_first, part)
            ests = level_errors([lower[c] for c in cs], [g[0] for g in got], k_p)
            for c, (up, bound, nodes), e in zip(cs, got, ests):
                i = step[c]
                for amount in rules.spent(c, i, is_first, nodes):
                    work[c] += amount
                verdict = rules.verdict(c, i, e, bound, nodes)
                if verdict == "pass":
                    k0, k1 = rules.nodes_pair(c, i, nodes)
                    if rules.covered[c]:
                        accepted[c] = Accepted(i + 1, up_rule, k1, e, up)
                    else:
                        accepted[c] = Accepted(i, rules.rule(c, i), k0, e,
                                               first[c] if i == 0 else None)
                elif verdict == "rise":
                    lower[c] = up
                    step[c] = i + 1
                    nxt.append(c)
                else:
                    stopped[c] = verdict
        active = nxt
        is_first = False
    # Whole columns, one call per rule.
    due = [c for c, a in accepted.items() if a.values is None]
    cost = {c: rules.whole_cost(c, accepted[c].nodes) for c in due}
    left = sum(cost.values()) + (0.0 if quiet else rules.left_extra())
    for rule in sorted({accepted[c].rule for c in due}):
        cs = [c for c in due if accepted[c].rule == rule]
        w = sum(cost[c] for c in cs)
        for c, v in zip(cs, rules.whole(cs, rule, meter.child(w, left))):
            accepted[c].values = v
            work[c] += cost[c]
        left -= w
    return accepted, stopped
