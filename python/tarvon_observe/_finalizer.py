"""Closes the runs that are still open when the process exits or a signal kills it.

Only the main thread can install a signal handler, and an application may run all its agents on
other threads. So the signals are claimed on import, and again whenever a run is registered.
Nothing here takes a lock: a signal handler could find it held by the code that it interrupted.
"""

from __future__ import annotations

import _signal  # type: ignore[import-not-found]
import atexit
import gc
import os
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from types import FrameType
from typing import Any, Protocol

from . import _store


class Run(Protocol):
    def _emergency_finalize(self) -> None: ...


_SIGNALS = (signal.SIGTERM, signal.SIGINT)

_runs: dict[int, Run] = {}  # by identity, outermost first
_finalizing = False
_fatal_signal: int | None = None
_held: list[int] = []  # signals that arrived while the runs were being finalized
_forking = threading.local()


def register(run: Run) -> None:
    """Have `run` finalized if the process ends before it is unregistered."""
    _runs[id(run)] = run
    _claim_signals()


def unregister(run: Run) -> None:
    _runs.pop(id(run), None)


def _claim_signals() -> None:
    """Take the signals that would kill the process outright.

    Python's own SIGINT handler is not such a case: its KeyboardInterrupt unwinds the run's block.
    """
    for signum in _SIGNALS:
        # signal.getsignal() spends microseconds on trying to turn the handler into an enum.
        if _signal.getsignal(signum) == _signal.SIG_DFL:
            with suppress(ValueError):  # not the main thread
                signal.signal(signum, _on_signal)


def _on_signal(signum: int, frame: FrameType | None) -> None:
    global _fatal_signal
    # The signal is not fatal if the application's handler is passing it on to the one that it
    # replaced, nor in process 1, which the kernel spares.
    if signal.getsignal(signum) is not _on_signal or os.getpid() == 1:
        return
    _fatal_signal = _fatal_signal or signum
    _finalize_all()


def _finalize_all() -> None:
    """Finalize the runs, innermost first, then die by the first signal received, if any."""
    global _finalizing
    if _finalizing:
        return  # The call that this one interrupts will see the signal when it has finished.
    held: dict[int, Any] = {}
    try:  # from the first step, or an interrupt here would leave every later call doing nothing
        _finalizing = True
        if _runs:
            _hold_signals(held)
        with _dying():
            for run in reversed(_runs.copy().values()):
                with suppress(BaseException):  # Whatever else goes wrong costs one run only.
                    run._emergency_finalize()
                unregister(run)
    finally:
        _finalizing = False
        if _fatal_signal is not None:
            signal.signal(_fatal_signal, signal.SIG_DFL)
            os.kill(os.getpid(), _fatal_signal)
        _release_signals(held)


@contextmanager
def _dying() -> Iterator[None]:
    """While a signal kills the process, the delivery goes first: the embedded store puts off what
    can wait, and so does the collector, which would walk every buffered record."""
    if _fatal_signal is None or not _runs:
        yield
        return
    collecting = gc.isenabled()
    gc.disable()
    try:
        with _store.last_delivery():
            yield
    finally:
        if collecting:
            gc.enable()


@contextmanager
def signals_held() -> Iterator[None]:
    """Ctrl-C and SIGTERM wait until the block ends, where they would leave another thread stuck.

    Python's own locks and pools take and release their locks in Python code: an interrupt in
    between leaves the lock held, and the threads that want it wait for good.
    """
    held: dict[int, Any] = {}
    try:
        if threading.current_thread() is threading.main_thread():  # the only one where they run
            _hold_signals(held)
        yield
    finally:
        if held:
            _release_signals(held)


def _hold_signals(replaced: dict[int, Any]) -> None:
    """Keep a Ctrl-C or SIGTERM from cutting a delivery or a hand-off short: it waits until the end.

    Notes in `replaced` each handler that it replaces, as it goes. A signal to our own handler needs
    no holding back, as that only notes it while the runs are being finalized.
    """
    for signum in _SIGNALS:
        handler = _signal.getsignal(signum)
        if handler is not None and handler is not _on_signal:  # None: not set from Python
            replaced[signum] = handler  # first, so that an interrupt cannot lose it
            with suppress(ValueError):  # not the main thread
                signal.signal(signum, _hold)


def _hold(signum: int, frame: FrameType | None) -> None:
    _held.append(signum)


def _release_signals(replaced: dict[int, Any]) -> None:
    """Gives the handlers back and raises what arrived meanwhile, unless a hold around this one
    still stands: that one raises it when it ends. A handler that the application set meanwhile
    stays, and is the one raised to."""
    for signum, handler in replaced.items():
        if _signal.getsignal(signum) is _hold:
            with suppress(ValueError):  # not the main thread, so it was never replaced
                signal.signal(signum, handler)
    while _held and _hold not in replaced.values():
        signal.raise_signal(_held.pop(0))


def _before_fork() -> None:
    # Python discards a handled signal that reaches a newborn child, which would then survive it.
    ours = {signum for signum in _SIGNALS if signal.getsignal(signum) is _on_signal}
    _forking.held_back = ours - signal.pthread_sigmask(signal.SIG_BLOCK, ours)


def _after_fork() -> None:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, getattr(_forking, "held_back", ()))


def _after_fork_in_child() -> None:
    global _finalizing, _fatal_signal
    _finalizing, _fatal_signal = False, None
    _runs.clear()
    _held.clear()
    _after_fork()


atexit.register(_finalize_all)
os.register_at_fork(
    before=_before_fork, after_in_parent=_after_fork, after_in_child=_after_fork_in_child
)
_claim_signals()
