"""Recording steps, tool calls, retrievals, decisions, reasoning, retries, scores and tags."""

import logging
from collections import OrderedDict
from datetime import datetime
from enum import IntEnum
from unittest.mock import call

import pytest

from records import column, score, span, step
from support import Unprintable, ordered, run_script
from tarvon_observe.tracing._compat import _safe_attr

Level = IntEnum("Level", "LOW")


def cyclic():
    value = {"items": [1]}
    value["items"].append(value)
    return value


DOCUMENTS = [{"id": "d1"}, {"id": "d2"}]

# The least that each recorder takes.
REQUIRED = {
    "record_llm_call": {"model": "m", "tokens_in": 1, "tokens_out": 1},
    "record_step": {"step_name": "plan"},
    "record_tool_call": {"name": "search"},
    "record_retrieval": {"query": "q", "documents": DOCUMENTS},
    "record_decision": {"name": "route", "options": ["a", "b", "c"], "chosen": "b"},
    "record_reasoning": {"step": "weigh", "thought": "hm"},
    "record_retry": {"attempt": 2, "reason": "slow"},
    "record_prompt_use": {"name": "greet"},
}


def record(run, recorder, **options):
    getattr(run, recorder)(**REQUIRED[recorder] | options)


def assert_holds(run, the_step, the_span):
    assert ordered(run._steps) == ordered([the_step])
    assert ordered(run._spans) == ordered([the_span])


class TestSteps:
    @pytest.mark.parametrize("options", [{}, {"output": {}, "attributes": {}}])
    def test_bare(self, idle, mirrors, options):
        record(idle, "record_step", **options)

        assert_holds(idle, step("plan", {}), span("plan", "chain"))
        assert mirrors.mock_calls == [call.step(step_name="plan", position=1), call.step().end()]

    def test_the_callers_dictionaries_are_stored_themselves(self, idle):
        output, attributes = {"to": "ann@example.com"}, {"node": 1}
        idle.record_step("plan", output, kind="node", attributes=attributes)

        expected = span("plan", "node", attributes=attributes, output_data=output)
        assert_holds(idle, step("plan", {"to": "ann@example.com"}), expected)
        assert idle._steps[0]["output"] is idle._spans[0]["output_data"] is output
        assert idle._spans[0]["attributes"] is attributes


class TestToolCalls:
    def test_bare(self, idle, mirrors):
        record(idle, "record_tool_call")

        output = {"_kind": "tool_call", "name": "search", "status": "ok", "error": ""}
        expected = span("search", "tool", attributes={"tool_type": "function"})
        assert_holds(idle, step("tool:search", output), expected)
        assert mirrors.mock_calls == [
            call.tool(tool_name="search", tool_type="function"),
            call.tool().end(),
        ]

    def test_payloads_are_redacted_but_not_scrubbed(self, idle, mirrors):
        idle._setup_content_redaction({"q": "is Zorba in"}, {"q": "is [REDACTED:name] in"})
        idle.record_tool_call(
            name="mail",
            input={"to": ["Zorba", "ann@example.com"]},
            output="no Zorba",
            duration_ms=12.7,
            status="late",
            tool_type="api",
            error="boom",
        )

        output = {"_kind": "tool_call", "name": "mail", "status": "late", "error": "boom"}
        expected = span(
            "mail",
            "tool",
            status="late",
            duration_ms=12,
            attributes={"tool_type": "api", "error": "boom"},
            input_data={"to": ["[REDACTED:name]", "ann@example.com"]},
            output_data={"raw": "no [REDACTED:name]"},
        )
        assert_holds(idle, step("tool:mail", output), expected)
        # Only the status "error" marks a failure: a caller's own word with a note is no error.
        assert mirrors.tool().mock_calls == [
            call.set_attribute("error.message", "boom"),
            call.end(),
        ]

    def test_an_instrumentor_may_skip_the_step_and_the_mirror(self, idle, mirrors):
        record(idle, "record_tool_call", _skip_step=True, _skip_otel=True, input={})

        assert (idle._steps, mirrors.mock_calls) == ([], [])
        assert idle._spans == [
            span("search", "tool", attributes={"tool_type": "function"}, input_data={})
        ]
        assert idle._tools_used_set == {"search"}

    def test_a_payload_that_contains_itself_records_nothing(self, idle):
        endless = {}
        endless["self"] = endless
        with pytest.raises(RecursionError):
            record(idle, "record_tool_call", output=endless)

        assert (idle._step_counter, idle._tools_used_set) == (0, set())


