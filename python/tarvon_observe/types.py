"""The answers that a policy and a control-plane client give to a run."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass(frozen=True)
class PolicyCheckResult:
    """A policy's verdict.

    The action "block" stops the run, and "redact" replaces its inputs with `redacted_inputs`
    before it starts; any other is only recorded. Text that a top-level input lost to a marker of
    the form `[REDACTED:name]` is also taken out of later previews, tool payloads and user messages.

    Each of `evaluations` is a dictionary with any of "policy_name", "action", "category", "reason",
    "duration_ms" and "metadata". Before the run starts, two categories also configure it:

        {"category": "code-execution", "metadata": {"require_review": True}}
        {"category": "audit", "metadata": {
            "log_config": {"capture_stdout": True},
            "audit_rules": {"log_inputs": True, "log_outputs": True,
                            "log_steps": False, "log_tool_calls": False}}}
    """

    action: str = "allow"
    reason: str = ""
    metadata: dict[str, Any] = field(default_factory=dict)
    evaluations: list[dict[str, Any]] = field(default_factory=list)
    redacted_inputs: dict[str, Any] | None = None

    @property
    def blocked(self) -> bool:
        return self.action == "block"

    @property
    def should_redact(self) -> bool:
        return self.action == "redact"


@dataclass(frozen=True)
class RunInfo:
    """The identity that the control plane gave to a run."""

    run_id: str
    workflow_id: str


@dataclass(frozen=True)
class RunCompletion:
    """The verdict on a finished run."""

    governance_action: str = "allow"
    governance_reason: str = ""
