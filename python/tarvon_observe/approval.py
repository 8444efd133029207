"""Asks an `on_policy_block` handler whether blocked work may go ahead all the same."""

from __future__ import annotations

import contextvars
import inspect
import threading
from collections.abc import Awaitable, Callable
from dataclasses import dataclass

from ._threads import started
from .errors import PolicyViolationError

BlockHandler = Callable[[PolicyViolationError], object]


@dataclass(frozen=True)
class ApprovalDecision:
    """The outcome. A handler approves by returning True, or an object whose `approved` is True."""

    approved: bool


_LOOP_IS_WAITING = (
    "The on_policy_block handler is asynchronous, but it is asked from inside the running event "
    "loop of this thread, which waits for its answer and so cannot run it. Give a plain handler, "
    "or ask outside the loop: enter the run with `async with` rather than `with`, and record code "
    "that needs review outside `async with` or on another thread."
)
_NO_THREAD = (
    "The on_policy_block handler is asynchronous, and no thread can start to wait for its answer "
    "once the interpreter is ending. Give a plain handler."
)


def handle_policy_block_sync(
    handler: BlockHandler, error: PolicyViolationError
) -> ApprovalDecision:
    """Ask a plain or asynchronous handler and wait. What it raises reaches the caller.

    Raises `RuntimeError` for an asynchronous handler inside a running event loop: whatever it
    awaits of that loop would never come, because the loop is waiting for this call.
    """
    answer = handler(error)
    if not inspect.isawaitable(answer):
        return _decide(answer)
    if _loop_is_running():
        _abandon(answer)
        raise RuntimeError(_LOOP_IS_WAITING)
    return _decide(_wait_for(answer))


async def handle_policy_block(
    handler: BlockHandler, error: PolicyViolationError
) -> ApprovalDecision:
    """Ask a plain or asynchronous handler. What it raises reaches the caller."""
    answer = handler(error)
    return _decide(await answer if inspect.isawaitable(answer) else answer)


def _decide(answer: object) -> ApprovalDecision:
    # Truth value will not do: "no" is true, and so is a coroutine that nobody awaited.
    return ApprovalDecision(getattr(answer, "approved", answer) is True)


def _loop_is_running() -> bool:
    import asyncio

    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return False
    return True


def _abandon(answer: Awaitable[object]) -> None:
    """Stops what the handler started, so that nobody is asked once the question has failed."""
    import asyncio

    if inspect.iscoroutine(answer):
        answer.close()
    elif isinstance(answer, asyncio.Future):
        answer.cancel()


def _wait_for(answer: Awaitable[object]) -> object:
    """Await on a thread of its own, leaving alone the event loop that this one may have set."""
    import asyncio
    from concurrent.futures import Future

    outcome: Future[object] = Future()

    async def settle() -> None:
        try:
            outcome.set_result(await answer)
        except BaseException as error:
            outcome.set_exception(error)

    # A daemon, so that an unanswered question does not keep the process alive after Ctrl-C.
    context = contextvars.copy_context()
    settling = settle()
    thread = threading.Thread(target=context.run, args=(asyncio.run, settling), daemon=True)
    if not started(thread.start):
        settling.close()
        _abandon(answer)
        raise RuntimeError(_NO_THREAD)
    return outcome.result()