@pytest.mark.parametrize(
    ("recorder", "options", "level", "line"),
    [
        ("record_step", {}, logging.INFO, "Step: plan"),
        ("record_tool_call", {"duration_ms": 0}, logging.INFO, "Tool call: search (function)"),
        (
            "record_tool_call",
            {"duration_ms": 12.7, "error": "boom"},
            logging.INFO,
            "Tool call: search (function) 12ms",
        ),
        (
            "record_tool_call",
            {"status": "error", "error": "boom"},
            logging.WARNING,
            "Tool call failed: search (function) boom",
        ),
    ],
)
def test_log_lines_and_their_switches(idle, caplog, recorder, options, level, line):
    caplog.set_level(logging.INFO, "tarvon_observe.context")
    record(idle, recorder, **options)
    setattr(idle, "_log_steps" if recorder == "record_step" else "_log_tool_calls", False)
    record(idle, recorder, **options)

    assert caplog.record_tuples == [("tarvon_observe.context", level, line)]


class TestRetrievals:
    def test_bare(self, idle):
        record(idle, "record_retrieval", scores=[])

        expected = span(
            "retrieve:search",
            "retriever",
            attributes={"source": "", "doc_count": 2, "tarvon.retrieval.results_count": 2},
            input_data={"query": "q", "top_k": None},
            output_data={"documents": DOCUMENTS},
        )
        output = {"_kind": "retrieval", "query": "q", "doc_count": 2}
        assert_holds(idle, step("retrieval:search", output), expected)

    def test_full(self, idle, mirrors):
        record(idle, "record_retrieval", source="wiki", duration_ms=7, top_k=0, scores=[0.2, 0.8])

        expected = span(
            "retrieve:wiki",
            "retriever",
            duration_ms=7,
            attributes={
                "source": "wiki",
                "tarvon.retrieval.source": "wiki",
                "top_k": 0,
                "doc_count": 2,
                "tarvon.retrieval.results_count": 2,
                "top_score": 0.8,
                "avg_score": 0.5,
            },
            input_data={"query": "q", "top_k": 0},
            output_data={"documents": DOCUMENTS, "scores": [0.2, 0.8]},
        )
        output = {"_kind": "retrieval", "query": "q", "doc_count": 2}
        assert_holds(idle, step("retrieval:wiki", output), expected)
        assert mirrors.mock_calls == [
            call.retrieval(query="q", source="wiki"),
            call.retrieval().end(),
        ]

    def test_automatic_grounding_needs_scores_and_is_judged_once(self, governed, client):
        governed._auto_grounding = True
        record(governed, "record_retrieval", scores=[])
        record(governed, "record_retrieval", scores=[0.2, 0.8])

        assert [column(send["steps"], "step_name") for send in client.calls("record_steps")] == [
            ["retrieval:search"],
            ["retrieval:search", "grounding_check"],
        ]
        assert governed._grounding_data == [{"grounding_scores": [0.2, 0.8]}]


class TestDecisions:
    @pytest.mark.parametrize(
        ("confidence", "rounded"), [(None, None), (0.123456, 0.1235), (0.0, 0.0)]
    )
    def test_records_and_score(self, idle, mirrors, confidence, rounded):
        record(idle, "record_decision", reasoning="why", confidence=confidence)

        options, outcome = ["a", "b", "c"], {"chosen": "b", "confidence": confidence}
        attributes, scores = {"instrumentation_source": "manual"}, []
        if confidence is not None:
            attributes["confidence"] = confidence
            scores = [score("decision_confidence:route", rounded, "Chose 'b' from 3 options")]
        assert_holds(
            idle,
            step("decision:route", {"_kind": "decision", "name": "route", **outcome}),
            span(
                "route",
                "decision",
                attributes=attributes,
                input_data={"options": options, "reasoning": "why"},
                output_data=outcome,
            ),
        )
        decision = {"decision": "route", "explanation": "why", "alternatives": options}
        assert ordered(idle._decisions_buffer) == ordered([decision | {"confidence": confidence}])
        assert ordered(idle._scores) == ordered(scores)
        assert mirrors.mock_calls == [
            call.decision(decision_name="route", options=options, chosen="b"),
            call.decision().end(),
        ]

    def test_metadata_overrides_attributes_in_place(self, idle):
        metadata = {"extra": 1, "confidence": "high"}
        record(
            idle, "record_decision", confidence=1, metadata=metadata, instrumentation_type="auto"
        )

        assert ordered(idle._spans[0]["attributes"]) == ordered(
            {"instrumentation_source": "auto", "confidence": "high", "extra": 1}
        )


