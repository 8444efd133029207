"""The tracing layer and the span processor, against the real OpenTelemetry SDK."""

import gc
import json
import os
import subprocess
import sys
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from support import Unprintable
from tarvon_observe.instrumentors._context_var import _current_context, pop_bridge, push_bridge
from tarvon_observe.tracing import TarvonSpanProcessor, flush_tracing, spans
from tarvon_observe.tracing._compat import NoOpSpan, _safe_attr
from tarvon_observe.utils.exception_attrs import set_exception_attrs

LLM_CALL = {
    "model": "gpt-4o",
    "provider_name": "openai",
    "tokens_in": 3,
    "tokens_out": 4,
    "cost": 0.5,
    "task": "triage",
    "capture_content": False,
    "input_messages": "question",
    "output_messages": "answer",
}
EMAIL = "ada@example.com"


class StandInRun:
    def __init__(self):
        self._finalized = False
        self._otel_spans = []

    def names(self):
        return [capture["name"] for capture in self._otel_spans]


@contextmanager
def open_run():
    run = StandInRun()
    token = _current_context.set(run)
    push_bridge(run)
    try:
        yield run
    finally:
        _current_context.reset(token)
        pop_bridge(run)


def step():
    return spans.start_step_span(step_name="plan", position=1)


def python(code, **environment):
    subprocess.run([sys.executable, "-c", code], env=os.environ | environment, check=True)


@pytest.fixture
def processor(otel):
    processor = TarvonSpanProcessor()
    otel.provider.add_span_processor(processor)
    return processor


@pytest.fixture
def library(otel, processor):
    """The tracer of some instrumented library, whose spans the processor sees."""
    return otel.provider.get_tracer("some.library")


@pytest.mark.parametrize(
    ("kind", "keywords", "name"),
    [
        (
            "agent",
            {"agent_name": "bot", "workflow_name": "flow", "run_id": "r1", "extra_attrs": {}},
            "invoke_agent bot",
        ),
        ("llm", LLM_CALL, "chat gpt-4o"),
        ("step", {"step_name": "plan", "position": 7}, "step plan"),
        ("tool", {"tool_name": "grep", "tool_type": "function"}, "execute_tool grep"),
        ("retrieval", {"query": "why", "source": "wiki"}, "retrieval wiki"),
        ("decision", {"decision_name": "d", "options": ("a", "b"), "chosen": "a"}, "decision d"),
        ("reasoning", {"step_name": "weigh"}, "reasoning weigh"),
        ("retry", {"attempt": 2, "strategy": "fallback"}, "retry"),
        ("governance", {"policy_name": "p", "action": "warn", "category": "c"}, "governance p"),
    ],
)
def test_starters_export_their_arguments_once_there_is_a_provider(
    otel, monkeypatch, kind, keywords, name
):
    start = getattr(spans, f"start_{kind}_span")
    with monkeypatch.context() as patch:
        patch.setattr(trace, "_TRACER_PROVIDER", None)
        assert isinstance(start(**keywords), NoOpSpan)
        assert trace._TRACER_PROVIDER is None

    with otel.provider.get_tracer("app").start_as_current_span("outer") as outer:
        start(**keywords).end()
    span = otel.spans()[0]
    assert (span.name, span.parent) == (name, outer.get_span_context())
    given = {value for key, value in keywords.items() if value and not key.endswith("_messages")}
    assert given <= set(span.attributes.values())


def test_messages_are_exported_only_when_content_is_captured(otel):
    spans.start_llm_span(**LLM_CALL).end()
    spans.start_llm_span(**LLM_CALL | {"capture_content": True}).end()
    private, captured = otel.spans()
    for key, text in (("gen_ai.input.messages", "question"), ("gen_ai.output.messages", "answer")):
        assert text not in private.to_json()
        assert json.loads(captured.attributes[key])[0]["parts"][0]["content"] == text


def test_provider_is_found_without_the_private_variable(otel, monkeypatch):
    monkeypatch.delattr(trace, "_TRACER_PROVIDER")
    monkeypatch.setattr(trace, "get_tracer_provider", trace.ProxyTracerProvider)
    assert isinstance(step(), NoOpSpan)
    monkeypatch.setattr(trace, "get_tracer_provider", lambda: otel.provider)
    step().end()
    assert len(otel.spans()) == 1


