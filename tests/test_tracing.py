"""The tracing layer and the span processor, against the real OpenTelemetry SDK."""

import contextvars
import gc
import json
import os
import subprocess
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from functools import partial

import pytest
from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider

from support import Unprintable, run_script
from tarvon_observe import TarvonContext, tracing
from tarvon_observe.instrumentors._context_var import _current_context, pop_bridge, push_bridge
from tarvon_observe.tracing import TarvonSpanProcessor, _compat, flush_tracing, spans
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
        self._span = NoOpSpan()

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
    private = {"input_messages", "output_messages", "query"}  # without content capture
    given = {value for key, value in keywords.items() if value and key not in private}
    assert given <= set(span.attributes.values())


def test_messages_are_exported_only_when_content_is_captured(otel):
    spans.start_llm_span(**LLM_CALL).end()
    spans.start_llm_span(**LLM_CALL | {"capture_content": True}).end()
    private, captured = otel.spans()
    for key, text in (("gen_ai.input.messages", "question"), ("gen_ai.output.messages", "answer")):
        assert text not in private.to_json()
        assert json.loads(captured.attributes[key])[0]["parts"][0]["content"] == text


@pytest.mark.parametrize(
    ("kind", "keywords", "name", "operation"),
    [
        (
            "llm",
            LLM_CALL | {"model": "text-embedding-3-small", "task": "Embed the manual"},
            "embeddings text-embedding-3-small",
            "embeddings",
        ),
        ("llm", LLM_CALL | {"model": ""}, "chat", "chat"),
        ("tool", {"tool_name": "", "tool_type": "function"}, "execute_tool", "execute_tool"),
        (
            "agent",
            {"agent_name": "", "workflow_name": "", "run_id": "", "extra_attrs": {}},
            "invoke_agent",
            "invoke_agent",
        ),
        ("step", {"step_name": "", "position": 1}, "step", None),
    ],
)
def test_names_follow_the_conventions_when_a_part_is_missing(otel, kind, keywords, name, operation):
    getattr(spans, f"start_{kind}_span")(**keywords).end()
    [span] = otel.spans()
    assert (span.name, span.attributes.get("gen_ai.operation.name")) == (name, operation)


@pytest.mark.parametrize("capture", [False, True])
def test_a_retrieval_query_is_exported_only_when_content_is_captured(otel, monkeypatch, capture):
    monkeypatch.setattr(tracing, "_capture_content", capture)
    spans.start_retrieval_span(query=f"mail of {EMAIL}", source="").end()
    [span] = otel.spans()
    query = span.attributes.get("gen_ai.retrieval.query.text")
    assert span.name == "retrieval"
    assert "gen_ai.data_source.id" not in span.attributes
    assert (query is not None, EMAIL in (query or "")) == (capture, False)


@pytest.mark.parametrize(
    ("status", "error", "code", "description", "error_type", "message"),
    [
        ("error", "no such file", trace.StatusCode.ERROR, "no such file", "_OTHER", "no such file"),
        ("error", "", trace.StatusCode.ERROR, None, "_OTHER", None),
        ("ok", "a note", trace.StatusCode.UNSET, None, None, "a note"),
        ("ok", "", trace.StatusCode.UNSET, None, None, None),
        ("retried", "once", trace.StatusCode.UNSET, None, None, "once"),
    ],
)
def test_a_tool_span_is_an_error_exactly_when_the_call_failed(
    otel, run, status, error, code, description, error_type, message
):
    run.record_tool_call(name="grep", status=status, error=error)
    [span] = otel.spans()
    assert (span.status.status_code, span.status.description) == (code, description)
    assert (span.attributes.get("error.type"), span.attributes.get("error.message")) == (
        error_type,
        message,
    )


def test_lone_surrogates_are_escaped_in_every_attribute(otel, client):
    odd = "odd\ud800"
    with pytest.raises(ValueError), TarvonContext(odd, odd, client=client, session_id=odd) as run:
        run.record_tool_call(name=odd, tool_type=odd, error=odd)
        run.record_decision(name=odd, options=[odd, "b"], chosen=odd)
        run.set_tag(odd, odd)
        run.set_metadata("m", odd)
        run.record_policy_check(policy_name=odd, action="warn", reason=odd)
        raise ValueError(odd)
    texts = []
    for span in otel.spans():
        texts += [span.status.description or ""]
        for attributes in [span.attributes, *(event.attributes for event in span.events)]:
            for key, value in attributes.items():
                texts += [key, *(value if isinstance(value, tuple) else [value])]
    assert len(otel.spans()) == 4
    [event] = otel.spans()[-1].events
    assert event.attributes["exception.message"] == "odd\\ud800"
    for text in texts:
        if isinstance(text, str):
            text.encode()


