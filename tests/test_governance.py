"""Judging a run as it goes: checks, surface gates, the timeline, delegation and grounding."""

import asyncio
import logging
from decimal import Decimal
from unittest.mock import call

import pytest

import tarvon_observe
from records import column, score, step
from support import ordered, raising, verdict
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext

CALL = {"model": "m", "tokens_in": 1, "tokens_out": 2}
RETRIEVAL = {"query": "q", "documents": [{"id": "d"}]}

JUDGED = {
    "record_llm_call": CALL,
    "record_step": {"step_name": "plan"},
    "record_tool_call": {"name": "search"},
    "record_retrieval": RETRIEVAL,
    "record_delegation": {"delegate": "clerk"},
    "record_grounding": {},
    "record_retrieval_result": {},
    "check_tool_before_execution": {"tool_name": "shell"},
}


@pytest.fixture
def run(run, client):
    client.log.clear()
    return run


@pytest.fixture
def governed(governed, client):
    client.log.clear()
    return governed


@pytest.fixture(params=["Mid-execution governance flush", "Async governance check"])
def form(request):
    """The name that each of the two checks has in its warnings."""
    return request.param


@pytest.fixture
def check(run, form):
    """Asks for a verdict on a run that has a state and nothing buffered."""
    run.update_conversation_state(user_turns=1, message_count=1)
    if form.startswith("Async"):
        return lambda: asyncio.run(run.check_governance())
    return run._flush_and_check_governance


def refusal(action, **keywords):
    """The reason of the block that `action` raises."""
    with pytest.raises(PolicyViolationError) as raised:
        action(**keywords)
    return str(raised.value)


class TestTrigger:
    @pytest.mark.parametrize("operation", JUDGED)
    def test_a_block_is_raised_at_once_and_ever_after(self, governed, client, operation):
        blocked = verdict("block", reason="no")
        client.answers.update(record_llm_calls=blocked, record_steps=blocked)

        for _ in range(2):
            assert refusal(getattr(governed, operation), **JUDGED[operation]) == "no"
        assert len(client.log) == 1

    def test_nothing_is_sent_with_the_switch_off_or_before_the_start(self, run, idle, client):
        for context in run, idle:
            for operation, keywords in JUDGED.items():
                getattr(context, operation)(**keywords)
            assert context._tools_used_set == {"search"}
        assert client.log == []

    def test_thinking_and_scoring_are_not_judged(self, governed, client):
        governed.record_decision(name="d", options=[], chosen="", confidence=1)
        governed.record_reasoning(step="s", thought="t")
        governed.record_retry(attempt=1, reason="r")
        governed.record_prompt_use(name="p")
        governed.record_score("s", 1)
        governed.record_policy_check(policy_name="p", action="block")

        assert client.log == []

    def test_a_tool_is_judged_before_it_runs(self, governed, client):
        governed.check_tool_before_execution("shell")

        assert client.only("record_steps")["conversation_state"] == {"tools_used": ["shell"]}

    def test_a_policy_stops_a_run_in_mid_course(self, within, stored):
        def budget(checkpoint, facts):
            if any(each["cost"] > 1 for each in facts.get("calls", ())):
                return PolicyCheckResult(action="block", reason="too dear")
            return None

        def body(run):
            run.record_step("plan")
            run.record_llm_call(**CALL, cost=0.5)
            run.record_decision(name="d", options=["x"], chosen="x", confidence=1)
            run.record_llm_call(**CALL, cost=5)
            run.record_step("never")

        tarvon_observe.init(policy=budget)
        with pytest.raises(PolicyViolationError, match=r"^too dear$"):
            within(TarvonContext("agent", "flow"), body)

        assert stored("SELECT status FROM runs") == [{"status": "blocked"}]
        assert column(stored("SELECT * FROM llm_calls"), "cost") == [0.5, 5]
        assert column(stored("SELECT * FROM steps"), "step_name") == ["plan", "decision:d"]
        assert column(stored("SELECT * FROM scores"), "name") == ["decision_confidence:d"]
        assert sorted(column(stored("SELECT * FROM spans"), "position")) == [0, 1, 2, 3, 4]


