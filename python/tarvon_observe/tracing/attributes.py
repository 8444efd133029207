"""The attribute keys of our own, for what OpenTelemetry's conventions have no name."""

from typing import Final


class TarvonAttributes:
    """Keys, and key prefixes, of the attributes on our spans."""

    RUN_ID: Final = "tarvon.run.id"
    WORKFLOW_NAME: Final = "tarvon.workflow.name"
    SESSION_ID: Final = "tarvon.session.id"
    USER_ID: Final = "tarvon.user.id"
    USER_GROUP: Final = "tarvon.user.group"
    TAG_PREFIX: Final = "tarvon.tag."
    META_PREFIX: Final = "tarvon.meta."

    LLM_COST: Final = "tarvon.llm.cost"
    LLM_TASK: Final = "tarvon.llm.task"
    STEP_NAME: Final = "tarvon.step.name"
    STEP_POSITION: Final = "tarvon.step.position"
    DECISION_NAME: Final = "tarvon.decision.name"
    DECISION_OPTIONS: Final = "tarvon.decision.options"
    DECISION_CHOSEN: Final = "tarvon.decision.chosen"
    REASONING_STEP: Final = "tarvon.reasoning.step"
    RETRY_ATTEMPT: Final = "tarvon.retry.attempt"
    RETRY_STRATEGY: Final = "tarvon.retry.strategy"
    POLICY_NAME: Final = "tarvon.policy.name"
    POLICY_ACTION: Final = "tarvon.policy.action"
    POLICY_CATEGORY: Final = "tarvon.policy.category"
