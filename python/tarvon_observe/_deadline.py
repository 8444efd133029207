"""Calls to an outside service that end by a deadline, however slowly the service answers.

A client library's time-out bounds each read, so a server that sends a byte now and then holds the
caller for as long as it likes. Here the call runs on a thread of its own, and the caller stops
waiting at the deadline; the thread ends with the connection, which the caller then closes.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any

from ._threads import started

#: How long a remembered fact waits for its embedding, all told.
EMBEDDING_SECONDS = 10.0


def create_embedding(create: Callable[..., Any], **request: Any) -> Any:
    """`create(**request)`, or `TimeoutError` once `EMBEDDING_SECONDS` have passed."""
    return _within(EMBEDDING_SECONDS, create, request)


def _within(seconds: float, function: Callable[..., Any], keywords: dict[str, Any]) -> Any:
    outcome: dict[str, Any] = {}

    def call() -> None:
        try:
            outcome["value"] = function(**keywords)
        except BaseException as error:  # handed to the caller, whatever it is
            outcome["error"] = error

    worker = threading.Thread(target=call, name="tarvon-observe deadline", daemon=True)
    if not started(worker.start):
        raise RuntimeError("no thread can wait for the answer once the interpreter is ending")
    worker.join(seconds)
    if worker.is_alive():
        raise TimeoutError(f"no answer within {seconds:g} seconds")
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome["value"]
