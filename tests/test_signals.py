"""The signals that policies judge, and the conversation state that carries them."""

import logging
from concurrent.futures import ThreadPoolExecutor

import pytest

import tarvon_observe
from support import ordered, verdict
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext

NO_IMPACT = {
    "records_modified": 0,
    "records_deleted": 0,
    "files_changed": 0,
    "transaction_total": 0.0,
    "api_writes": 0,
}

# Each recorder with its arguments and the state that it opens alone, in the order of the state.
SIGNALS = {
    "record_data_access": (
        {"source": "s3"},
        {"data_accesses": [{"source": "s3", "operation": "read", "records": 0}]},
    ),
    "record_network_request": ({"url": "a.example"}, {"network_requests": ["a.example"]}),
    "record_scope_impact": (
        {"records_deleted": -3},
        {"scope_impacts": {**NO_IMPACT, "records_deleted": -3}},
    ),
    "record_bias_flag": (
        {"flag": "age"},
        {"reasoning_data": {"decisions": [], "reasoning_depth": 0, "bias_flags": ["age"]}},
    ),
    "set_privacy_context": ({"data_purpose": "ads"}, {"privacy_context": {"data_purpose": "ads"}}),
    "record_intermediate_output": (
        {"output": "draft"},
        {"identity_context": {"intermediate_outputs": ["draft"], "output_text": ""}},
    ),
    "set_output_text": (
        {"text": "final"},
        {"identity_context": {"intermediate_outputs": [], "output_text": "final"}},
    ),
    "record_emitted_signal": ({"signal_name": "done"}, {"emitted_signals": ["done"]}),
    "record_pending_action": (
        {"kind": "tool_call", "tool": "rm"},
        {"pending_actions": [{"kind": "tool_call", "tool": "rm", "args": {}}]},
    ),
    "set_prompt_name": ({"name": "triage"}, {"prompt_name": "triage"}),
    "record_domain_intent": (
        {"domain_name": "crm", "action_name": "purge"},
        {"domain_intents": [{"domain_name": "crm", "action_name": "purge"}]},
    ),
    "record_breach_signal": ({"signal": "leak"}, {"metadata": {"breach_signal": "leak"}}),
    "record_erasure_request": (
        {"subject_id": "u1"},
        {"metadata": {"erasure_requests": [{"sub_user_id": "u1", "requested_at": ""}]}},
    ),
}
JUDGED_BEFORE_START = {"set_privacy_context", "record_intermediate_output", "set_output_text"}

each_signal = pytest.mark.parametrize("name", SIGNALS)


def report(context, name):
    return getattr(context, name)(**SIGNALS[name][0])


@each_signal
def test_a_lone_signal_is_judged_at_once_and_sent_again_at_completion(name, client, caplog):
    expected = ordered(SIGNALS[name][1])
    with (
        TarvonContext("agent", client=client) as context,
        caplog.at_level(logging.DEBUG, "tarvon_observe.context"),
    ):
        caplog.clear()
        assert report(context, name) is None
        assert (context._step_counter, context._spans, caplog.records) == (0, [], [])

    check = client.only("record_steps")
    assert check["steps"] == [{"step_name": "__governance_check", "output": {}, "position": 0}]
    assert ordered(check["conversation_state"]) == expected
    assert ordered(client.only("complete_run")["conversation_state"]) == expected


@each_signal
def test_a_blocked_signal_raises_and_stays_recorded(name, governed, client):
    client.answers["record_steps"] = verdict("block", reason="not that")
    with pytest.raises(PolicyViolationError, match=r"^not that$"):
        report(governed, name)
    assert governed._build_conversation_state() == SIGNALS[name][1]