def test_heavy_libraries_wait_for_first_use_and_a_later_provider_is_found():
    python("""if True:
        import sys
        from tarvon_observe import cost, tracing
        from tarvon_observe.tracing.spans import start_reasoning_span
        start_reasoning_span(step_name="a").end()
        tracing.flush_tracing(timeout_millis=5000)
        assert not {"opentelemetry.trace", "opentelemetry.sdk", "genai_prices"} & set(sys.modules)

        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        trace.set_tracer_provider(TracerProvider())
        assert start_reasoning_span(step_name="a").is_recording()
    """)


def test_provider_named_in_the_environment_is_used():
    python(
        "from tarvon_observe.tracing.spans import start_reasoning_span\n"
        "assert start_reasoning_span(step_name='a').is_recording()",
        OTEL_PYTHON_TRACER_PROVIDER="sdk_tracer_provider",
    )


@pytest.mark.parametrize(
    ("model", "provider"),
    [
        ("GPT-4o", "openai"),
        ("o3-mini", "openai"),
        ("us.anthropic.claude-sonnet-4-5-v1:0", "anthropic"),
        ("models/gemini-2.5-pro", "gcp.gemini"),
        ("open-mixtral-8x7b", "mistral_ai"),
        ("deepseek-r1-distill-llama-70b", "deepseek"),
        ("ollama/solo1", "unknown"),
        ("", "unknown"),
    ],
)
def test_provider_is_inferred_from_the_model_family(model, provider):
    assert spans._infer_provider(model) == provider


def test_any_value_becomes_a_legal_attribute():
    cycle = []
    cycle.append(cycle)
    for value, expected in [
        (True, True),
        (1.5, 1.5),
        (2**63, str(2**63)),
        ("é\ud800", "é\\ud800"),
        (None, "null"),
        ({"a": [1, Unprintable()]}, '{"a": [1, "<unprintable Unprintable>"]}'),
        (cycle, "[[...]]"),
    ]:
        assert _safe_attr(value) == expected


@pytest.mark.parametrize(
    ("error", "name", "message"),
    [
        (ValueError("bad"), "ValueError", "bad"),
        (Unprintable(), "support.Unprintable", "<unprintable Unprintable>"),
    ],
)
def test_exception_attributes(otel, error, name, message):
    span = step()
    set_exception_attrs(span, error, escaped=True)
    assert span.attributes["error.type"] == name
    assert span.attributes["exception.message"] == message
    assert span.attributes["exception.escaped"] is True


def test_flush_walks_away_from_a_hung_backend_and_resumes_after_it(monkeypatch):
    recovered = threading.Event()
    started, finished = [], []

    class Hanging(SpanProcessor):
        def force_flush(self, timeout_millis=0):
            started.append(True)
            finished.append(recovered.wait(60))
            raise ConnectionError

    provider = TracerProvider(shutdown_on_exit=False)
    provider.add_span_processor(Hanging())
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    try:
        for _ in range(3):
            flush_tracing(timeout_millis=100)
        assert not finished
    finally:
        recovered.set()
    flush_tracing(timeout_millis=60_000)
    assert len(started) == len(finished) == 2


def test_capture_record(library):
    attributes = {
        "gen_ai.operation.name": "chat",
        "gen_ai.system": "openai",
        "gen_ai.request.model": "gpt-4o",
        "gen_ai.response.model": "gpt-4o-2024-08-06",
        "gen_ai.response.finish_reasons": ["stop"],
    }
    with open_run() as run, library.start_as_current_span("outer"):
        span = library.start_span("chat", attributes=attributes, start_time=1_000_000)
        span.set_attributes({"input.value": "question", "output.value": "answer"})
        span.set_status(trace.StatusCode.ERROR, "refused")
        span.end(end_time=121_900_000)
    inner, outer = run._otel_spans
    assert inner == {
        "name": "chat",
        "kind": "llm",
        "status": "error",
        "duration_ms": 120,
        "attributes": attributes
        | {
            "model": "gpt-4o",
            "finish_reasons": ["stop"],
            "response_model": "gpt-4o-2024-08-06",
            "system": "openai",
            "error.message": "refused",
        },
        "input_data": "question",
        "output_data": "answer",
        "_otel_start_ns": 1_000_000,
        "_otel_span_id": f"{span.context.span_id:016x}",
        "_otel_parent_id": outer["_otel_span_id"],
    }
    assert (outer["status"], outer["_otel_parent_id"]) == ("ok", "")


