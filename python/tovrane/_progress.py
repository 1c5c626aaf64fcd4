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

__all__ = ["reporter"]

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
