"""Which run is current: a context-local slot, and a bridge to threads that did not inherit it."""

from __future__ import annotations

import os
import weakref
from contextvars import ContextVar
from threading import get_ident
from typing import Any, Protocol


class Run(Protocol):
    """What instrumentation uses of a `TarvonContext`."""

    _finalized: bool
    _otel_spans: list[dict[str, Any]]


_current_context: ContextVar[Run | None] = ContextVar("tarvon_current_context", default=None)

# Each open run, and the thread that entered it. Every use is one dictionary operation, so there
# is no lock for a signal handler or a forked child to find held.
_bridge: dict[weakref.ref[Run], int] = {}
os.register_at_fork(after_in_child=_bridge.clear)


def push_bridge(run: Run) -> None:
    """Offer `run` to other threads until it is popped, finalized or collected."""
    _bridge[weakref.ref(run, _forget)] = get_ident()


def pop_bridge(run: Run) -> None:
    """Withdraw `run`, if it is on the bridge."""
    _forget(weakref.ref(run))


def bridged_run() -> Run | None:
    """The run that code with an empty slot works for: the only open one, if it is another thread's.

    Among several runs a guess could file one user's data under another's. On the run's own thread
    an empty slot means a task that was started outside the run.
    """
    open_runs = (
        (run, thread)
        for reference, thread in _bridge.copy().items()
        if (run := reference()) is not None and not run._finalized
    )
    only, its_thread = next(open_runs, (None, None))
    return None if its_thread == get_ident() or next(open_runs, None) else only


def _forget(reference: weakref.ref[Run]) -> None:
    _bridge.pop(reference, None)