@pytest.mark.parametrize(
    ("evidence", "conclusion", "output_data"),
    [(None, "", None), (["e"], "so", {"conclusion": "so"})],
)
def test_reasoning(idle, mirrors, evidence, conclusion, output_data):
    record(idle, "record_reasoning", thought="🤔" * 250, evidence=evidence, conclusion=conclusion)

    output = {"_kind": "reasoning", "thought": "🤔" * 200, "conclusion": conclusion}
    input_data = {"thought": "🤔" * 250, "evidence": evidence or []}
    expected = span("weigh", "reasoning", input_data=input_data, output_data=output_data)
    assert_holds(idle, step("reasoning:weigh", output), expected)
    assert mirrors.mock_calls == [call.reasoning(step_name="weigh"), call.reasoning().end()]


class TestRetries:
    def test_bare(self, idle):
        record(idle, "record_retry")

        output = {"_kind": "retry", "attempt": 2, "reason": "slow", "strategy": "retry"}
        expected = span(
            "retry:2",
            "retry",
            attributes={"attempt": 2, "strategy": "retry"},
            input_data={"reason": "slow", "original_error": ""},
        )
        assert_holds(idle, step("retry:retry", output | {"fallback_to": ""}), expected)

    def test_after_an_error(self, idle, mirrors):
        options = {"strategy": "fallback", "fallback_to": "small"}
        record(idle, "record_retry", **options, original_error="boom", max_attempts=0)

        output = {"_kind": "retry", "attempt": 2, "reason": "slow", **options}
        expected = span(
            "fallback:2",
            "retry",
            status="error",
            attributes={"attempt": 2, "strategy": "fallback", "max_attempts": 0} | options,
            input_data={"reason": "slow", "original_error": "boom"},
            output_data={"fallback_to": "small"},
        )
        assert_holds(idle, step("retry:fallback", output), expected)
        assert mirrors.mock_calls == [
            call.retry(attempt=2, strategy="fallback"),
            call.retry().set_attribute("error.message", "boom"),
            call.retry().end(),
        ]


@pytest.mark.parametrize("options", [{}, {"version": 3, "label": "live", "content_hash": "abc"}])
def test_prompt_use_is_a_closed_span_and_no_step(idle, options):
    record(idle, "record_prompt_use", **options)

    (made,) = idle._spans
    given = {"name": "greet", **options}
    expected = span(
        "prompt.use:greet",
        "prompt",
        duration_ms=int(made["duration_ms"]),
        attributes={f"tarvon.prompt.{key}": value for key, value in given.items()},
        input_data={"name": "greet", "version": 0, "label": "", "content_hash": ""} | given,
        output_data={"version": options.get("version", 0)},
    )
    assert ordered(made) == ordered(expected)
    assert (idle._steps, idle._current_step_position) == ([], None)


def test_events_take_one_position_each_under_the_open_container(run):
    run._context_start_ms -= 1_000
    container = run.enter_span("outer")
    for recorder in REQUIRED:
        record(run, recorder)
    run.exit_span(container)
    record(run, "record_step")

    assert column(run._spans, "position") == list(range(1, 11))
    assert column(run._steps, "position") == [3, 4, 5, 6, 7, 8, 10]
    assert column(run._spans, "parent_position") == [None, *[1] * 8, None]
    assert all(1_000 <= at <= run._elapsed_ms() for at in column(run._spans, "start_offset_ms"))


@pytest.mark.parametrize("recorder", REQUIRED)
def test_a_missing_or_mistyped_argument_records_nothing(idle, recorder):
    for name in REQUIRED[recorder]:
        with pytest.raises(TypeError):
            record(idle, recorder, **{name: None})
        with pytest.raises(TypeError):
            getattr(idle, recorder)(**{k: v for k, v in REQUIRED[recorder].items() if k != name})

    assert idle._step_counter == 0


def test_a_failing_tracing_layer_goes_unnoticed_and_started_spans_are_ended(idle, mirrors, caplog):
    mirrors.llm.side_effect = RuntimeError
    mirrors.step.return_value.end.side_effect = RuntimeError
    mirrors.tool.return_value.set_attribute.side_effect = RuntimeError
    record(idle, "record_llm_call")
    record(idle, "record_step")
    record(idle, "record_tool_call", error="boom")

    mirrors.tool.return_value.end.assert_called_once_with()
    assert (len(idle._spans), caplog.records) == (3, [])

    mirrors.step.side_effect = SystemExit
    with pytest.raises(SystemExit):
        record(idle, "record_step")


