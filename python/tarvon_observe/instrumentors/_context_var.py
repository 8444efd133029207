"""Which run is current: a context-local slot, and the open runs, for threads that have no slot."""

from __future__ import annotations

import os
import weakref
from collections.abc import Iterator
from contextvars import ContextVar
from typing import Any, Protocol


class Run(Protocol):
    """What instrumentation uses of a `TarvonContext`."""

    _finalized: bool
    _otel_spans: list[dict[str, Any]]
    _span: Any  # the run's own OpenTelemetry span, or a stand-in for one


_current_context: ContextVar[Run | None] = ContextVar("tarvon_current_context", default=None)

# The open runs, as the keys of a dictionary. Every use is one dictionary operation, so there is no
# lock for a signal handler or a forked child to find held.
_bridge: dict[weakref.ref[Run], None] = {}
os.register_at_fork(after_in_child=_bridge.clear)


def push_bridge(run: Run) -> None:
    """List `run` among the open runs until it is popped, finalized or collected."""
    _bridge[weakref.ref(run, _forget)] = None


def pop_bridge(run: Run) -> None:
    """Withdraw `run`, if it is on the bridge."""
    _forget(weakref.ref(run))


def open_runs() -> Iterator[Run]:
    """The runs that are open in this process, whichever threads entered them."""
    for reference in _bridge.copy():
        if (run := reference()) is not None and not run._finalized:
            yield run


def _forget(reference: weakref.ref[Run]) -> None:
    _bridge.pop(reference, None)
