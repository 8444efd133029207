"""The summary of a run that policies judge, and the memory snapshot inside it."""

import copy

import pytest

from support import ordered, text_that_notes_the_lock
from tarvon_observe import TarvonContext

METRICS = {
    "user_turns": 1,
    "message_count": 0,
    "assistant_turns": 0,
    "tool_results": 0,
    "tokens_in_context": 0,
    "context_utilization_pct": 0.0,
    "system_prompt_hash": "",
}

# Each key that opens the state, in wire order, and a recording that gives it.
OPENERS = {
    "code_executions": lambda run: run.record_code_execution(language="sh", code="ls"),
    "communications": lambda run: run.record_communication(channel="mail"),
    "data_accesses": lambda run: run.record_data_access(source="db"),
    "network_requests": lambda run: run.record_network_request(url="https://example.com"),
    "scope_impacts": lambda run: run.record_scope_impact(files_changed=-1),
    "grounding_data": lambda run: run.record_grounding(),
    "retrieval_results": lambda run: run.record_retrieval_result(),
    "reasoning_data": lambda run: run.record_decision(name="d", options=[], chosen=""),
    "delegation_data": lambda run: run.record_delegation(delegate="clerk"),
    "privacy_context": lambda run: run.set_privacy_context(data_purpose="support"),
    "identity_context": lambda run: run.record_intermediate_output(output="draft"),
    "memory_state": lambda run: run.record_memory_write(memory_type="fact"),
    "tools_used": lambda run: run.record_tool_call(name="search"),
}


def test_there_is_no_state_while_nothing_is_tracked(client):
    run = TarvonContext("agent", "flow", client=client, metadata={"team": "a"})
    run.record_step("plan")
    run.record_llm_call(model="m", tokens_in=1, tokens_out=1)
    run.update_conversation_state(user_turns=1, message_count=1)
    run.update_conversation_state(user_turns=0, message_count=0, assistant_turns=3)
    for files in 2, -2:
        run.record_scope_impact(files_changed=files)

    assert run._build_conversation_state() is None


@pytest.mark.parametrize("key", OPENERS)
def test_each_signal_opens_the_state_by_itself(idle, key):
    OPENERS[key](idle)

    assert [name for name in idle._build_conversation_state() if name != "tools_used"] == (
        [] if key == "tools_used" else [key]
    )


def test_a_full_state_is_in_wire_order_and_unchanged_by_later_recording(idle):
    def record_everything():
        for opener in reversed(OPENERS.values()):
            opener(idle)
        idle.record_domain_intent(domain_name="bank", action_name="pay")
        idle.record_pending_action(kind="tool", tool="shell")
        idle.record_emitted_signal(signal_name="done")
        idle.record_erasure_request(subject_id="ann")

    idle.metadata["team"] = "a"
    idle.set_prompt_name(name="greet")
    record_everything()
    idle.update_conversation_state(user_turns=0, message_count=1)
    state = idle._build_conversation_state()

    *signals, memory, tools = OPENERS
    riders = ["emitted_signals", "pending_actions", "prompt_name", "domain_intents", "metadata"]
    assert list(state) == [*METRICS, *signals, *riders, memory, tools]

    as_built = copy.deepcopy(state)
    record_everything()
    idle.metadata["team"] = "b"
    idle.set_privacy_context(consent_token="t")
    idle.record_bias_flag(flag="age")
    assert state == as_built


def test_the_erasure_requests_are_copied_outside_the_lock(idle):
    compared_under_lock = []
    Key = text_that_notes_the_lock(idle, compared_under_lock)

    requests = [{"sub_user_id": "ann", "requested_at": ""}]
    idle.metadata[Key("erasure_requests")] = requests
    idle.record_data_access(source="db")
    state = idle._build_conversation_state()
    assert True not in compared_under_lock
    assert (
        state["metadata"]["erasure_requests"],
        state["metadata"]["erasure_requests"] is requests,
    ) == (requests, False)


def test_grouped_signals_carry_all_their_keys(idle):
    idle.record_reasoning(step="s", thought="t")
    idle.record_delegation(delegate="clerk")
    idle.set_output_text(text="final")
    for _ in range(2):
        idle.record_tool_call(name="search")

    delegation = {"delegate": "clerk", "depth": 1, "approved": True, "policies_inherited": True}
    assert ordered(idle._build_conversation_state()) == ordered(
        {
            "reasoning_data": {"decisions": [], "reasoning_depth": 1, "bias_flags": []},
            "delegation_data": {
                "delegations": [delegation],
                "delegation_depth": 1,
                "concurrent_delegates": 1,
                "is_delegate": False,
                "parent_agent": "",
            },
            "identity_context": {"intermediate_outputs": [], "output_text": "final"},
            "tools_used": ["search"],
        }
    )


