"""Closes the runs that are still open when the process exits or a signal kills it.

Only the main thread can install a signal handler, and an application may run all its agents on
other threads. So the signals are claimed on import, and again whenever a run is registered.
Nothing here takes a lock: a signal handler could find it held by the code that it interrupted.

A run's start and its exit each hold a mark while they are under way. A fatal signal lets them
finish before it ends the process, since the run that one of them leaves off would stay open for
good: a start may have stored the run without the run knowing its id yet, and an exit has taken
the run over from the finalizer. Once the runs have been finalized, no other thread starts one.

The extension keeps the marks, so that a run's start and exit call nothing here for them. It tells
`under_way` of a new one only while a fatal signal waits; to learn when a mark ends, this module
gives it an `Underway` to hold, and watches that with a weak reference.
"""

from __future__ import annotations

import _signal  # type: ignore[import-not-found]
import _thread
import atexit
import gc
import os
import signal
import sys
import threading
import time
import weakref
from collections.abc import Generator, Iterator
from contextlib import contextmanager, suppress
from functools import partial
from types import FrameType
from typing import Any, Protocol, cast

from . import _store


class Run(Protocol):
    client: object

    def _emergency_finalize(self) -> None: ...


class Underway(list[Any]):
    """A start or an exit of a run under way: the run and the thread. Given to its mark to hold, it
    dies as the mark ends. A list, so that making one runs no Python code."""

    __slots__ = ("__weakref__",)

    @property
    def run(self) -> Run:
        return cast(Run, self[0])

    @property
    def thread(self) -> int:
        return cast(int, self[1])


_SIGNALS = (signal.SIGTERM, signal.SIGINT)
_EXTENSION = "tarvon_observe.context"
_get_ident = _thread.get_ident
_JOIN = threading.Thread.join.__code__
# Where the waits of events, queues, barriers and futures wait, none of which names the thread that
# is to end it.
_CONDITION_WAIT = threading.Condition.wait.__code__
# How long the end of the process waits for a start or an exit that uses a client other than the
# package's own, whose sends the store's deadline bounds; and how long a signal's handler waits for
# those of other threads before it leaves them to a watchdog. Counted from the first fatal signal,
# or else from the end's first finalize. The package's own client is waited for twice as long:
# its waits for the store are bounded, but not the policy's time, nor the runs that finalizers
# open in the middle of its writes, which may open more.
_PATIENCE_S = 10.0
_POLL_S = 0.005
# How long a thread that starts a run once the runs are finalized looks closely for the main thread
# to wait for it, and how often it looks after that, until the end's patience is over.
_WAIT_GRACE_S = 0.5
_LATER_POLL_S = 0.05

_runs: dict[int, Run] = {}  # by identity, outermost first
# The runs that the end has completed, for what is recorded into them before the process ends.
_completed_by_the_end: list[weakref.ref[Any]] = []
_enders: list[weakref.ref[Underway]] = []
# The ender that the mark of each run's start or exit on the main thread holds, by the run's id.
_armed: dict[int, weakref.ref[Underway]] = {}
_finalizing = False
_ending = False  # the runs have been finalized once, and the process is on its way out
_ending_since = 0.0  # on the monotonic clock
_signalled_since = 0.0  # when the first fatal signal came, on the monotonic clock
_watching = False
_at_exit = False  # the finalize as the interpreter exits is under way
_fatal_signal: int | None = None
_held: list[int] = []  # signals that arrived while the runs were being finalized
_forking = threading.local()
# The runs whose starts look for the main thread to wait for them at exit, by their ids: nothing of
# them is stored yet, so the end need not wait for those starts.
_looking: set[int] = set()
# Where a look last found the main thread staying in one call, as it waits in C.
_main_waits_at: tuple[int, int, int] | None = None


