"""Progress bars of a solve (``set_progress(True)``, ``kernel_sum(progress=True)``).

tqdm is optional: without it a solve asked for bars warns once and runs
without them.
"""
from __future__ import annotations

import warnings
from typing import Any, Optional

_warned_missing = False


class Bars:
    """One tqdm bar per phase of a solve, fed with (phase, done, total); the
    engine calls it at phase boundaries and at most every 20 ms between."""

    def __init__(self, tqdm: Any) -> None:
        self._tqdm = tqdm
        self._bar: Optional[Any] = None
        self._phase: Optional[str] = None

    def __call__(self, phase: str, done: int, total: int) -> None:
        bar = self._bar
        if bar is None or phase != self._phase or done < bar.n:
            self.close()
            # A phase that does not count items (total 0) shows its time only.
            bar = self._bar = self._tqdm(desc=phase, total=total or None, unit="item",
                                         leave=False, dynamic_ncols=True)
            self._phase = phase
        if done > bar.n:
            bar.update(done - bar.n)

    def close(self) -> None:
        if self._bar is not None:
            bar, self._bar = self._bar, None
            bar.close()


def make_bars() -> Optional[Bars]:
    """Bars for one solve, or None (after a warning, once) without tqdm."""
    global _warned_missing
    try:
        from tqdm.auto import tqdm
    except ImportError:
        if not _warned_missing:
            _warned_missing = True
            warnings.warn("progress=True needs the tqdm package (pip install tqdm); "
                          "solving without progress bars", RuntimeWarning, stacklevel=2)
        return None
    return Bars(tqdm)
