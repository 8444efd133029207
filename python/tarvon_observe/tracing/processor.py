"""Capture of other libraries' OpenTelemetry spans: whose they are, and the record each becomes."""

from __future__ import annotations

import weakref
from collections.abc import Mapping
from functools import partial
from importlib import import_module
from typing import Any

from opentelemetry.context import Context
from opentelemetry.sdk.trace import ReadableSpan, Span, SpanProcessor
from opentelemetry.trace import StatusCode, format_span_id

from .._logs import get_logger
from ..instrumentors._context_var import Run, _current_context, open_runs
from .spans import SCOPE_NAME

logger = get_logger(__name__)

_KIND_OF_OPERATION = {
    "chat": "llm",
    "text_completion": "llm",
    "generate_content": "llm",
    "embeddings": "embedding",
    "execute_tool": "tool",
    "retrieval": "retriever",
    "create_agent": "agent",
    "invoke_agent": "agent",
}

# Where the GenAI and OpenInference conventions keep each fact, in order of preference.
_LLM_FACTS = {
    "model": ("gen_ai.request.model", "llm.model_name", "gen_ai.response.model"),
    "finish_reasons": ("gen_ai.response.finish_reasons",),
    "response_model": ("gen_ai.response.model",),
    "system": ("gen_ai.provider.name", "gen_ai.system", "llm.system", "llm.provider"),
}
_INPUT_KEYS = ("gen_ai.input.messages", "gen_ai.tool.call.arguments", "input.value")
_OUTPUT_KEYS = ("gen_ai.output.messages", "gen_ai.tool.call.result", "output.value")


class TarvonSpanProcessor(SpanProcessor):
    """Adds the spans of instrumented libraries to the span tree of the run they belong to.

    Install it with `provider.add_span_processor(TarvonSpanProcessor())`. A span belongs to a run
    when it starts in the run's context, or as the child of a span of the run: its agent span, a
    span that mirrors one of its records, or a span captured for it. Any other span, such as one
    of a request that a server handles beside the run, is left alone. A thread or a pool does not
    inherit the run's context; to bring its spans in, hand it a copy of the context:

        context = contextvars.copy_context()
        pool.submit(context.run, work)
    """

    def __init__(self) -> None:
        # Trace and span id -> the span's run, the reference that drops the entry if the span is
        # collected without having ended, and whether the span is to be captured when it ends (our
        # own spans are not: they mirror records that the run already has). No lock: each use is
        # one dictionary operation.
        self._open: dict[tuple[int, int], tuple[weakref.ref[Run], weakref.ref[Span], bool]] = {}

    def on_start(self, span: Span, parent_context: Context | None = None) -> None:
        try:
            scope = span.instrumentation_scope
            ours = scope is not None and scope.name == SCOPE_NAME
            if ours and (span.attributes or {}).get("gen_ai.operation.name") == "invoke_agent":
                return  # A run's own span starts before the run is current; its run finds it.
            run = _current_context.get()
            if run is None:
                run = self._run_of_parent(span)
            if run is not None:
                key = _key(span)
                forget = partial(self._open.pop, key)
                self._open[key] = weakref.ref(run), weakref.ref(span, forget), not ours
        except Exception:
            logger.debug("Failed to find the run of a span", exc_info=True)

    def on_end(self, span: ReadableSpan) -> None:
        try:
            entry = self._open.pop(_key(span), None)
            if entry is None or not entry[2]:
                return
            run = entry[0]()
            if run is not None and not run._finalized:
                capture = _capture(span)
                # An append is atomic, and a flush removes only the captures it has merged, so there
                # is no need for the run's lock, which this thread might be holding.
                run._otel_spans.append(capture)
        except Exception:
            logger.debug("Failed to capture a span", exc_info=True)

    def _run_of_parent(self, span: Span) -> Run | None:
        """The run of the span's parent, when that is open in this process."""
        parent = span.parent
        if parent is None:
            return None
        key = parent.trace_id, parent.span_id
        if (entry := self._open.get(key)) is not None:
            return entry[0]()
        return next((run for run in open_runs() if _key_of(run._span) == key), None)


def _key(span: ReadableSpan) -> tuple[int, int]:
    return span.context.trace_id, span.context.span_id


def _key_of(span: object) -> tuple[int, int] | None:
    """The key of a run's own span, or None for a stand-in."""
    context = span.get_span_context() if isinstance(span, Span) else None
    return (context.trace_id, context.span_id) if context else None


def _capture(span: ReadableSpan) -> dict[str, Any]:
    """The record of a finished span, scrubbed, as the run's merge reads it."""
    scrub = import_module("tarvon_observe.context")._scrub_telemetry
    attributes = {
        key: list(value) if isinstance(value, tuple) else value
        for key, value in (span.attributes or {}).items()
    }
    if span.status.description:
        attributes.setdefault("error.message", span.status.description)
    attributes = scrub(attributes)

    kind = _kind(attributes)
    if kind == "llm":
        for fact, keys in _LLM_FACTS.items():
            if key := _first_present(keys, attributes):
                attributes[fact] = attributes[key]
    input_data = attributes.pop(_first_present(_INPUT_KEYS, attributes), None)
    output_data = attributes.pop(_first_present(_OUTPUT_KEYS, attributes), None)

    start_ns, end_ns = span.start_time or 0, span.end_time or 0
    return {
        "name": scrub(span.name),
        "kind": kind,
        "status": "error" if span.status.status_code is StatusCode.ERROR else "ok",
        "duration_ms": max(end_ns - start_ns, 0) // 1_000_000,
        "attributes": attributes,
        "input_data": input_data,
        "output_data": output_data,
        "_otel_start_ns": start_ns,
        "_otel_span_id": format_span_id(span.context.span_id),
        "_otel_parent_id": format_span_id(span.parent.span_id) if span.parent else "",
    }


def _kind(attributes: Mapping[str, object]) -> str:
    if declared := attributes.get("openinference.span.kind"):
        return str(declared).lower()
    if operation := attributes.get("gen_ai.operation.name"):
        return _KIND_OF_OPERATION.get(str(operation), "chain")
    return "llm" if "gen_ai.request.model" in attributes else "chain"


def _first_present(keys: tuple[str, ...], attributes: Mapping[str, object]) -> str:
    """The first of `keys` that `attributes` has, or "", which is never an attribute's key."""
    return next((key for key in keys if key in attributes), "")