def register(run: Run, awaitable: bool = False) -> object:
    """Have `run` finalized if the process ends before it is unregistered. Its start has been
    marked as under way already, and stays so until the caller drops the mark.

    Once the process is ending, another thread waits here for the end, as it would start a run that
    nothing finalizes, unless the main thread comes to wait for it at interpreter exit, or the
    end's patience is over first. So does the main thread that a fatal signal is about to end. An
    `awaitable` start in a running event loop waits instead by awaiting what is returned, which
    never ends: the loop goes on with the starts and exits of its other tasks, which the end waits
    for. A thread that the end waits for goes on, and its run is finalized as soon as it has
    started.
    """
    _runs[id(run)] = run
    # Asked only now: a finalizer that began before the mark was made waits for it.
    if _ending and not _awaited_by_the_end(run, awaitable):
        asyncio = sys.modules.get("asyncio")
        if awaitable and asyncio and (loop := asyncio.events._get_running_loop()):
            return _started_once_waited_for(run, loop)
        if not _waited_for_soon(run, awaitable):
            _unregister(run, let_go=True)  # as the end of the start would let go
            _wait_for_the_end()
    _go_on(run)
    return None


def _go_on(run: Run) -> None:
    """The start goes on. Once the process is ending, its run is finalized as soon as it has
    started."""
    if _ending:
        starting = Underway((run, _get_ident()))
        if _marks()._keep_with_mark(run, starting):
            _enders.append(weakref.ref(starting, lambda _: run._emergency_finalize()))
    # Most starts find the signals as the last one left them: a look from the extension tells.
    if not _store.extension._signals_settled(_SIGNALS, _on_signal):
        _claim_signals()


async def _started_once_waited_for(run: Run, loop: Any) -> None:
    """An awaitable start at the end of the process goes on if the main thread comes to wait for its
    thread within a moment, as `_waited_for_soon` has a blocking one do, and otherwise waits for the
    end. It looks between the loop's other tasks, which go on meanwhile."""
    asyncio = sys.modules["asyncio"]
    looks = _looks_for_a_wait(run)
    try:
        while True:
            await asyncio.sleep(next(looks))
    except StopIteration as looked:
        if looked.value:
            _go_on(run)
            return
    except BaseException:
        _unregister(run, let_go=True)  # cancelled as it looked: it starts no run
        raise
    finally:
        looks.close()
    _unregister(run, let_go=True)
    await loop.create_future()


def _awaited_by_the_end(run: Run, awaitable: bool) -> bool:
    """Whether the end of the process waits for this thread to go on, as it starts a run: the main
    thread at interpreter exit or in the finalize itself, a thread that the main thread waits for
    there, or that such a thread joins, in an atexit handler that comes after the finalizer, and
    any thread in the middle of another start or exit, or of a write to the store, in which a
    finalizer of the user's starts it. An awaitable start is never inside another start or exit,
    as a finalizer cannot await: the others of its thread are those of other tasks, waiting for
    their sends."""
    thread = _get_ident()
    if thread == threading.main_thread().ident and (_fatal_signal is None or _finalizing):
        return True
    if _fatal_signal is None and _waited_for_by_the_main_thread():
        return True
    if _store.writing():
        return True
    held = (mark for mark in _still_underway() if mark.run is not run)  # but its own start
    return not awaitable and any(mark.thread == thread for mark in held)


def _waited_for_soon(run: Run, awaitable: bool) -> bool:
    """Whether the main thread comes to wait for this thread before the end's patience is over, as
    one that has just started it or handed it work would: it may not be waiting yet as the thread
    starts its run. Only at interpreter exit. An awaitable start outside a running loop has no
    other task to end."""
    if awaitable:
        return False
    looks = _looks_for_a_wait(run)
    context = _waits_for_the_end()
    try:
        while True:
            context._nap_waiting_for_the_end(next(looks))
    except StopIteration as looked:
        return bool(looked.value)
    finally:
        context._waiting_for_the_end(False)
        looks.close()


def _wait_for_the_end() -> None:
    """Sleeps until the process ends. The main thread, which only a fatal signal's end brings here,
    sleeps where that signal's handler runs."""
    if _get_ident() == threading.main_thread().ident:
        while True:
            time.sleep(60)
    context = _waits_for_the_end()
    while True:
        context._nap_waiting_for_the_end(60)


def _waits_for_the_end() -> Any:
    """Counts this thread among those that wait for the end of the process, whose naps the extension
    keeps from the interpreter's own end (`watch_the_end_of_the_exit_handlers`, `host/runtime.h`),
    and returns the extension."""
    context = cast(Any, _store.extension)  # loaded: it starts the runs
    context._waiting_for_the_end(True)
    return context