class TestAnnotations:
    @pytest.mark.parametrize(
        ("value", "data_type", "stored"),
        [
            (" 7.5e-1 ", "numeric", {"numeric_value": 0.75}),
            (True, "numeric", {"numeric_value": 1.0}),
            ("false", "boolean", {"numeric_value": 1.0, "string_value": "true"}),
            (None, "boolean", {"numeric_value": 0.0, "string_value": "false"}),
            (3, "categorical", {"string_value": "3"}),
            (0.5, "Numeric", {"string_value": "0.5"}),
        ],
    )
    def test_scores(self, idle, value, data_type, stored):
        idle.record_score("s", value, data_type, "why")

        expected = {"name": "s", "data_type": data_type, "comment": "why", **stored}
        assert ordered(idle._scores) == ordered([expected])

    @pytest.mark.parametrize(("value", "error"), [("many", ValueError), (None, TypeError)])
    def test_a_numeric_score_must_be_a_number(self, idle, value, error):
        with pytest.raises(error):
            idle.record_score("s", value)
        assert idle._scores == []

    def test_tags_and_metadata_reach_the_agent_span(self, otel, idle):
        nested = {"a": [1]}
        idle.set_tag("early", "kept")
        with idle:
            idle.set_tag("env", "dev")
            idle.set_tag("env", "prod")
            idle.set_metadata("nested", nested)
            with pytest.raises(TypeError):
                idle.set_tag("number", 1)

        (agent_span,) = otel.spans()
        assert agent_span.attributes["tarvon.tag.env"] == "prod"
        assert agent_span.attributes["tarvon.meta.nested"] == '{"a": [1]}'
        assert idle._tags == {"early": "kept", "env": "prod"}
        assert idle._metadata_kv["nested"] is nested

    @pytest.mark.parametrize(
        "value",
        [
            {"a": [1, (2, None)], "b": 1.5, 3: True, None: "x", "t": datetime(2024, 1, 2)},
            OrderedDict(z={1}, a=float("nan")),
            [b"x", Unprintable(), Level.LOW],
            [10**5000],
            {(1, 2): "a tuple key"},
            cyclic(),
            (["x"] * 3,),
            datetime(2024, 1, 2),
            frozenset({(1, "é")}),
            Unprintable(),
        ],
        ids=range(10),
    )
    def test_metadata_reaches_the_span_as_the_tracing_layer_writes_it(self, otel, idle, value):
        with idle:
            idle.set_metadata("m", value)
        [agent_span] = otel.spans()
        assert agent_span.attributes["tarvon.meta.m"] == _safe_attr(value)

    def test_metadata_that_its_own_iteration_changes_does_not_crash_the_process(self):
        done = run_script(
            """
            from opentelemetry import trace
            from opentelemetry.sdk.trace import TracerProvider
            from tarvon_observe import TarvonContext

            trace.set_tracer_provider(TracerProvider())
            parent = []

            class Emptying(list):
                def __iter__(self):
                    parent.clear()
                    return super().__iter__()

            parent += [Emptying([object()]), [b"x" * 100] * 100, Emptying([1]), {"a": [1] * 1000}]
            del Emptying
            with TarvonContext("agent") as run:
                run.set_metadata("m", parent)
            print("done")
            """
        )
        assert (done.returncode, done.stdout) == (0, "done\n")

    def test_an_integration_keeps_its_place_and_its_latest_category(self, idle):
        for name, category in ("a", "llm"), ("b", "tool"), ("a", "embedding"):
            idle._record_integration(name, category)

        assert list(idle._detected_integrations.items()) == [("a", "embedding"), ("b", "tool")]

    def test_a_framework_marks_the_newest_matching_call_only(self, idle):
        for model in "a", "a", "b", "c":
            record(idle, "record_llm_call", model=model)
        record(idle, "record_step", attributes={"model": "a"})
        idle._annotate_framework("first", "a")
        idle._annotate_framework("second", "a")
        idle._annotate_framework("nowhere", "z")
        idle._annotate_framework("any")

        marks = [each.get("tarvon.framework") for each in column(idle._spans, "attributes")]
        assert marks == [None, "first", None, "any", None]
