"""The spans that mirror a run's records: their names and their attributes.

Each starter returns a started child of the current span, which the caller ends. With no provider
installed it returns a shared `NoOpSpan` before doing anything else, which the extension relies on:
then it does not call the starter at all.
"""

from __future__ import annotations

import json
import re
from collections.abc import Mapping, Sequence
from functools import cache, lru_cache
from importlib import import_module
from typing import TYPE_CHECKING, Any

from ._compat import NoOpSpan, _encodable, _installed_provider
from .attributes import TarvonAttributes

if TYPE_CHECKING:
    from opentelemetry.trace import Span, SpanKind, Tracer, TracerProvider

#: The instrumentation scope of every span started here.
SCOPE_NAME = "tarvon_observe"

_NO_SPAN = NoOpSpan()

# Providers, by their names in the GenAI conventions where they have one, and their model families.
_MODEL_FAMILIES = {
    "anthropic": r"claude",
    "openai": r"(chat)?gpt|o\d\b|text-embedding-(3|ada)|dall-e|whisper",
    "gcp.gemini": r"gemini|gemma",
    "mistral_ai": r"(mi[sx]|codes|devs|magis|minis|pix)tral",
    "cohere": r"command",
    "deepseek": r"deepseek",
    "x_ai": r"grok",
    "perplexity": r"sonar",
    "meta": r"llama",
}


@lru_cache(maxsize=1024)
def _infer_provider(model: str) -> str:
    """The provider whose model family `model` names, or "unknown"."""
    for provider, family in _MODEL_FAMILIES.items():
        if re.search(rf"\b(?:{family})", model, re.IGNORECASE):
            return provider
    return "unknown"


@lru_cache(maxsize=1)
def _tracer(provider: TracerProvider) -> Tracer:
    return provider.get_tracer(SCOPE_NAME)


@cache
def _client_kind() -> SpanKind:
    from opentelemetry.trace import SpanKind

    return SpanKind.CLIENT


def _start(
    provider: TracerProvider, name: str, attributes: dict[str, Any], *, remote: bool = False
) -> Span:
    # A name that cannot be encoded would cost the exporter its whole batch, others' spans included.
    # The recording operations escape the attribute texts they pass in, where a check costs far
    # less than a loop over every attribute here.
    name = _encodable(name)
    if remote:
        return _tracer(provider).start_span(name, kind=_client_kind(), attributes=attributes)
    return _tracer(provider).start_span(name, attributes=attributes)


def _as_messages(role: str, text: str) -> str:
    """`text` in the form that the GenAI conventions give to a list of messages."""
    return json.dumps([{"role": role, "parts": [{"type": "text", "content": text}]}])


def start_agent_span(
    *, agent_name: str, workflow_name: str, run_id: str, extra_attrs: Mapping[str, str]
) -> Span | NoOpSpan:
    """Start the span of a whole run."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"invoke_agent {agent_name}" if agent_name else "invoke_agent",
        {
            "gen_ai.operation.name": "invoke_agent",
            "gen_ai.agent.name": agent_name,
            TarvonAttributes.WORKFLOW_NAME: workflow_name,
            TarvonAttributes.RUN_ID: run_id,
            **extra_attrs,
        },
    )


def start_llm_span(
    *,
    model: str,
    provider_name: str,
    tokens_in: int,
    tokens_out: int,
    cost: float,
    task: str,
    capture_content: bool,
    input_messages: str,
    output_messages: str,
) -> Span | NoOpSpan:
    """Start the span of a model call. The messages are on it only with `capture_content`."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    operation = "embeddings" if "embed" in task.lower() else "chat"
    attributes: dict[str, Any] = {
        "gen_ai.operation.name": operation,
        "gen_ai.provider.name": provider_name,
        "gen_ai.request.model": model,
        "gen_ai.usage.input_tokens": tokens_in,
        "gen_ai.usage.output_tokens": tokens_out,
        TarvonAttributes.LLM_COST: cost,
    }
    if task:
        attributes[TarvonAttributes.LLM_TASK] = task
    if capture_content and input_messages:
        attributes["gen_ai.input.messages"] = _as_messages("user", input_messages)
    if capture_content and output_messages:
        attributes["gen_ai.output.messages"] = _as_messages("assistant", output_messages)
    return _start(provider, f"{operation} {model}" if model else operation, attributes, remote=True)


def start_step_span(*, step_name: str, position: int) -> Span | NoOpSpan:
    """Start the span of a step."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"step {step_name}" if step_name else "step",
        {
            TarvonAttributes.STEP_NAME: step_name,
            TarvonAttributes.STEP_POSITION: position,
        },
    )


def start_tool_span(*, tool_name: str, tool_type: str) -> Span | NoOpSpan:
    """Start the span of a tool call."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"execute_tool {tool_name}" if tool_name else "execute_tool",
        {
            "gen_ai.operation.name": "execute_tool",
            "gen_ai.tool.name": tool_name,
            "gen_ai.tool.type": tool_type,
        },
    )


def start_retrieval_span(*, query: str, source: str) -> Span | NoOpSpan:
    """Start the span of a search in a data source. The query is on it only, scrubbed, when content
    is captured: a query is as private as a prompt."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    attributes: dict[str, Any] = {"gen_ai.operation.name": "retrieval"}
    if source:
        attributes["gen_ai.data_source.id"] = source
    if query and import_module("tarvon_observe.tracing")._capture_content:
        scrub = import_module("tarvon_observe.context")._scrub_telemetry
        attributes["gen_ai.retrieval.query.text"] = scrub(query)
    return _start(
        provider, f"retrieval {source}" if source else "retrieval", attributes, remote=True
    )


def start_decision_span(
    *, decision_name: str, options: Sequence[str], chosen: str
) -> Span | NoOpSpan:
    """Start the span of a choice among options."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"decision {decision_name}" if decision_name else "decision",
        {
            TarvonAttributes.DECISION_NAME: decision_name,
            TarvonAttributes.DECISION_OPTIONS: options,
            TarvonAttributes.DECISION_CHOSEN: chosen,
        },
    )


def start_reasoning_span(*, step_name: str) -> Span | NoOpSpan:
    """Start the span of a step of reasoning."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"reasoning {step_name}" if step_name else "reasoning",
        {TarvonAttributes.REASONING_STEP: step_name},
    )


def start_retry_span(*, attempt: int, strategy: str) -> Span | NoOpSpan:
    """Start the span of a retry or a fallback."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        "retry",
        {
            TarvonAttributes.RETRY_ATTEMPT: attempt,
            TarvonAttributes.RETRY_STRATEGY: strategy,
        },
    )


def start_governance_span(*, policy_name: str, action: str, category: str) -> Span | NoOpSpan:
    """Start the span of a policy's verdict."""
    if (provider := _installed_provider()) is None:
        return _NO_SPAN
    return _start(
        provider,
        f"governance {policy_name}" if policy_name else "governance",
        {
            TarvonAttributes.POLICY_NAME: policy_name,
            TarvonAttributes.POLICY_ACTION: action,
            TarvonAttributes.POLICY_CATEGORY: category,
        },
    )