def _looks_for_a_wait(run: Run) -> Generator[float, None, bool]:
    """Looks for the main thread to wait for this thread, and yields between looks how long the
    caller is to sleep. A main thread that stays in one call of an atexit handler after the
    finalizer for a whole moment is waiting too, in C, as on a simple queue or a lock, where no
    frame says for what: it may be for this thread.

    Closely for the first moment, in which a main thread that has just started or handed work to
    this thread comes to wait for it, and then less often: a handler may do work of its own before
    it joins the thread. Once the end's patience is over it goes on regardless, as a handler that
    polls for the thread in Python code shows no wait, and would wait for ever. False only once a
    fatal signal comes, which ends the process."""
    global _main_waits_at
    if _fatal_signal is not None:
        return False
    # Found so already by an earlier look: each run that a worker starts for it would wait again.
    if (at := _where_the_main_thread_is()) is not None and at == _main_waits_at and not _finalizing:
        return True
    _looking.add(id(run))
    try:
        poll, first = _POLL_S, True
        while _fatal_signal is None and (first or _patient()):
            looked_until = time.monotonic() + _WAIT_GRACE_S
            stuck_at = _where_the_main_thread_is()
            while time.monotonic() < looked_until:
                yield poll
                if _fatal_signal is not None:
                    return False
                if _waited_for_by_the_main_thread():
                    return True
                if stuck_at != _where_the_main_thread_is():
                    stuck_at = None
            if stuck_at is not None and not _finalizing:
                _main_waits_at = stuck_at
                return True
            poll, first = _LATER_POLL_S, False
        return _fatal_signal is None
    finally:
        _looking.discard(id(run))


def _where_the_main_thread_is() -> tuple[int, int, int] | None:
    """The main thread's innermost frame, its code and the instruction that it is at, which stay as
    they are for as long as it is in one call of C code."""
    frame = sys._current_frames().get(cast(int, threading.main_thread().ident))
    return None if frame is None else (id(frame), id(frame.f_code), frame.f_lasti)


def _waited_for_by_the_main_thread() -> bool:
    """Whether the main thread is waiting in `Thread.join` for this thread, or for one that waits
    so for it, and so on; or whether it or such a thread waits on a condition, as for an event, a
    queue or a future, which any thread may be the one to end. At interpreter exit nothing else
    waits for it: the process ends it where it stands once the atexit handlers are done, so a
    thread that nobody waits for must not begin a run that it could leave open. A condition that the
    finalize itself waits on, in a client's send, is none that a new run could end."""
    this = threading.current_thread()
    frames = sys._current_frames()
    # Never walked, and kept it would make a cycle with this call's frame, which would hold the
    # frames below it until a collection: the start's `Underway` among them, and with it the
    # finalize that is to follow the start.
    frames.pop(_get_ident(), None)
    waiting, seen = [threading.main_thread()], set()
    while waiting:
        thread = waiting.pop()
        if thread is this:
            return True
        if thread.ident in seen:
            continue
        seen.add(thread.ident)
        frame = frames.get(cast(int, thread.ident))
        while frame is not None:
            if frame.f_code is _CONDITION_WAIT and not _finalizing:
                return True
            joined = frame.f_locals.get("self") if frame.f_code is _JOIN else None
            if isinstance(joined, threading.Thread):
                waiting.append(joined)
            frame = frame.f_back
    return False


def keep(left: Run) -> None:
    """Have what an exit could not store sent as the process ends. Unlike a run's start, this
    never waits for the end: the exit that leaves it is under way, and the end waits for that."""
    _runs[id(left)] = left


def ending() -> bool:
    """Whether the runs have been finalized once, and the process is on its way out."""
    return _ending


def for_good() -> bool:
    """Whether what the finalize cannot store now is lost, and named so: a fatal signal is ending
    the process, or the interpreter is exiting, and no run's exit is to send it later."""
    return _fatal_signal is not None or _at_exit


def unregister(run: Run) -> None:
    """Called by the extension, which also ends the wait for the run's start or exit: the run's
    completion has been sent, or its start failed."""
    _runs.pop(id(run), None)