@pytest.mark.parametrize(
    ("model", "exported"),
    [("odd\ud800", "odd\\ud800"), ("😀\udfff", "😀\\udfff"), ("\u2013 and 😀", "\u2013 and 😀")],
    ids=["two bytes a character", "four bytes a character", "nothing to escape"],
)
def test_a_mirror_span_escapes_exactly_the_lone_surrogates(otel, run, model, exported):
    run.record_llm_call(model=model, tokens_in=1, tokens_out=1, cost=0.1)
    [span] = otel.spans()
    assert span.attributes["gen_ai.request.model"] == exported


def test_a_provider_installed_during_a_run_has_the_spans_of_its_later_records(
    otel, client, monkeypatch
):
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", None)
    with TarvonContext("agent", client=client) as run:
        run.record_step("before")
        trace._TRACER_PROVIDER = otel.provider
        run.record_step("after")
        run.record_tool_call(name="grep")
    assert [span.name for span in otel.spans()] == ["step after", "execute_tool grep"]


def test_mirror_spans_of_other_threads_stay_in_the_runs_trace(otel, run):
    def record():
        run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=0.1)
        run.record_tool_call(name="grep")

    def record_in_a_request():
        with otel.provider.get_tracer("app").start_as_current_span("request"):
            run.record_tool_call(name="inside")

    thread = threading.Thread(target=record)
    thread.start()
    thread.join()
    with ThreadPoolExecutor(1) as pool:
        pool.submit(record).result()
        pool.submit(record_in_a_request).result()
        assert pool.submit(trace.get_current_span).result() is trace.INVALID_SPAN

    agent = run._span.get_span_context()
    *mirrors, inside, request = otel.spans()
    assert [span.name for span in mirrors] == ["chat m", "execute_tool grep"] * 2
    assert {(span.context.trace_id, span.parent.span_id) for span in mirrors} == {
        (agent.trace_id, agent.span_id)
    }
    assert inside.parent.span_id == request.context.span_id


class AnswersForAll(dict):
    """A context whose `in` answers for more than its own items, as a runtime context's may."""

    def __contains__(self, key):
        return True


def test_the_current_context_is_read_from_its_variable_once_found(otel, run, monkeypatch):
    run.record_tool_call(name="finds it")
    _, key = _compat._span_in_context
    asked = []
    finder = _compat._has_current_span
    monkeypatch.setattr(_compat, "_has_current_span", lambda: asked.append(1) or finder())

    def attached(context, name):
        token = otel_context.attach(context)
        try:
            run.record_tool_call(name=name)
        finally:
            otel_context.detach(token)

    def own_lookup(variable):
        variable.set(AnswersForAll(other=1))
        run.record_tool_call(name="own lookup")

    def under_a_request():
        with otel.provider.get_tracer("app").start_as_current_span("request"):
            run.record_tool_call(name="in a request")

    with ThreadPoolExecutor(1) as pool:
        for job in [
            partial(run.record_tool_call, name="bare"),
            partial(attached, otel_context.Context(), "empty"),
            partial(attached, otel_context.set_value("other", 1, otel_context.Context()), "other"),
            partial(attached, trace.set_span_in_context(trace.INVALID_SPAN), "no trace"),
            under_a_request,
        ]:
            pool.submit(job).result()
        variable = contextvars.ContextVar("elsewhere")
        monkeypatch.setattr(_compat, "_span_in_context", (variable, key))
        monkeypatch.setattr(_compat, "_has_current_span", lambda: key in variable.get())
        pool.submit(contextvars.Context().run, own_lookup, variable).result()

    agent = run._span.get_span_context().span_id
    parents = {
        span.name.removeprefix("execute_tool "): span.parent and span.parent.span_id
        for span in otel.spans()
    }
    request = next(span for span in otel.spans() if span.name == "request").context.span_id
    assert parents == {
        "finds it": agent,
        "bare": agent,
        "empty": agent,
        "other": agent,
        "no trace": None,
        "in a request": request,
        "request": None,
        "own lookup": None,
    }
    assert asked == []


class ContextsWithoutDefault:
    """A runtime context whose variable has no default: only its getter gives the empty context."""

    def __init__(self):
        self._variable = contextvars.ContextVar("current")

    def attach(self, context):
        return self._variable.set(context)

    def get_current(self):
        return self._variable.get(otel_context.Context())

    def detach(self, token):
        self._variable.reset(token)


def test_a_thread_where_nothing_was_attached_has_no_span_whatever_the_runtime_context(
    otel, client, monkeypatch
):
    monkeypatch.setattr(otel_context, "_RUNTIME_CONTEXT", ContextsWithoutDefault())
    for name in "_span_in_context", "_has_current_span":
        monkeypatch.setattr(_compat, name, getattr(_compat, name))
    _compat._has_current_span = _compat._span_finder()
    with TarvonContext("agent", client=client) as run, ThreadPoolExecutor(1) as pool:
        pool.submit(run.record_tool_call, name="grep").result()
    tool, agent = otel.spans()
    assert (tool.name, tool.parent.span_id) == ("execute_tool grep", agent.context.span_id)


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


