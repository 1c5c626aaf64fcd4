"""Progress display for long calls: a tqdm bar, or plain lines on stderr.

The compiled calls report ``(done, total)`` about every 0.1 s through a
callback; this module turns that into a tqdm bar when tqdm is installed
(``pip install "tovrane[progress]"``) and into a line on stderr every few
seconds otherwise.
"""

from __future__ import annotations

import sys
import time
from contextlib import contextmanager

__all__ = ["Meter", "reporter"]

# Seconds between two plain progress lines.
LINE_EVERY = 2.0


class _Lines:
    def __init__(self, total: int, desc: str, unit: str, stream):
        self.total, self.desc, self.unit, self.stream = total, desc, unit, stream
        self.t0 = self.last = time.monotonic()
        self.done = 0

    def __call__(self, done: int, total: int) -> None:
        self.done = done
        now = time.monotonic()
        if now - self.last >= LINE_EVERY or done >= total:
            self.last = now
            self._line(now)

    def _line(self, now: float) -> None:
        pct = 100.0 * self.done / self.total if self.total else 100.0
        print(f"{self.desc}: {self.done}/{self.total} {self.unit} ({pct:.0f} %), "
              f"{now - self.t0:.1f} s", file=self.stream, flush=True)


class _Bar:
    def __init__(self, bar):
        self.bar = bar

    def __call__(self, done: int, total: int) -> None:
        if done > self.bar.n:
            self.bar.update(done - self.bar.n)


@contextmanager
def reporter(enabled, total: int, desc: str, unit: str, stream=None):
    """Yield a ``callback(done, total)`` (or None when not enabled) and close the display.

    ``enabled`` may itself be a callable: it is then the callback.
    """
    if callable(enabled):
        yield enabled
        return
    if not enabled:
        yield None
        return
    try:
        from tqdm.auto import tqdm
    except ImportError:
        yield _Lines(total, desc, unit, stream if stream is not None else sys.stderr)
        return
    bar = tqdm(total=total, desc=desc, unit=f" {unit}", file=stream)
    try:
        yield _Bar(bar)
    finally:
        bar.close()


class Meter:
    """``progress(done, total)`` of a call made of several compiled calls.

    The count is in the units of the call's total (triples, members).  Each
    compiled call is given ``part(work, left)``: while it runs, its own
    progress moves the count through its share of what is left,
    ``(end - count) * work / left``, where ``work`` is its estimated cost and
    ``left`` the estimated cost of all that is still to do (itself
    included).  Work found later only makes the shares of the later calls
    smaller.  The count never falls, never passes ``end`` and reaches it at
    :meth:`finish`.  ``child(work, left)`` is a Meter over such a share, for
    a function that plans its own calls.  A Meter without a report is
    silent: its parts are None, as the compiled calls take them.
    """

    def __init__(self, report, total: int, *, _root=None, _end=None):
        self._root = self if _root is None else _root
        self.report = report
        self.total = int(total)
        self.end = self.total if _end is None else int(_end)
        if _root is None:
            self._count = 0

    @classmethod
    def of(cls, progress, total: int) -> Meter:
        """``progress`` itself when it is a Meter, else a Meter reporting to it."""
        return progress if isinstance(progress, Meter) else cls(progress, total)

    @property
    def count(self) -> int:
        return self._root._count

    @property
    def silent(self) -> bool:
        """Nothing is reported: the shares of its parts need not be worked out."""
        return self.report is None

    def show(self, x) -> None:
        """Move the count up to x (at most end; never down)."""
        root = self._root
        x = min(int(x), self.end)
        if x > root._count:
            root._count = x
            if self.report is not None:
                self.report(x, self.total)

    def _stop(self, work: float, left: float) -> int:
        start = self.count
        if not work > 0:
            return start
        if work >= left:
            return self.end
        return start + int((self.end - start) * work / left)

    def part(self, work: float, left: float):
        """Callback ``(done, total)`` of a compiled call of cost ``work`` (None when silent)."""
        if self.report is None:
            return None
        start, stop = self.count, self._stop(work, left)

        def moved(done, total):
            if total > 0:
                self.show(start + (stop - start) * min(done, total) // total)

        return moved

    def child(self, work: float, left: float) -> Meter:
        """A Meter over the share of a part of cost ``work``."""
        return Meter(self.report, self.total, _root=self._root, _end=self._stop(work, left))

    def finish(self) -> None:
        self.show(self.end)