def _unregister(run: Run, *, let_go: bool = False) -> None:
    """`unregister`, and the end of the wait for the run's start or exit, which the extension adds
    to its own calls. With `let_go`, what their marks hold is released at once."""
    unregister(run)
    _marks()._drop_marks(run, let_go)


def under_way(run: Run) -> None:
    """The extension has just marked a start or an exit of `run` as under way, on this thread,
    while a fatal signal waits."""
    _end_with(Underway((run, _get_ident())))


def _marks() -> Any:
    """The extension, which keeps the marks. Loaded after this module, and before any run."""
    return _store.extension


def _still_underway() -> list[Underway]:
    context = _store.extension  # None while the package is being loaded
    return [Underway(mark) for mark in context._marks_under_way()] if context else []


def _end_with(mark: Underway) -> None:
    """Once a fatal signal waits for a start or an exit of the main thread's, its end ends the
    process, before the thread runs on. Only then: a Ctrl-C in the callback would be lost.

    Each finalize asks this again of every mark that it waits for, so a mark that holds an ender
    already is given no other: the tasks of a loop all start and exit on the main thread, and each
    end would otherwise call the finalize once more for every end before it, for ever."""
    key = id(mark.run)  # the run outlives the ender, which holds it
    if mark.thread != threading.main_thread().ident:
        return
    if (armed := _armed.get(key)) is not None and armed() is not None:
        return
    ender = weakref.ref(mark, partial(_ended_with, key))
    if _marks()._keep_with_mark(mark.run, mark):
        _armed[key] = ender


def _ended_with(key: int, ender: weakref.ref[Underway]) -> None:
    if _armed.get(key) is ender:
        del _armed[key]
    _ended(ender)


def _ended(_: object) -> None:
    if not _finalizing:
        _finalize_all()


def _is_underway(run: Run) -> bool:
    return any(mark.run is run for mark in _still_underway())


def _patient(patience: float | None = None) -> bool:
    since = _ending_since if _fatal_signal is None else _signalled_since
    return time.monotonic() - since < (_PATIENCE_S if patience is None else patience)


def may_still_send(client: object) -> bool:
    """Whether what an exit left for `client` may still be sent. As the process ends, the package's
    own client bounds its sends by the store's deadline; any other may take as long as it likes
    over each, and its sends share the wait that the end gives such a client."""
    from .client import TarvonObserveClient  # imported already, which the package did first

    return not _ending or type(client) is TarvonObserveClient or _patient()


def _worth_waiting_for(marks: list[Underway]) -> bool:
    """Whether the end of the process should go on waiting for the starts and exits under way."""
    if not marks:
        return False
    if _patient():
        return True
    from .client import TarvonObserveClient  # imported already, which the package did first

    ours = all(type(mark.run.client) is TarvonObserveClient for mark in marks)
    return ours and _patient(2 * _PATIENCE_S)


def _claim_signals() -> None:
    """Take the signals that would kill the process outright.

    Python's own SIGINT handler is not such a case: its KeyboardInterrupt unwinds the run's block.
    """
    for signum in _SIGNALS:
        # signal.getsignal() spends microseconds on trying to turn the handler into an enum.
        if _signal.getsignal(signum) == _signal.SIG_DFL:
            try:
                signal.signal(signum, _on_signal)
            except ValueError:  # not the main thread, which claims them as it next runs Python
                if context := _store.extension:
                    context._claim_signals_on_the_main_thread(_claim_signals)
    _wake_the_main_thread_for_ours()


def _wake_the_main_thread_for_ours() -> None:
    """Python runs our handler on the main thread once that runs Python again, but the kernel may
    give the signal to any thread: a main thread that sleeps or waits would then put it off for
    good. So a signal that another thread takes wakes the main thread. Called once the extension
    has loaded, and at each start that finds something left to do: a handler of ours that was set
    again since, by the program putting it back or by the claim above, is Python's alone."""
    if (context := _store.extension) is None:
        return  # being loaded, and called again once it is
    on_main = _get_ident() == threading.main_thread().ident  # makes no thread object here
    for signum in _SIGNALS:
        if _signal.getsignal(signum) is _on_signal:
            context._wake_the_main_thread_by(signum, on_main)