def test_an_exit_while_a_flush_hangs_leaves_nothing_reported():
    # The flushing thread is still inside the flush when the interpreter ends, holding the requests
    # of the callers that gave up on it, one of them still queued behind it. Another caller is
    # still waiting when the process forks, and its child, which has no such thread, ends first.
    process = run_script("""
        import os
        import threading
        import time
        import warnings
        from opentelemetry import trace
        from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
        from tarvon_observe.tracing import flush_tracing

        # Python 3.12 and later warn of any fork with threads, as this one means to make.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)

        class Hanging(SpanProcessor):
            def force_flush(self, timeout_millis=0):
                time.sleep(60)

        provider = TracerProvider(shutdown_on_exit=False)
        provider.add_span_processor(Hanging())
        trace.set_tracer_provider(provider)
        flush_tracing(timeout_millis=50)
        flush_tracing(timeout_millis=50)
        waiting = threading.Thread(target=flush_tracing, daemon=True)
        waiting.start()
        waiting.join(0.2)
        if os.fork() == 0:
            raise SystemExit
        os.wait()
    """)
    assert (process.returncode, process.stderr) == (0, "")


def test_an_exit_right_after_a_flush_leaves_nothing_reported():
    # The process ends as soon as its flush is seen done, while the flushing thread is still busy
    # with that flush's request. A few processes, as that thread is often done already.
    source = """
        from opentelemetry import trace
        from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
        from tarvon_observe.tracing import flush_tracing

        provider = TracerProvider(shutdown_on_exit=False)
        provider.add_span_processor(SpanProcessor())
        trace.set_tracer_provider(provider)
        flush_tracing()
    """
    with ThreadPoolExecutor(4) as pool:
        processes = list(pool.map(run_script, [source] * 8))
    assert {(process.returncode, process.stderr) for process in processes} == {(0, "")}


@pytest.mark.parametrize("seconds", [0, 0.001, 0.05])
def test_flush_returns_once_the_provider_has_flushed(monkeypatch, seconds):
    finished = []

    class Slow(SpanProcessor):
        def force_flush(self, timeout_millis=0):
            time.sleep(seconds)
            finished.append(True)

    provider = TracerProvider(shutdown_on_exit=False)
    provider.add_span_processor(Slow())
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    for flushes in range(1, 4):
        flush_tracing(timeout_millis=5000)
        assert len(finished) == flushes


def test_flushes_share_one_thread_of_their_own(monkeypatch):
    threads = []

    class Recording(SpanProcessor):
        def force_flush(self, timeout_millis=0):
            threads.append(threading.current_thread())

    provider = TracerProvider(shutdown_on_exit=False)
    provider.add_span_processor(Recording())
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)
    for _ in range(3):
        flush_tracing(timeout_millis=5000)
    assert len(threads) == 3
    assert len(set(threads)) == 1
    assert threads[0] is not threading.current_thread()


def flush_together(together):
    together.wait()
    flush_tracing(timeout_millis=5000)


def test_flushes_that_start_together_share_one_thread(monkeypatch):
    provider = TracerProvider(shutdown_on_exit=False)
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", provider)

    def flushing_threads():
        return {thread for thread in threading.enumerate() if thread.name == "tarvon-flush-tracing"}

    for _ in range(5):
        monkeypatch.setattr(tracing, "_flusher", tracing._Flusher())
        before, together = flushing_threads(), threading.Barrier(16)
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(flush_together, [together] * 16))
        assert len(flushing_threads() - before) == 1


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


def test_another_threads_span_joins_a_run_only_through_the_runs_spans(library, run):
    def work(name, parent=None, children=()):
        context = trace.set_span_in_context(parent) if parent else None
        with library.start_as_current_span(name, context=context):
            for child in children:
                library.start_span(child).end()

    def under_a_mirror():
        with trace.use_span(run._span):
            mirror = step()
        work("under a mirror", mirror)
        mirror.end()

    with ThreadPoolExecutor(1) as pool, library.start_as_current_span("captured") as captured:
        for job in [
            partial(work, "another user's request", children=["its query"]),
            partial(work, "under the agent", run._span, children=["its query"]),
            partial(work, "under a capture", captured),
            partial(contextvars.copy_context().run, work, "in a copied context"),
            under_a_mirror,
        ]:
            pool.submit(job).result()
    assert sorted(capture["name"] for capture in run._otel_spans) == [
        "captured",
        "in a copied context",
        "its query",
        "under a capture",
        "under a mirror",
        "under the agent",
    ]


def test_a_forked_child_has_none_of_its_parents_runs_on_the_bridge():
    python("""if True:
        import os, threading
        from tarvon_observe.instrumentors._context_var import open_runs, push_bridge
        run = type("Run", (), {"_finalized": False})()
        thread = threading.Thread(target=push_bridge, args=(run,))
        thread.start()
        thread.join()
        assert list(open_runs()) == [run]
        if os.fork() == 0:
            os._exit(list(open_runs()) != [])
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