class TestSends:
    def test_calls_go_before_steps_even_without_a_state(self, run, client):
        run.record_step("plan")
        run.record_llm_call(**CALL)
        calls, steps = list(run._llm_calls), list(run._steps)
        for _ in range(2):
            run._flush_and_check_governance()

        assert client.operations() == ["record_llm_calls", "record_steps"]
        assert ordered([keywords for _, keywords in client.log]) == ordered(
            [
                {"run_id": "run-1", "calls": calls, "conversation_state": None},
                {"run_id": "run-1", "steps": steps, "conversation_state": None},
            ]
        )
        assert (run._llm_calls, run._steps, len(run._spans)) == ([], [], 2)

    def test_a_state_alone_goes_with_a_step_that_takes_no_position(self, run, client, check):
        run.record_prompt_use(name="takes the first position")
        check()

        assert ordered(client.only("record_steps")) == ordered(
            {
                "run_id": "run-1",
                "steps": [step("__governance_check", {}, position=1)],
                "conversation_state": run._build_conversation_state(),
            }
        )
        assert (run._steps, run._step_counter) == ([], 1)

    @pytest.mark.parametrize(
        ("answer", "calls_left"), [(raising(ConnectionError), 1), ({"governance": None}, 0)]
    )
    def test_a_failure_keeps_what_was_not_delivered(self, run, client, answer, calls_left):
        run.record_step("plan")
        run.record_llm_call(**CALL)
        client.answers["record_llm_calls"] = answer
        run._flush_and_check_governance()

        assert client.operations() == ["record_llm_calls"]
        assert (len(run._llm_calls), len(run._steps)) == (calls_left, 1)

    def test_a_failed_send_is_a_warning(self, client, check, form, caplog):
        client.answers["record_steps"] = ConnectionError("down")
        check()

        assert caplog.record_tuples == [
            ("tarvon_observe.context", logging.WARNING, f"{form} failed: down")
        ]

    def test_only_the_awaitable_check_raises_for_a_broken_state(self, run, client, caplog):
        run.record_step("plan")
        run._memory_writes.append("not a record")
        run._flush_and_check_governance()
        with pytest.raises((TypeError, AttributeError)):
            asyncio.run(run.check_governance())

        assert (client.log, len(run._steps), len(caplog.records)) == ([], 1, 1)
        run._memory_writes.clear()

    def test_the_awaitable_check_needs_a_state_and_enforcement(self, run, client):
        run.record_llm_call(**CALL)
        asyncio.run(run.check_governance())
        run.record_tool_call(name="opens the state")
        run.enforce_policy = False
        asyncio.run(run.check_governance())
        assert client.log == []

        run.enforce_policy = True
        asyncio.run(run.check_governance())
        assert client.operations() == client.awaited == ["record_steps"]
        assert (len(run._llm_calls), len(run._steps)) == (1, 1)

    def test_a_manual_check_hands_back_the_answer_unread(self, idle, client):
        answer = client.answers["check_policy"] = PolicyCheckResult(action="block")

        assert idle.check_policy_sync() is answer
        assert asyncio.run(idle.check_policy()) is answer
        assert (
            client.calls("check_policy") == [{"agent_name": "agent", "workflow_name": "flow"}] * 2
        )
        assert not idle._governance_blocked

        client.answers["check_policy"] = ConnectionError()
        with pytest.raises(ConnectionError):
            idle.check_policy_sync()