def _on_signal(signum: int, frame: FrameType | None) -> None:
    global _fatal_signal, _signalled_since
    try:
        # The signal is not fatal if the application's handler is passing it on to the one that it
        # replaced, nor in process 1, which the kernel spares.
        if signal.getsignal(signum) is not _on_signal or os.getpid() == 1:
            return
    except BaseException:
        # A Ctrl-C whose handler cut the check short: the process would go on as if this signal
        # had never come. It ends by it once the starts and exits that the interrupt unwinds have
        # ended, even if the program catches the interrupt and goes on.
        if _fatal_signal is None:
            _signalled_since, _fatal_signal = time.monotonic(), signum
        _watch(_fatal_signal)
        raise
    if _fatal_signal is None:
        _signalled_since, _fatal_signal = time.monotonic(), signum
    if context := _store.extension:
        context._announce_marks(True)
    _finalize_all()


def _finalize_all() -> None:
    """Finalize the runs, innermost first, then die by the first signal received, if any.

    A run whose start or exit is under way is left to it, and finalized once that has ended. A
    signal lets the main thread's own start or exit finish, and ends the process when it has. It
    waits here for those of other threads for a while only, as this thread may hold something that
    they need; past that, a watchdog raises the signal again once they have ended.
    """
    global _finalizing, _ending, _ending_since
    if _finalizing:
        return  # The call that this one interrupts will see the signal when it has finished.
    held: dict[int, Any] = {}
    interrupted = waiting = False
    try:  # from the first step, or an interrupt here would leave every later call doing nothing
        _finalizing = True
        if not _ending:
            _ending_since, _ending = time.monotonic(), True
        if _runs or _still_underway():
            _hold_signals(held)
        _close_stranded_awaits()
        if _fatal_signal is not None and _runs:
            # No finalizer of the user's runs here meanwhile: one that entered a run and left more
            # such objects behind, for the next collection of this thread, would never let it end.
            _marks()._without_collector(_deliver)
        else:
            _deliver()
    except KeyboardInterrupt:
        # Come before the signals were held back, as a Ctrl-C that comes with the signal can: it
        # unwinds what it cut into first, since ending the process now would leave the runs
        # unstored, and the process ends by the signal once their starts and exits are done.
        interrupted = True
        raise
    finally:
        _finalizing = False
        if _fatal_signal is not None:
            if interrupted or _worth_waiting_for(_still_underway()):
                for mark in _still_underway():
                    _end_with(mark)
                _watch(_fatal_signal)
                waiting = not interrupted
            else:
                _send_what_came_after()
                signal.signal(_fatal_signal, signal.SIG_DFL)
                os.kill(os.getpid(), _fatal_signal)
        # A Ctrl-C stays held while the signal waits for a start or an exit to end the process:
        # raised into an exit that it lets finish, it would cut that exit short after all.
        if not waiting:
            _release_signals(held)


def _deliver() -> None:
    with _dying():
        _finalize_settled()
    # A start or an exit that the finalize passed over may have ended while it finalized the
    # others, or may yet, and may have started or left runs meanwhile.
    while _left_to_finalize() and _waited_for_other_threads():
        with _dying():
            _finalize_settled()


def _finalize_at_exit() -> None:
    """The finalize as the interpreter exits. A signal that waits there for the starts and exits
    of other threads cannot leave the rest to the watchdog: the interpreter ends next, and stops
    it, and the process would end as if no signal had come, with their runs left open. So this
    waits for them here, for as long again as a signal waits for another client's, and then ends
    the process by the signal. A Ctrl-C meanwhile waits, as it does in the finalize: raised in the
    wait, it would end the handler, and the process would end as if neither had come."""
    global _at_exit
    with signals_held():
        try:
            _at_exit = True
            _finalize_all()
        finally:
            _at_exit = False
        main, waited_until = threading.main_thread().ident, time.monotonic() + _PATIENCE_S
        while _fatal_signal is not None and _worth_waiting_for(marks := _still_underway()):
            if time.monotonic() > waited_until or any(mark.thread == main for mark in marks):
                break  # one left in a loop that no longer runs would never end
            time.sleep(_POLL_S)
        if _fatal_signal is not None:
            _finalize_all()  # ends the process, unless a start or an exit is still under way
            _send_what_came_after()
            signal.signal(_fatal_signal, signal.SIG_DFL)
            os.kill(os.getpid(), _fatal_signal)
        _send_what_came_after()