@each_signal
@pytest.mark.parametrize("switch", [True, False])
def test_which_signals_raise_an_earlier_block_before_the_run_starts(name, switch, client):
    context = TarvonContext("agent", client=client, mid_execution_governance=switch)
    context._governance_blocked, context._governance_reason = True, "earlier"

    if switch and name in JUDGED_BEFORE_START:
        with pytest.raises(PolicyViolationError, match="earlier"):
            report(context, name)
    else:
        report(context, name)

    assert context._build_conversation_state() == SIGNALS[name][1]
    assert client.log == []


@each_signal
def test_bad_arguments_store_nothing(name, governed, client):
    recorder, arguments = getattr(governed, name), SIGNALS[name][0]
    with pytest.raises(TypeError, match=name):
        recorder(*arguments.values())
    for keyword in [*arguments, "unknown"]:
        for value in (None, b"1"):
            with pytest.raises(TypeError, match=name):
                recorder(**{**arguments, keyword: value})

    assert governed._build_conversation_state() is None
    assert client.calls("record_steps") == []


def test_a_policy_stops_a_pending_action_by_its_arguments(stored):
    def policy(checkpoint, facts):
        pending = (facts.get("conversation_state") or {}).get("pending_actions", [])
        if any(action["args"].get("path") == "/" for action in pending):
            return PolicyCheckResult("block", "not the root")

    tarvon_observe.init(policy)
    removed = []
    with pytest.raises(PolicyViolationError, match="not the root"), TarvonContext("a") as context:
        for path in ("/scratch", "/"):
            context.record_pending_action(kind="tool_call", tool="rm", args={"path": path})
            removed.append(path)

    assert removed == ["/scratch"]
    assert stored("SELECT status FROM runs") == [{"status": "blocked"}]


def test_a_pending_action_keeps_a_shallow_copy_of_its_arguments(run):
    args = {"paths": ["a"]}
    run.record_pending_action(kind="tool_call", tool="rm", args=args)
    args["force"] = True
    assert run._pending_actions[0]["args"] == {"paths": ["a"]}
    assert run._pending_actions[0]["args"]["paths"] is args["paths"]


def test_numbers_are_converted_and_totals_add_up(run):
    run.record_data_access(source="db", operation="write", records=-2.9)
    run.record_scope_impact(records_modified=1.9, files_changed=True, transaction_total=5)
    run.record_scope_impact(records_modified=2, records_deleted=7, api_writes=4)

    assert ordered(run._data_accesses) == ordered(
        [{"source": "db", "operation": "write", "records": -2}]
    )
    assert ordered(run._scope_impacts) == ordered(
        dict(zip(NO_IMPACT, [3, 7, 1, 5.0, 4], strict=True))
    )


def test_an_empty_value_leaves_the_earlier_one_and_a_new_one_replaces_it(run):
    run.set_privacy_context(data_purpose="ads")
    run.set_privacy_context(execution_region="eu", consent_token="c1")
    run.set_privacy_context(data_purpose="support")
    run.record_breach_signal(signal="pii_leak", event_at="noon")
    run.record_breach_signal(signal="credential_leak")

    assert ordered(run._privacy_context) == ordered(
        {"data_purpose": "support", "consent_token": "c1", "execution_region": "eu"}
    )
    assert ordered(run.metadata) == ordered(
        {"breach_signal": "credential_leak", "breach_event_at": "noon"}
    )


def test_erasure_requests_join_the_callers_own_list(client):
    requests = ["earlier"]
    context = TarvonContext("agent", client=client, metadata={"erasure_requests": requests})
    for _ in range(2):
        context.record_erasure_request(subject_id="u1", requested_at="noon")
    assert requests == ["earlier", *[{"sub_user_id": "u1", "requested_at": "noon"}] * 2]


def test_a_failure_to_store_reaches_the_caller_and_frees_the_lock(governed, client):
    governed.metadata["erasure_requests"] = "not a list"
    with pytest.raises(AttributeError):
        governed.record_erasure_request(subject_id="u1")
    assert client.calls("record_steps") == []
    assert not governed._lock.locked()


