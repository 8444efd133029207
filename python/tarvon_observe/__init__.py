"""Wrap each run of an AI agent to record what it does and to let policies stop it."""

# Importing the finalizer claims SIGTERM, which only the main thread can do. It follows the client
# so that, at exit, open runs are completed before the store is closed.
from .client import ControlPlaneClient, RunEnd, TarvonObserveClient  # isort: skip
from . import _finalizer as _finalizer
from ._init import init
from .context import (
    HumanTurn,
    TarvonContext,
    generate_session_id,
    remote_parent_scope,
    session_scope,
)
from .errors import NotStoredError, PolicyViolationError
from .types import PolicyCheckResult, RunCompletion, RunInfo

from . import _store, context as _context  # isort: skip

# The store, the client and the finalizer call the extension, which loads after them. They are given
# it here: a finalizer that runs once the interpreter has emptied `sys.modules` can find no module
# by name.
_store.extension = _context
_finalizer._wake_the_main_thread_for_ours()

__all__ = [
    "ControlPlaneClient",
    "HumanTurn",
    "NotStoredError",
    "PolicyCheckResult",
    "PolicyViolationError",
    "RunCompletion",
    "RunEnd",
    "RunInfo",
    "TarvonContext",
    "TarvonObserveClient",
    "generate_session_id",
    "init",
    "remote_parent_scope",
    "session_scope",
]