def _waited_for_other_threads() -> bool:
    """Waits for the starts and exits of other threads, unless one of this thread's is under way,
    or a write to the store that they would wait for. A signal waits only so long: this thread may
    hold something else that they need. True once none that it waits for is left, even if none
    was."""
    main = threading.main_thread().ident
    marks = _still_underway()
    if marks and (_store.writing() or any(mark.thread == main for mark in marks)):
        return False
    # Holds no mark meanwhile, which would keep it from ever ending.
    while _worth_waiting_for(_awaited()) and (_fatal_signal is None or _patient()):
        time.sleep(_POLL_S)
    return not _awaited()


def _awaited() -> list[Underway]:
    """The starts and exits under way that the end waits for: not those of threads that look for
    the main thread to wait for them, which have stored nothing."""
    return [mark for mark in _still_underway() if id(mark.run) not in _looking]


def _left_to_finalize() -> bool:
    """Whether a run is left for the end to finalize, or a start or an exit under way that it waits
    for. The run of a thread that looks for the main thread to wait for it is not, unless the
    thread goes on with it."""
    marks = _still_underway()
    looking = {id(mark.run) for mark in marks if id(mark.run) in _looking}
    return len(looking) < len(marks) or any(key not in looking for key in _runs)


def _close_stranded_awaits() -> None:
    """Close the awaited starts and exits that an event loop which no longer runs left suspended,
    so that they leave their runs as a cancellation would, for the finalize to complete.

    Before 3.11, a second Ctrl-C while `asyncio.run` cancels its tasks ends the loop with them
    still waiting, and a program may stop its loop and go on without it, or end: their marks would
    keep the finalize from their runs for good, and the process from a signal that ends it.
    """
    asyncio: Any = sys.modules.get("asyncio")
    if asyncio is None or not _still_underway():
        return
    with suppress(Exception):  # what cannot be closed is left as it is
        tasks = getattr(asyncio.tasks, "_all_tasks", None) or asyncio.tasks._scheduled_tasks
        for task in list(tasks):
            if task.done() or task.get_loop().is_running():
                continue
            awaited = task.get_coro()
            while awaited is not None and not _is_ours(awaited):
                awaited = getattr(awaited, "cr_await", None) or getattr(
                    awaited, "gi_yieldfrom", None
                )
            if awaited is not None and awaited.__name__.endswith((".__aenter__", ".__aexit__")):
                awaited.close()


def _is_ours(awaitable: object) -> bool:
    kind = type(awaitable)
    return kind.__module__ == _EXTENSION and kind.__name__ == "coroutine"


def _finalize_settled() -> None:
    """Finalize the runs that no start or exit is under way for."""
    for run in reversed(_runs.copy().values()):
        if _is_underway(run):
            continue
        with suppress(BaseException):  # Whatever else goes wrong costs one run only.
            _wait_for_sends_elsewhere(run)
            run._emergency_finalize()
        # Asked again: an exit that another thread began meanwhile made the finalize do nothing.
        if not _is_underway(run):
            _unregister(run)
            if hasattr(run, "_send_what_came_after"):
                _completed_by_the_end.append(weakref.ref(run))  # nobody's parent for it


def _send_what_came_after() -> None:
    """As the process ends: what was recorded into the runs that the end completed, since it did,
    as other threads went on while it waited for their starts and exits, sent through the package's
    own client. What is left unsent then, or still on its way, is named."""
    from .client import TarvonObserveClient  # imported already, which the package did first

    for completed in _completed_by_the_end:
        with suppress(BaseException):
            if (run := completed()) is not None:
                # Only the package's own client bounds its sends; any other could never answer.
                run._send_what_came_after(type(run.client) is TarvonObserveClient)


