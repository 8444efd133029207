"""Asks an `on_policy_block` handler whether blocked work may go ahead all the same."""

from __future__ import annotations

import contextvars
import inspect
import threading
from collections.abc import Awaitable, Callable
from dataclasses import dataclass

from .errors import PolicyViolationError

BlockHandler = Callable[[PolicyViolationError], object]


@dataclass(frozen=True)
class ApprovalDecision:
    """The outcome. A handler approves by returning True, or an object whose `approved` is True."""

    approved: bool


def handle_policy_block_sync(
    handler: BlockHandler, error: PolicyViolationError
) -> ApprovalDecision:
    """Ask a plain or asynchronous handler and wait. What it raises reaches the caller."""
    answer = handler(error)
    return _decide(_wait_for(answer) if inspect.isawaitable(answer) else answer)


async def handle_policy_block(
    handler: BlockHandler, error: PolicyViolationError
) -> ApprovalDecision:
    """Ask a plain or asynchronous handler. What it raises reaches the caller."""
    answer = handler(error)
    return _decide(await answer if inspect.isawaitable(answer) else answer)


def _decide(answer: object) -> ApprovalDecision:
    # Truth value will not do: "no" is true, and so is a coroutine that nobody awaited.
    return ApprovalDecision(getattr(answer, "approved", answer) is True)


def _wait_for(answer: Awaitable[object]) -> object:
    """Await on a thread of its own, since this one may be in the middle of running a loop."""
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
    threading.Thread(target=context.run, args=(asyncio.run, settle()), daemon=True).start()
    return outcome.result()