@pytest.mark.parametrize(
    ("attributes", "kind", "model"),
    [
        ({"openinference.span.kind": "LLM", "llm.model_name": "m"}, "llm", "m"),
        ({"openinference.span.kind": "RETRIEVER"}, "retriever", None),
        ({"gen_ai.request.model": "m"}, "llm", "m"),
        ({"gen_ai.operation.name": "invoke_agent", "gen_ai.request.model": "m"}, "agent", None),
        ({"gen_ai.operation.name": "execute_tool"}, "tool", None),
        ({"db.system": "sqlite"}, "chain", None),
    ],
)
def test_kind_follows_the_conventions(library, attributes, kind, model):
    with open_run() as run:
        library.start_span("work", attributes=attributes).end()
    [capture] = run._otel_spans
    assert (capture["kind"], capture["attributes"].get("model")) == (kind, model)


def test_everything_captured_is_scrubbed(library):
    attributes = {"to": [EMAIL], "input.value": EMAIL, "output.value": EMAIL}
    with open_run() as run:
        span = library.start_span(f"mail {EMAIL}", attributes=attributes)
        span.set_status(trace.StatusCode.ERROR, EMAIL)
        span.end()
    [capture] = run._otel_spans
    assert EMAIL not in repr(capture)


def test_a_span_goes_to_the_run_it_started_in_while_that_is_open(library):
    before = library.start_span("before")
    with open_run() as parent:
        early, late = library.start_span("early"), library.start_span("late")
        with open_run() as child:
            for span in (before, early, step(), library.start_span("inner")):
                span.end()
        parent._finalized = True
        late.end()
    assert (parent.names(), child.names()) == (["early"], ["inner"])


def test_the_bridge_serves_other_threads_only_when_one_run_is_open(library):
    def work(name):
        library.start_span(name).end()

    # A new thread inherits no slot, or on some builds the one in force now, which is empty.
    with ThreadPoolExecutor(1) as pool:
        pool.submit(work, "no run").result()
        with open_run() as first:
            pool.submit(work, "one run").result()
            with open_run() as second:
                pool.submit(work, "two runs").result()
                second._finalized = True
                pool.submit(work, "one left").result()
            token = _current_context.set(None)
            work("unrelated task on the run's thread")
            _current_context.reset(token)
        pool.submit(work, "popped").result()
    assert (first.names(), second.names()) == (["one run", "one left"], [])


def test_a_forked_child_has_none_of_its_parents_runs_on_the_bridge():
    python("""if True:
        import os, threading
        from tarvon_observe.instrumentors._context_var import bridged_run, push_bridge
        run = type("Run", (), {"_finalized": False})()
        thread = threading.Thread(target=push_bridge, args=(run,))
        thread.start()
        thread.join()
        assert bridged_run() is run
        if os.fork() == 0:
            os._exit(bridged_run() is not None)
        assert os.wait()[1] == 0
    """)


def test_abandoned_runs_and_spans_are_let_go(library, processor):
    with open_run() as run:
        span = library.start_span("never ended")
    push_bridge(run)
    reference = weakref.ref(run)
    del run
    gc.collect()
    assert reference() is None
    assert processor._open
    del span
    gc.collect()
    assert not processor._open


def test_a_broken_run_never_raises_into_the_application(library, processor):
    # Called directly, because only some versions of the SDK guard their processors.
    span = library.start_span("work")
    with open_run() as run:
        run._otel_spans = None
        processor.on_start(span)
        processor.on_end(span)
    token = _current_context.set(object())
    try:
        processor.on_start(span)
    finally:
        _current_context.reset(token)