class TestAnswers:
    @pytest.mark.parametrize(
        ("members", "reason"),
        [
            ({}, "Policy violation"),
            ({"reason": ""}, ""),
            ({"reason": "no", "evaluations": None}, "no"),
            ({"reason": "no", "evaluations": 7}, "no"),
        ],
    )
    def test_a_block_holds_for_the_rest_of_the_run(
        self, run, client, check, caplog, members, reason
    ):
        client.answers["record_steps"] = verdict("block", **members)
        assert refusal(check) == reason

        run.enforce_policy = False
        assert refusal(check) == reason
        assert (len(client.log), caplog.records) == (1, [])

    @pytest.mark.parametrize("answer", [None, {}, {"other": 1}, verdict("BLOCK"), verdict("warn")])
    def test_anything_else_lets_the_run_go_on(self, run, client, check, caplog, answer):
        client.answers["record_steps"] = answer
        check()

        assert (run._governance_blocked, caplog.records) == (False, [])

    @pytest.mark.parametrize(
        "answer",
        ["block", [1], {"governance": ["block"]}, verdict("allow", evaluations=None)],
        ids=str,
    )
    def test_a_malformed_answer_is_a_warning(self, run, client, check, form, caplog, answer):
        client.answers["record_steps"] = answer
        check()

        assert [text.partition(": ")[0] for text in caplog.messages] == [f"{form} failed"]
        assert not run._governance_blocked

    def test_each_readable_evaluation_is_recorded(self, run, client, check, caplog):
        full = {"policy_name": "p", "action": "warn", "category": "c", "reason": "r"}
        evaluations = [{}, None, {"action": 1}, full | {"duration_ms": 3, "priority": 1}]
        client.answers["record_steps"] = verdict("block", evaluations=evaluations)
        refusal(check)

        timeline, rest = run._governance_spans, {"priority": 100, "phase": "mid_execution"}
        assert column(timeline, "attributes") == [
            {"policy_name": "unknown", "category": "", "action": "allow", **rest},
            {"policy_name": "p", "category": "c", "action": "warn", **rest},
        ]
        assert column(timeline, "duration_ms") == [None, 3.0]
        assert (timeline[1]["output_data"]["reason"], caplog.records) == ("r", [])


class TestSurfaceGates:
    @pytest.mark.parametrize(
        ("operation", "keywords", "surface", "signal"),
        [
            ("record_llm_call", CALL, "llm.after", {"model": "m", "text": "", "tokens": 2}),
            (
                "record_retrieval",
                RETRIEVAL,
                "retrieval.after",
                {"query": "q", "source": "", "scores": None, **RETRIEVAL, "top_k": None},
            ),
        ],
    )
    def test_a_surface_is_consulted_until_it_blocks(
        self, idle, gate, operation, keywords, surface, signal
    ):
        for is_block in False, True, True:
            gate.return_value.is_block = is_block
            getattr(idle, operation)(**keywords)
            assert idle._governance_blocked is is_block

        assert gate.call_count == 2
        assert ordered(list(gate.call_args.args)) == ordered([surface, signal])
        assert ordered(gate.call_args.kwargs) == ordered(
            {"agent_name": "agent", "workflow_name": "flow", "user_group": ""}
        )

    def test_surfaces_block_separately_and_the_last_reason_stays(self, idle, client, gate):
        idle._mid_execution_governance = False
        gate.return_value.is_block = True
        with idle:
            idle.record_retrieval(**RETRIEVAL)
            gate.return_value.reason = None
            idle.record_llm_call(**CALL)

        assert idle._retrieval_blocked is idle._llm_after_blocked is True
        assert idle._governance_reason == "blocked by governance policy"
        assert client.only("complete_run")["status"] == "blocked"

    def test_a_retrievals_block_surfaces_at_the_next_check(self, governed, gate):
        gate.return_value.is_block = True
        governed.record_retrieval(**RETRIEVAL)

        assert refusal(governed.record_step, step_name="next") == "gated"

    @pytest.mark.parametrize(
        ("setting", "consulted"),
        [(" Off ", False), ("0", False), ("FALSE", False), ("no", False), ("disabled", True)],
    )
    def test_the_switch_is_read_each_time(self, idle, gate, monkeypatch, setting, consulted):
        idle.record_llm_call(**CALL)
        monkeypatch.setenv("TARVON_SURFACE_GATE", setting)
        idle.record_llm_call(**CALL)

        assert gate.call_count == 1 + consulted

    def test_a_failing_decision_leaves_the_surface_open(self, idle, gate, caplog):
        gate.side_effect = [RuntimeError(), object(), gate.return_value]
        for _ in range(3):
            idle.record_llm_call(**CALL)

        assert (gate.call_count, idle._governance_blocked, caplog.records) == (3, False, [])


def entry(name, status, duration_ms, attributes, input_data, output_data):
    """An entry of the timeline, made when the run has recorded one event."""
    return {
        "name": name,
        "kind": "governance",
        "status": status,
        "duration_ms": duration_ms,
        "position": 1,
        "attributes": attributes,
        "input_data": input_data,
        "output_data": output_data,
    }


