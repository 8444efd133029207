"""OpenTelemetry spans for a run, sent to whichever provider the application installs.

This package never installs a provider. It owns the content-capture switch and the flush at the
end of a run, and exports `TarvonSpanProcessor`, which needs the `opentelemetry-sdk` extra.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable
from contextlib import suppress
from typing import TYPE_CHECKING

from ._compat import _installed_provider

#: Whether message content is recorded. Set by `tarvon_observe.init`.
_capture_content = False

_last_flush: threading.Thread | None = None


def flush_tracing(*, timeout_millis: int = 5000) -> None:
    """Have the provider export its pending spans, waiting at most `timeout_millis`."""
    global _last_flush
    provider = _installed_provider()
    if provider is None or not hasattr(provider, "force_flush"):
        return
    deadline = time.monotonic() + timeout_millis / 1000

    # Queue behind an unfinished flush, so that a hung backend does not cost a thread for each run.
    if _last_flush is not None and not _finishes_by(_last_flush, deadline):
        return

    # The SDK's batch processor ignores its timeout; only another thread can be walked away from.
    flush = threading.Thread(
        target=_flush_quietly,
        args=(provider.force_flush, timeout_millis),
        name="tarvon-flush-tracing",
        daemon=True,
    )
    try:
        flush.start()
    except RuntimeError:  # No new threads at interpreter exit, where the SDK flushes by itself.
        return
    _last_flush = flush
    _finishes_by(flush, deadline)


def _finishes_by(thread: threading.Thread, deadline: float) -> bool:
    thread.join(deadline - time.monotonic())
    return not thread.is_alive()


def _flush_quietly(force_flush: Callable[[int], object], timeout_millis: int) -> None:
    with suppress(Exception):
        force_flush(timeout_millis)


if TYPE_CHECKING:
    from .processor import TarvonSpanProcessor as TarvonSpanProcessor
else:

    def __getattr__(name):
        if name != "TarvonSpanProcessor":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from .processor import TarvonSpanProcessor

        return TarvonSpanProcessor