def _wait_for_sends_elsewhere(run: Run) -> None:
    """Waits, for as long as for a start or an exit under way, while another thread sends some of
    the run's records: that send stores them, or gives them back for the finalize to send. Only for
    the sends under way as it begins: a thread that goes on recording makes more, one after the
    other, and would hold the end for all of its wait. Not in the middle of a write of this
    thread's, which the send would wait for."""
    sending = getattr(run, "_sending_elsewhere", None)  # the runs' only, of what is registered
    if sending is None or _store.writing():
        return
    # The records of each send, a list of their own that is held here, so that no later send's
    # can be taken for it.
    under_way = sending()
    while under_way and _patient():
        time.sleep(_POLL_S)
        still = {id(records) for records in sending()}
        under_way = [records for records in under_way if id(records) in still]


def _watch(signum: int) -> None:
    """Raises the signal on the main thread, where its handler runs, once the starts and exits
    under way have ended. Started by a signal handler, so it takes no lock.

    The interpreter's end stops the watchdog, and may come first, as an atexit handler that comes
    after the finalizer returns: the extension then ends the process by the signal once the
    interpreter has ended."""
    global _watching
    if _watching:
        return
    _watching = True
    main = threading.main_thread().ident
    if (context := _store.extension) is None:  # being loaded: no run has started
        _thread.start_new_thread(_watchdog, (_call, main, signum))
        return
    context._end_by_signal_at_last(signum)
    arguments = (_watchdog, context._with_collector, main, signum)
    _thread.start_new_thread(context._without_collector, arguments)


def _watchdog(unpaused: Any, main: int | None, signum: int) -> None:
    """Runs with the collector paused, which `unpaused` lifts only while it sleeps: a finalizer of
    the user's that ran here could enter a run, which would wait for the end, and the watchdog with
    it."""
    while True:
        unpaused(time.sleep, _POLL_S)
        if not _worth_waiting_for(_still_underway()):
            signal.pthread_kill(cast(int, main), signum)
            unpaused(time.sleep, 0.1)  # A new start or exit may have put the end off once more.


def _call(call: Any, *arguments: Any) -> Any:
    return call(*arguments)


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
        # A hold that this one did not take stands around it, as when it found no run to hold the
        # signals for: raised now, the signal would come straight back, for ever.
        if _signal.getsignal(_held[0]) is _hold:
            break
        if not _woke_its_loop(signum := _held.pop(0)):
            signal.raise_signal(signum)


def _woke_its_loop(signum: int) -> bool:
    """Whether the handler of `signum` is asyncio's, which does nothing: its event loop learns of
    the signal from the wakeup fd, which the signal wrote to as it came, even while it was held
    back. Raised again, it would reach the loop's handler twice."""
    events = sys.modules.get("asyncio.unix_events")
    return events is not None and _signal.getsignal(signum) is getattr(
        events, "_sighandler_noop", 0
    )


def _before_fork() -> None:
    # Python discards a handled signal that reaches a newborn child, which would then survive it.
    ours = {signum for signum in _SIGNALS if signal.getsignal(signum) is _on_signal}
    _forking.held_back = ours - signal.pthread_sigmask(signal.SIG_BLOCK, ours)


def _after_fork() -> None:
    signal.pthread_sigmask(signal.SIG_UNBLOCK, getattr(_forking, "held_back", ()))


def _after_fork_in_child() -> None:
    global _finalizing, _ending, _watching, _at_exit, _fatal_signal, _main_waits_at
    _finalizing, _ending, _watching, _at_exit, _fatal_signal = False, False, False, False, None
    _main_waits_at = None
    # The runs that the child inherited stay registered: their finalize sends what the child
    # recorded into them, as their exit in the child would, and completes none of them, which is
    # for the parent. What the parent's exits left, and the closes that it owes, are the parent's.
    context = _store.extension
    inherited = [
        item for item in _runs.items() if context and isinstance(item[1], context.TarvonContext)
    ]
    _runs.clear()
    _completed_by_the_end.clear()
    _runs.update(inherited)
    _enders.clear()  # first, so that the marks forgotten call nothing back
    _armed.clear()
    if context:
        context._forget_marks()
    _held.clear()
    _looking.clear()
    _after_fork()


atexit.register(_finalize_at_exit)
os.register_at_fork(
    before=_before_fork, after_in_parent=_after_fork, after_in_child=_after_fork_in_child
)
_claim_signals()
