"""OpenTelemetry spans for a run, sent to whichever provider the application installs.

This package never installs a provider. It owns the content-capture switch and the flush at the
end of a run, and exports `TarvonSpanProcessor`, which needs the `opentelemetry-sdk` extra.
"""

from __future__ import annotations

import os
import threading
from _thread import LockType, allocate_lock
from collections.abc import Callable
from contextlib import suppress
from importlib import import_module
from queue import SimpleQueue
from typing import TYPE_CHECKING, Protocol
from weakref import ReferenceType, ref

from .._threads import started
from ._compat import _installed_provider

#: Whether message content is recorded. Set by `tarvon_observe.init`.
_capture_content = False


def flush_tracing(*, timeout_millis: int = 5000) -> None:
    """Have the provider export its pending spans, waiting at most `timeout_millis`."""
    provider = _installed_provider()
    if provider is None or not hasattr(provider, "force_flush"):
        return
    _flusher.flush(provider.force_flush, timeout_millis)


class _Flusher:
    """One thread that flushes for every caller, so that a caller can walk away from a hung backend.

    The SDK's batch processor ignores its timeout, and only another thread can be walked away from;
    a thread for each flush would cost more than the rest of a run. A flush serves every caller
    whose request it took. A caller that gives up first withdraws its request, so that a hung
    backend leaves at most one flush waiting behind it, for the callers that are still waiting.
    """

    def __init__(self) -> None:
        self._requests: SimpleQueue[_Request] = SimpleQueue()
        self._thread: threading.Thread | None = None
        # Callers that come at once would each start a thread. Reentrant for a signal handler that
        # flushes while its thread is starting the flushing thread.
        self._starting = threading.RLock()
        self._new_latch: Callable[[], _Latch]

    def flush(self, force_flush: Callable[[int], object], timeout_millis: int) -> None:
        if not self._running():
            return
        claim, done, latch = allocate_lock(), allocate_lock(), self._new_latch()
        done.acquire()
        self._requests.put((claim, done, ref(latch), force_flush, timeout_millis))
        if latch.watch():  # A quick flush is seen done without sleeping; a slow one, on `done`.
            return
        # Not kept through the wait, where a child forked meanwhile would keep it for good.
        del latch
        if not done.acquire(timeout=max(timeout_millis, 0) / 1000):
            claim.acquire(False)  # Too late if the flush has taken it, which does no harm.

    def _running(self) -> bool:
        if self._thread is not None and self._thread.is_alive():
            return True
        with self._starting:
            return self._start()

    def _start(self) -> bool:
        if self._thread is not None and self._thread.is_alive():
            return True
        # Found now, as the extension loads this package while it loads.
        self._new_latch = import_module("tarvon_observe.context")._FlushLatch
        thread = threading.Thread(target=self._serve, name="tarvon-flush-tracing", daemon=True)
        if not started(thread.start):  # at interpreter exit, where the SDK flushes by itself
            return False
        self._thread = thread
        return True

    def _serve(self) -> None:
        while True:
            self._serve_from(self._requests.get())

    def _serve_from(self, first: _Request) -> None:
        # A function of its own, so that no request outlives it: the thread never ends, and what
        # its frame held would be there at the interpreter's exit.
        requests = [first]
        while not self._requests.empty():
            requests.append(self._requests.get())
        taken = [request for request in requests if request[0].acquire(False)]
        if not taken:
            return
        *_, force_flush, timeout_millis = taken[-1]  # the provider installed most recently
        with suppress(Exception):
            force_flush(timeout_millis)
        for _, done, watched, _, _ in taken:
            done.release()
            # Held for the call alone, as the caller may end the process as soon as it sees it.
            (watched() or _Gone).open()


# A request: the lock that the flush or its caller takes first, the lock released and the latch
# opened when the flush is done, and what to flush with which timeout. The latch is held by its
# caller alone: a request can outlive the interpreter in a flush that hangs, and a latch held there
# would be reported as leaked.
_Request = tuple[LockType, LockType, "ReferenceType[_Latch]", Callable[[int], object], int]


class _Latch(Protocol):
    """Opened by the thread that flushed. `watch` waits for that a short while, without the GIL,
    and tells whether it came: a lock would take longer to wake the caller."""

    def open(self) -> None: ...
    def watch(self) -> bool: ...


class _Gone:
    """Stands in for a latch whose caller has stopped watching it."""

    @staticmethod
    def open() -> None:
        pass


_flusher = _Flusher()


def _after_fork_in_child() -> None:
    global _flusher
    _flusher = _Flusher()  # The thread did not come along, and its queue's lock may be held.


os.register_at_fork(after_in_child=_after_fork_in_child)


if TYPE_CHECKING:
    from .processor import TarvonSpanProcessor as TarvonSpanProcessor
else:

    def __getattr__(name):
        if name != "TarvonSpanProcessor":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from .processor import TarvonSpanProcessor

        return TarvonSpanProcessor
