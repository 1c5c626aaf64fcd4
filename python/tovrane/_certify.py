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

The ladder itself is the core's (include/tovrane/core/certify.hpp), which
the column router climbs with its C++ rules; :func:`climb` runs it over a
Python :class:`Rules` object (the table builder's node columns).
"""

from __future__ import annotations

from dataclasses import dataclass

from tovrane import _core

__all__ = ["Accepted", "Rules", "climb"]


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


def climb(rules, cols, k_p, meter, work):
    """Climb ``cols`` up their ladders (the core's climb, certify.hpp):
    ``(accepted, stopped)``.

    ``accepted[c]`` is an :class:`Accepted` with its whole values filled
    in (the last calls, one per rule); ``stopped[c]`` the reason a column
    left the ladder.  ``work[c]`` (a mapping) receives each column's work
    as the ladder spends it.  ``meter`` (a Meter) follows every call.
    """
    passed, stopped = _core.climb(rules, [int(c) for c in cols], float(k_p), meter, work)
    accepted = {c: Accepted(i, rule, nodes, est, values)
                for c, i, rule, nodes, est, values in passed}
    return accepted, stopped
