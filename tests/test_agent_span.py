"""The OpenTelemetry span of a whole run, and those of the policy evaluations at its entry."""

from contextlib import nullcontext
from types import SimpleNamespace
from unittest import mock

import pytest
from opentelemetry import trace
from opentelemetry.trace import StatusCode

from support import FakeClient, Unprintable, ordered, raising
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext, context
from tarvon_observe.tracing.attributes import TarvonAttributes as Keys


@pytest.fixture
def starter(monkeypatch):
    """Stands in for the tracing layer's `start_agent_span`."""
    starter = mock.Mock()
    starter.return_value.get_span_context.return_value = SimpleNamespace(trace_id=255, span_id=0)
    monkeypatch.setattr(context, "start_agent_span", starter)
    return starter


def completed_ids(client):
    completion = client.only("complete_run")
    return completion["trace_id"], completion["root_span_id"]


def test_the_span_is_current_in_the_block_and_named_by_the_completion(otel, client, within):
    run = TarvonContext("agent", client=client)
    within(run, lambda _: otel.provider.get_tracer("library").start_span("inner").end())
    inner, agent = otel.spans()
    assert inner.parent.span_id == agent.context.span_id
    assert completed_ids(client) == (
        trace.format_trace_id(agent.context.trace_id),
        trace.format_span_id(agent.context.span_id),
    )
    assert (agent.status.status_code, agent.attributes[Keys.RUN_ID]) == (StatusCode.OK, "run-1")
    assert trace.get_current_span() is trace.INVALID_SPAN
    assert run._otel_token is None


@pytest.mark.parametrize(
    ("error", "code", "description", "events"),
    [
        (OSError, StatusCode.ERROR, "boom", ["exception"]),
        (PolicyViolationError, StatusCode.OK, None, []),
    ],
)
def test_the_status_follows_the_block(otel, client, within, error, code, description, events):
    with pytest.raises(error):
        within(TarvonContext("agent", client=client), raising(error("boom")))
    (span,) = otel.spans()
    assert (span.status.status_code, span.status.description) == (code, description)
    assert [event.name for event in span.events] == events
    assert span.attributes.get("exception.escaped") is (True if events else None)


def test_an_exception_without_a_text_still_fails_and_ends_the_span(otel, client):
    with pytest.raises(Unprintable), TarvonContext("agent", client=client):
        raise Unprintable
    (span,) = otel.spans()
    assert span.status.status_code is StatusCode.ERROR
    # The SDK could not record it, and what follows that step is skipped.
    assert (span.events, "error.type" in span.attributes) == ((), False)


@pytest.mark.parametrize(
    ("identity", "extra"),
    [
        ({}, {}),
        (
            {"session_id": "s", "user_id": "u", "user_group": "g"},
            {
                Keys.SESSION_ID: "s",
                "gen_ai.conversation.id": "s",
                Keys.USER_ID: "u",
                Keys.USER_GROUP: "g",
            },
        ),
    ],
)
def test_what_the_tracing_layer_is_given(starter, client, identity, extra):
    with TarvonContext("agent", "flow", client=client, **identity):
        pass
    assert ordered(starter.call_args.kwargs) == ordered(
        {"agent_name": "agent", "workflow_name": "flow", "run_id": "run-1", "extra_attrs": extra}
    )
    assert completed_ids(client) == ("0" * 30 + "ff", "0" * 16)


def test_tracing_is_flushed_before_the_span_ends(monkeypatch, starter, client):
    span = starter.return_value
    span.flush.side_effect = OSError
    monkeypatch.setattr("tarvon_observe.tracing.flush_tracing", span.flush)
    with TarvonContext("agent", client=client):
        span.reset_mock()
    assert span.mock_calls == [
        mock.call.flush(timeout_millis=5000),
        mock.call.set_status(mock.ANY),
        mock.call.end(),
    ]


def test_a_span_that_cannot_be_started_is_done_without(starter, client):
    starter.side_effect = OSError
    with TarvonContext("agent", client=client) as run:
        assert isinstance(run._span, context.NoOpSpan)
        assert run._otel_token is None
    assert completed_ids(client) == ("", "")


def test_a_zero_trace_id_is_no_id(starter, client):
    starter.return_value.get_span_context.return_value = SimpleNamespace(trace_id=0, span_id=5)
    with TarvonContext("agent", client=client):
        pass
    assert completed_ids(client) == ("", "")


def test_without_opentelemetry_the_span_is_only_ended(monkeypatch, starter, client):
    monkeypatch.setattr(context, "_HAS_OTEL", False)
    with TarvonContext("agent", client=client) as run:
        assert run._otel_token is None
    assert starter.return_value.mock_calls == [mock.call.end()]
    assert completed_ids(client) == ("", "")


@pytest.mark.parametrize("error", [None, KeyError], ids=["success", "failure"])
@pytest.mark.parametrize(
    "method", ["get_span_context", "set_status", "record_exception", "set_attribute", "end"]
)
def test_a_started_span_is_ended_whatever_fails(starter, client, method, error):
    getattr(starter.return_value, method).side_effect = OSError
    with pytest.raises(KeyError) if error else nullcontext(), TarvonContext("a", client=client):
        if error:
            raise error
    starter.return_value.end.assert_called_once_with()
    assert client.only("complete_run")["status"] == ("error" if error else "success")


def evaluating(*evaluations):
    return FakeClient(check_policy=PolicyCheckResult(evaluations=list(evaluations)))


def test_evaluations_that_do_not_allow_become_child_spans(otel, within):
    client = evaluating(
        {"policy_name": "routine", "action": "allow"},
        {"policy_name": "silent"},
        {"policy_name": "budget", "action": "warn", "category": "cost", "reason": "nearly spent"},
        {"action": "redact", "reason": ""},
    )
    within(TarvonContext("agent", client=client))
    *governance, agent = otel.spans()
    assert [dict(span.attributes) for span in governance] == [
        {
            Keys.POLICY_NAME: "budget",
            Keys.POLICY_ACTION: "warn",
            Keys.POLICY_CATEGORY: "cost",
            "tarvon.policy.reason": "nearly spent",
        },
        {Keys.POLICY_NAME: "unknown", Keys.POLICY_ACTION: "redact", Keys.POLICY_CATEGORY: ""},
    ]
    assert {span.parent.span_id for span in governance} == {agent.context.span_id}


def test_a_failing_governance_span_is_ended_and_stops_no_other(monkeypatch):
    span = mock.Mock(**{"set_attribute.side_effect": OSError})
    start = mock.Mock(side_effect=[OSError, span, span])
    monkeypatch.setattr(context, "start_governance_span", start)
    with TarvonContext("agent", client=evaluating(*[{"action": None, "reason": "why"}] * 3)):
        assert span.end.call_count == 2


def test_lone_surrogates_stay_out_of_what_would_cost_an_exporter_its_batch(otel, client):
    with pytest.raises(ValueError), TarvonContext("a\udc80", client=client) as run:
        run.record_step("b\udc80")
        raise ValueError("c\udc80")

    assert [(span.name, span.status.description) for span in otel.spans()] == [
        (r"step b\udc80", None),
        (r"invoke_agent a\udc80", r"c\udc80"),
    ]
