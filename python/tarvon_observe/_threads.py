"""The start of the package's own threads, which may be asked for as the interpreter ends."""

from __future__ import annotations

import sys
from collections.abc import Callable


def started(start: Callable[[], object]) -> bool:
    """Whether `start()`, which starts a thread, did: none starts once the interpreter is ending.

    From 3.12 a start then raises `RuntimeError`. Before, the thread is made but never runs, and
    the start waits for ever for it to say that it has begun: a finalizer that the interpreter's
    last collection runs could keep the process from ending.
    """
    if sys.is_finalizing():
        return False
    try:
        start()
    except RuntimeError:
        return False
    return True
