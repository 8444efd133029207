"""The error with which a policy stops a run."""

from __future__ import annotations

from .types import PolicyCheckResult


class PolicyViolationError(Exception):
    """A policy blocked the run. The error's text is the reason alone."""

    def __init__(self, reason: object, result: PolicyCheckResult | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.result = result
