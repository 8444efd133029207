"""The package defaults that `init` sets, and the one way in which the policy is asked."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping
from contextlib import suppress
from dataclasses import replace
from typing import Any, cast

from ._logs import get_logger
from .approval import BlockHandler
from .types import PolicyCheckResult

Policy = Callable[[str, dict[str, Any]], PolicyCheckResult | None]

_policy: Policy | None = None
_on_policy_block: BlockHandler | None = None

_logger = get_logger(__name__)

# Only "block" stops a run, and "redact" changes its inputs. The others are recorded.
_ACTIONS = ("allow", "warn", "block", "redact")
_unknown_actions_seen: set[str] = set()
_MAX_UNKNOWN_ACTIONS = 256  # warned of; a policy could make up a new one for each run


def init(
    policy: Policy | None = None,
    on_policy_block: BlockHandler | None = None,
    capture_content: bool = False,
) -> None:
    """Set the package defaults. Calling it is optional; each call replaces all three.

    `policy(checkpoint, facts)` returns a `PolicyCheckResult`, or None to allow. It may be called on
    any thread, and must neither change what `facts` holds nor record into the run that it judges.
    `on_policy_block(error)`, plain or asynchronous, overrules a block by returning True.
    `capture_content` sends the whole messages of LLM calls to the control plane, and puts their
    previews on OpenTelemetry spans.
    """
    from . import tracing

    for name, value in ("policy", policy), ("on_policy_block", on_policy_block):
        if value is not None and not callable(value):
            raise TypeError(f"init(): {name} must be callable, not {type(value).__name__}")

    capture = bool(capture_content)

    global _policy, _on_policy_block
    _policy, _on_policy_block = policy, on_policy_block
    tracing._capture_content = capture


def get_default_on_policy_block() -> BlockHandler | None:
    return _on_policy_block


def get_policy() -> Policy | None:
    return _policy


def ask(policy: Policy, checkpoint: str, facts: dict[str, Any]) -> PolicyCheckResult:
    """Return the policy's verdict. Unless it is "allow", it is among its own evaluations."""
    name = policy_name(policy)
    verdict = policy(checkpoint, facts)
    if verdict is None:
        return PolicyCheckResult()
    if not isinstance(verdict, PolicyCheckResult):
        raise TypeError(
            f"a policy must return a PolicyCheckResult or None, not {type(verdict).__name__}"
        )
    _warn_of_an_unknown_action(verdict.action)
    evaluations = []
    for evaluation in _listed(name, verdict.evaluations):
        if isinstance(evaluation, dict):
            evaluations.append(evaluation)
        else:
            _logger.warning(
                "The policy %s gave an evaluation that is not a dictionary: %s, left out",
                name,
                type(evaluation).__name__,
            )
    if verdict.action != "allow" and all(e.get("action") != verdict.action for e in evaluations):
        evaluations.append(
            {
                "policy_name": name,
                "action": verdict.action,
                "reason": verdict.reason,
                "metadata": verdict.metadata,
            }
        )
    return replace(verdict, evaluations=evaluations)


def _listed(name: str, evaluations: object) -> list[object]:
    """The evaluations as a list: none, with a warning, where they are not one."""
    if not isinstance(evaluations, str | bytes | Mapping):
        with suppress(Exception):
            return list(cast("Iterable[object]", evaluations or ()))
    _logger.warning(
        "The policy %s gave evaluations that are not a list: %s, left out",
        name,
        type(evaluations).__name__,
    )
    return []


def policy_name(policy: Policy) -> str:
    return getattr(policy, "__name__", type(policy).__name__)


def _warn_of_an_unknown_action(action: object) -> None:
    key = action if isinstance(action, str) else f"<{type(action).__name__}>"
    if key in _ACTIONS or key in _unknown_actions_seen:
        return
    if len(_unknown_actions_seen) >= _MAX_UNKNOWN_ACTIONS:
        return
    _unknown_actions_seen.add(key)
    _logger.warning(
        "A policy gave the action %r, which is only recorded: the actions are %s",
        key,
        ", ".join(map(repr, _ACTIONS)),
    )