def test_no_signal_is_lost_between_threads(run):
    def work(number):
        run.record_scope_impact(api_writes=1, transaction_total=0.5)
        run.record_erasure_request(subject_id=str(number))
        return run._build_conversation_state()["scope_impacts"]

    with ThreadPoolExecutor(8) as pool:
        seen = list(pool.map(work, range(2000)))

    assert all(totals["api_writes"] == 2 * totals["transaction_total"] for totals in seen)
    assert run._scope_impacts["api_writes"] == len(run.metadata["erasure_requests"]) == 2000


def test_what_opens_no_state(client):
    metadata = {"team": "red", "breach_signal": "from another run"}
    context = TarvonContext("agent", client=client, metadata=metadata, end_user_id="u1")
    context.update_conversation_state(user_turns=0, message_count=0, assistant_turns=3)
    context.set_privacy_context()
    context.set_prompt_name(name="")
    context.record_scope_impact(files_changed=2)
    context.record_scope_impact(files_changed=-2)
    assert context._build_conversation_state() is None

    context.record_network_request(url="a.example")
    assert context._build_conversation_state() == {
        "network_requests": ["a.example"],
        "metadata": metadata,
    }


def record_everything(run):
    run.record_tool_call(name="search")
    run.record_memory_recall(query="q")
    run.record_memory_write(memory_type="fact")
    run.set_memory_state(memory_item_count=run._step_counter)
    for name in reversed(SIGNALS):
        report(run, name)
    run.record_delegation(delegate="helper")
    run.record_retrieval_result(source="doc")
    run.record_grounding()
    run.record_communication(channel="sms")
    run.record_code_execution(language="sh", code="ls")
    run.record_user_message("hi")


def test_the_order_of_a_full_state(run):
    record_everything(run)
    state = run._build_conversation_state()

    assert " ".join(state) == (
        "user_turns message_count assistant_turns tool_results tokens_in_context "
        "context_utilization_pct system_prompt_hash code_executions communications data_accesses "
        "network_requests scope_impacts grounding_data retrieval_results reasoning_data "
        "delegation_data privacy_context identity_context emitted_signals pending_actions "
        "prompt_name domain_intents metadata memory_state tools_used"
    )
    assert " ".join(state["memory_state"]) == (
        "cross_session_loaded memory_item_count memory_writes memory_recalls snapshot"
    )
    assert ordered(state["delegation_data"]) == ordered(
        {
            "delegations": run._delegations,
            "delegation_depth": 1,
            "concurrent_delegates": 1,
            "is_delegate": False,
            "parent_agent": "",
        }
    )
    assert state["tools_used"] == ["search"]


def test_later_recording_leaves_a_built_state_alone(run):
    record_everything(run)
    state = run._build_conversation_state()
    del state["metadata"]["erasure_requests"]  # a second level, which is shared
    before = ordered(state)

    record_everything(run)
    run.set_privacy_context(consent_token="new")
    assert ordered(state) == before


@pytest.mark.parametrize(
    ("percent", "sent"), [(12.25, 12.2), (33.35, 33.4), (99.95, 100.0), (0.15, 0.1), (7, 7.0)]
)
def test_metrics_are_absolute_and_rounded_only_in_the_state(percent, sent, governed, client):
    governed.update_conversation_state(
        user_turns=1,
        message_count=2,
        assistant_turns=3,
        tool_results=4.9,
        tokens_in_context=5,
        context_utilization_pct=percent,
        system_prompt_hash="abc",
    )
    first = governed._build_conversation_state()
    assert ordered(list(first.values())) == ordered([1, 2, 3, 4, 5, sent, "abc"])
    assert (governed.conversation_turns, governed.message_count) == (1, 2)
    assert governed.context_utilization == percent

    governed.update_conversation_state(user_turns=0, message_count=9)
    assert list(governed._build_conversation_state().values()) == [0, 9, 0, 0, 0, 0.0, "abc"]
    assert client.calls("record_steps") == []