class TestTimeline:
    @pytest.fixture(autouse=True)
    def one_event(self, run):
        run.record_prompt_use(name="first")
        yield
        assert (run._step_counter, len(run._spans)) == (1, 1)

    def assert_announced(self, client, mirrors, event, metadata, **attributes):
        names = {"workflow_id": "wf-1", "agent_name": "agent", "workflow_name": "flow"}
        assert ordered(client.only("record_events")) == ordered(
            {"events": [{**names, "event": event, "metadata": metadata}]}
        )
        assert mirrors.mock_calls == [
            call.governance(policy_name="approval:pay", action=event, category="approval"),
            *(
                call.governance().set_attribute(f"tarvon.approval.{key}", value)
                for key, value in attributes.items()
            ),
            call.governance().end(),
        ]

    def test_policy_checks(self, run, mirrors):
        run.record_policy_check(policy_name="a", action="allow")
        details = {"category": "budget", "action": "block", "priority": 5, "phase": "late"}
        run.record_policy_check(policy_name="b", reason="dear", duration_ms=12, **details)

        defaults = {"category": "", "action": "allow", "priority": 100, "phase": "pre_execution"}
        allowed = {"policy_name": "a", **defaults}, {"phase": "pre_execution"}, {"action": "allow"}
        outcome = {"action": "block", "reason": "dear"}
        blocked = {"policy_name": "b", **details}, {"phase": "late"}, outcome
        assert ordered(run._governance_spans) == ordered(
            [entry("policy:a", "ok", None, *allowed), entry("policy:b", "block", 12.0, *blocked)]
        )
        assert mirrors.mock_calls == [
            call.governance(policy_name="b", action="block", category="budget"),
            call.governance().set_attribute("tarvon.policy.reason", "dear"),
            call.governance().end(),
        ]

    @pytest.mark.parametrize(
        ("options", "reason", "metadata"),
        [
            ({}, {}, {"action_type": "pay", "approvers": []}),
            (
                {"approvers": ["ann"], "timeout_minutes": 0}
                | {"metadata": {"sum": 9, "action_type": "wire"}},
                {"reason": "dear"},
                {"action_type": "wire", "approvers": ["ann"], "timeout_minutes": 0.0, "sum": 9},
            ),
        ],
    )
    def test_an_approval_request(self, run, client, mirrors, options, reason, metadata):
        run.record_approval_request(action_type="pay", **options, **reason)

        expected = entry(
            "approval:request:pay",
            "pending",
            None,
            {"approval.action_type": "pay", "approval.phase": "request"},
            {"action_type": "pay", "approvers": metadata["approvers"]},
            {"event": "approval_requested", **reason},
        )
        assert ordered(run._governance_spans) == ordered([expected])
        self.assert_announced(
            client, mirrors, "approval_requested", metadata, **reason, action_type="pay"
        )

    @pytest.mark.parametrize(
        ("decision", "options", "status", "duration_ms", "event"),
        [
            ("approved", {"approver": "ann", "elapsed_seconds": 0.5}, "ok", 500.0, "granted"),
            ("denied", {"elapsed_seconds": 0.0}, "denied", None, "denied"),
            ("escalated", {}, "escalated", None, "escalated"),
        ],
    )
    def test_an_approval_response(
        self, run, client, mirrors, decision, options, status, duration_ms, event
    ):
        given = {"action_type": "pay", "decision": decision, **options}
        run.record_approval_response(**given, metadata={"sum": 9})

        metadata = given | {"sum": 9}
        attributes = {"approval.action_type": "pay", "approval.phase": decision}
        payloads = attributes, {"action_type": "pay"}, metadata
        assert ordered(run._governance_spans) == ordered(
            [entry(f"approval:{decision}:pay", status, duration_ms, *payloads)]
        )
        mirrored = {"action_type": "pay", "phase": decision, **options}
        self.assert_announced(client, mirrors, f"approval_{event}", metadata, **mirrored)

    def test_approvals_never_raise_and_need_a_started_run_to_be_sent(
        self, run, idle, client, mirrors, caplog
    ):
        client.answers["record_events"] = ConnectionError()
        mirrors.governance.return_value.set_attribute.side_effect = RuntimeError
        for context in idle, run:
            context.record_approval_request(action_type="pay")
            context.record_approval_response(action_type="pay", decision="timeout")
            assert len(context._governance_spans) == 2

        assert mirrors.governance.return_value.end.call_count == 4
        assert (client.operations(), caplog.records) == (["record_events"] * 2, [])


