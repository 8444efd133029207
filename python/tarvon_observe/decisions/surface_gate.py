"""Asks the policy about an LLM answer, a retrieval or a memory access that has just happened."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .._init import ask, get_policy
from .._logs import get_logger

_logger = get_logger(__name__)


@dataclass(frozen=True)
class SurfaceDecision:
    is_block: bool
    reason: str


_ALLOW = SurfaceDecision(is_block=False, reason="")


def gate_surface(
    surface: str, signal: dict[str, Any], *, agent_name: str, workflow_name: str, user_group: str
) -> SurfaceDecision:
    """The policy's checkpoint is `surface`; its facts are `signal` and the three names."""
    policy = get_policy()
    if policy is None:
        return _ALLOW
    facts = dict(signal, agent_name=agent_name, workflow_name=workflow_name, user_group=user_group)
    try:
        verdict = ask(policy, surface, facts)
    except Exception:
        # The run drops the error without a word, and a broken policy would pass for a lenient one.
        _logger.warning("The policy failed at %s", surface, exc_info=True)
        raise
    return SurfaceDecision(verdict.blocked, verdict.reason)
