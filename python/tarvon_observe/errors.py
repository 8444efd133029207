"""The error with which a policy stops a run, and the one with which a send keeps its verdict."""

from __future__ import annotations

from .types import PolicyCheckResult


class PolicyViolationError(Exception):
    """A policy blocked the run. The error's text is the reason alone."""

    def __init__(self, reason: object, result: PolicyCheckResult | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.result = result


class NotStoredError(Exception):
    """A send stored nothing, though the control plane judged what it carried.

    `answer` is what the send would have returned. The run acts on it as on any answer, and keeps
    the records for a later send, as after any failed one.
    """

    def __init__(self, message: object, answer: object) -> None:
        super().__init__(message)
        self.answer = answer