class TestDelegation:
    def test_the_greatest_depth_and_the_count_are_kept(self, idle):
        seen = []
        for depth in 2.9, 1, 3:
            idle.record_delegation(delegate="clerk", depth=depth, approved=None)
            seen.append((idle._delegation_depth, idle._concurrent_delegates))

        assert seen == [(2, 1), (2, 2), (3, 3)]
        named = {"delegate": "clerk", "depth": 2}
        assert ordered([idle._delegations[0], idle._steps[0]]) == ordered(
            [
                {**named, "approved": False, "policies_inherited": True},
                step("delegate:clerk", {"_kind": "delegation", **named}),
            ]
        )
        assert (column(idle._steps, "position"), idle._spans) == ([1, 2, 3], [])

    def test_a_nested_run_reports_itself_to_the_enclosing_one(self, run):
        with TarvonContext("first", "flow") as first, TarvonContext("inner", "flow"):
            pass
        with TarvonContext("second", "flow"):
            pass

        assert column(run._delegations, "delegate") == ["first", "second"]
        assert column(run._delegations, "depth") == [1, 2]
        assert column(first._delegations, "depth") == [1]

    def test_a_refused_delegation_keeps_the_nested_run_from_starting(self, governed, client):
        client.answers["record_steps"] = verdict("block", reason="too deep")

        assert refusal(TarvonContext("child", "flow").__enter__) == "too deep"
        assert client.operations() == ["record_steps"]


class TestGrounding:
    @pytest.mark.parametrize(
        ("given", "scores"),
        [
            ({}, []),
            (
                {"grounding_scores": [0.9, 0.8, 0.7], "citations": [], "unsupported_claims": []},
                [score("grounding_score", 0.8, "Avg of 3 claims"), score("citation_count", 0.0)],
            ),
            (
                {"grounding_scores": [], "citations": ["a", "b"], "unsupported_claims": ["c"]}
                | {"output_confidence": 0.123456},
                [
                    score("output_confidence", 0.1235),
                    score("citation_count", 2.0),
                    score("unsupported_claims", 1.0),
                ],
            ),
            ({"output_confidence": 0.03125}, [score("output_confidence", 0.0312)]),
            ({"output_confidence": 0.0}, [score("output_confidence", 0.0)]),
        ],
    )
    def test_the_entry_the_step_and_the_scores(self, idle, given, scores):
        idle.record_grounding(**given)

        output = {
            "_kind": "grounding_data",
            "grounding_scores": given.get("grounding_scores", []),
            "citation_count": len(given.get("citations", [])),
            "output_confidence": given.get("output_confidence"),
        }
        assert ordered([idle._grounding_data, idle._steps, idle._scores, idle._spans]) == ordered(
            [[given], [step("grounding_check", output)], scores, []]
        )

    @pytest.mark.parametrize(
        ("scores", "error", "message"),
        [
            ([0.5, "1"], TypeError, r"grounding_scores\[1\] must be float, not str"),
            ([0.5, Decimal("sNaN")], ValueError, "signaling NaN"),
        ],
        ids=["no number", "a number with no float"],
    )
    def test_a_score_that_cannot_be_averaged_fails_before_anything_is_stored(
        self, governed, client, scores, error, message
    ):
        with pytest.raises(error, match=message):
            governed.record_grounding(grounding_scores=scores, citations=[])

        assert (governed._grounding_data, governed._steps) == ([], [])
        assert (governed._scores, client.log) == ([], [])

    def test_relevance_is_the_mean_of_the_positive_results(self, idle):
        for relevance in 0.9, 0, 0.6, -1, 0.2:
            idle.record_retrieval_result(relevance_score=relevance, source="s", age_days=1.9)

        assert idle._scores == [
            score("retrieval_relevance", mean, f"Avg across {count} documents")
            for mean, count in [(0.9, 1), (0.75, 3), (0.5667, 5)]
        ]
        assert ordered(idle._retrieval_results[3]) == ordered(
            {"relevance_score": -1.0, "source": "s", "collection": "", "age_days": 1}
        )
        assert idle._step_counter == 0