def test_the_completion_carries_signals_that_were_flushed_before(idle, client, within):
    within(idle, OPENERS["tools_used"])

    assert client.only("complete_run")["conversation_state"] == {"tools_used": ["search"]}


def test_metrics_are_absolute_but_the_prompt_hash_stays(idle):
    reported = dict(zip(METRICS, [1, 2, 3, 4, 5, 6.0, "abc"], strict=True))
    idle.update_conversation_state(**reported)
    with pytest.raises(TypeError):
        idle.update_conversation_state(user_turns=9, message_count="9")
    assert ordered(idle._build_conversation_state()) == ordered(reported)
    assert (idle.conversation_turns, idle.message_count) == (1, 2)

    idle.update_conversation_state(user_turns=1.9, message_count=0)
    assert ordered(idle._build_conversation_state()) == ordered(
        METRICS | {"system_prompt_hash": "abc"}
    )


@pytest.mark.parametrize(
    ("percent", "sent"), [(12.25, 12.2), (0.15, 0.1), (33.35, 33.4), (99.95, 100.0)]
)
def test_utilization_is_rounded_on_the_wire_only(idle, percent, sent):
    idle.update_conversation_state(user_turns=1, message_count=1, context_utilization_pct=percent)

    assert idle._build_conversation_state()["context_utilization_pct"] == sent
    assert idle.context_utilization == percent


class TestMemorySnapshot:
    def test_loaded_memory_alone_has_none(self, idle):
        idle.set_memory_state(memory_item_count=2)

        assert idle._build_memory_snapshot() is None
        assert idle._build_conversation_state() == {"memory_state": idle._memory_state}

    def test_it_follows_the_full_records_in_the_state(self, idle):
        idle.record_memory_recall(query="🔎" * 300)
        found = {"tier": "fact", "store": "db", "top_score": 0.5, "results": ["r"]}
        idle.record_memory_recall(query="q", results_count=1, **found)
        idle.record_memory_write(memory_type="semantic", content="📝" * 800)
        idle.record_memory_write(memory_type="fact", slot_name="s", scope_key="k", data=0)
        idle.set_memory_state()

        memory = idle._build_conversation_state()["memory_state"]
        assert list(memory) == [*idle._memory_state, "memory_writes", "memory_recalls", "snapshot"]
        missed = {"tier": "episodic", "store": "", "hit": False, "top_score": None}
        hit = {"tier": "fact", "store": "db", "hit": True} | found
        assert ordered(memory["snapshot"]) == ordered(
            {
                "reads": [{"query": "🔎" * 200, **missed}, {"query": "q", **hit}],
                "writes": [
                    {"tier": "semantic", "content": "📝" * 500},
                    {"tier": "fact", "content": "", "slot_name": "s", "scope_key": "k", "data": 0},
                ],
                "summary": {
                    "read_count": 2,
                    "write_count": 2,
                    "hit_count": 1,
                    "hit_rate": 0.5,
                    "stores": ["db"],
                    "tiers": ["episodic", "fact", "semantic"],
                },
            }
        )

    def test_the_lists_are_capped_but_the_summary_counts_everything(self, idle):
        names = [f"{number:03}" for number in range(250)]
        for name in reversed(names):
            idle.record_memory_recall(query=name, store=name, tier="", results_count=1)
            idle.record_memory_write(memory_type=name)

        reads, writes, summary = idle._build_memory_snapshot().values()
        assert [read["query"] for read in reads] == names[:49:-1]
        assert [write["tier"] for write in writes] == names[:49:-1]
        assert list(summary.values()) == [250, 250, 250, 1.0, names, names]

    @pytest.mark.parametrize(
        ("hits", "reads", "rate"),
        [(0, 0, None), (0, 5, 0.0), (1, 16, 0.062), (3, 16, 0.188), (1, 2000, 0.001)],
    )
    def test_the_hit_rate(self, idle, hits, reads, rate):
        idle.record_memory_write(memory_type="fact")
        for number in range(reads):
            idle.record_memory_recall(results_count=number < hits)

        assert ordered(idle._build_memory_snapshot()["summary"]["hit_rate"]) == ordered(rate)
