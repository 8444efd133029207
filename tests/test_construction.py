"""The module's surface, and what a new context takes from its arguments and its surroundings."""

import gc
import os
import re
import sys
import weakref
from contextlib import ExitStack
from types import SimpleNamespace

import pytest

import tarvon_observe
from support import FakeClient, ordered, raising, run_script
from tarvon_observe import (
    TarvonContext,
    TarvonObserveClient,
    context,
    generate_session_id,
    remote_parent_scope,
    session_scope,
)

INITIAL_STATE = [
    (
        None,
        """_on_policy_block _run_info _span _otel_token _parent_step_at_start _parent_stack_token
        _content_redact_fn _context_token _parent_ctx_ref _stdout_capture""",
    ),
    (
        True,
        """enforce_policy _mid_execution_governance _log_inputs _log_outputs _log_steps
        _log_tool_calls""",
    ),
    (
        False,
        """_auto_grounding _finalized _governance_blocked _content_redacted _log_capture_stdout
        _code_review_required _is_delegate""",
    ),
    (
        "",
        """session_id user_id user_group _otel_trace_id _otel_span_id _governance_reason
        _root_workflow_id _system_prompt_hash _last_user_msg_hash _last_agent_resp_hash
        _parent_agent _output_text _prompt_name""",
    ),
    (
        0,
        """_step_counter _total_tokens_in _total_tokens_out _total_llm_calls
        _conversation_user_turns _conversation_message_count _conversation_assistant_turns
        _conversation_tool_results _context_tokens_used _log_entry_count _reasoning_depth
        _delegation_depth _concurrent_delegates""",
    ),
    (0.0, "_context_start_ms _context_start_wall_ms _total_cost _context_utilization_pct"),
    (
        [],
        """_llm_calls _steps _spans _otel_spans _governance_spans _scores _code_executions
        _communications _data_accesses _network_requests _grounding_data _retrieval_results
        _decisions_buffer _bias_flags _delegations _intermediate_outputs _memory_writes
        _memory_recalls _emitted_signals _pending_actions _domain_intents""",
    ),
    (
        {},
        """inputs metadata _result _tags _metadata_kv _auto_recorded_counts _detected_integrations
        _privacy_context _memory_state""",
    ),
    (set(), "_tools_used_set"),
    ("agent", "agent_name"),
    ("default", "workflow_name"),
    ("auto", "interaction_mode"),
    (20, "_log_min_level"),
    (500, "_log_max_entries"),
    (
        {
            "records_modified": 0,
            "records_deleted": 0,
            "files_changed": 0,
            "transaction_total": 0.0,
            "api_writes": 0,
        },
        "_scope_impacts",
    ),
]
INITIAL = {name: value for value, names in INITIAL_STATE for name in names.split()}


def state_of(run):
    return {name: ordered(getattr(run, name)) for name in INITIAL}


def test_initial_state():
    run = TarvonContext("agent")
    assert state_of(run) == {name: ordered(value) for name, value in INITIAL.items()}
    assert isinstance(run.client, TarvonObserveClient)
    assert (run.run_id, run._elapsed_ms()) == ("", 0)
    assert not hasattr(run, "_pre_execution_evaluations")


@pytest.mark.parametrize("name", INITIAL)
def test_each_attribute_is_assignable_and_belongs_to_one_context(name):
    run, other = TarvonContext("agent"), TarvonContext("agent")
    initial = INITIAL[name]
    samples = {str: "x", int: 7, float: 7.5, list: [1], dict: {"k": 1}, set: {"x"}}
    value = samples.get(type(initial), not initial)
    if isinstance(initial, list | dict | set):
        assert getattr(run, name) is getattr(run, name) is not getattr(other, name)
    setattr(run, name, value)
    assert state_of(run) == {**state_of(other), name: ordered(value)}


@pytest.mark.parametrize("name", ["_lock", "run_id", "_current_step_position"])
def test_read_only_attributes(name):
    with pytest.raises(AttributeError):
        setattr(TarvonContext("agent"), name, None)


def test_the_lock_is_released_when_its_block_raises(run):
    with pytest.raises(KeyError), run._lock:
        assert run._lock.locked()
        raise KeyError
    assert not run._lock.locked()


def test_arguments_by_position(client):
    inputs, metadata = {"q": 1}, {"m": 1}
    run = TarvonContext(
        "a", "w", inputs, metadata, client, [], "s", "u", "g", "e", False, "yes", " Chat ", print
    )
    assert run.inputs is inputs and run.metadata is metadata and run.client is client
    assert metadata == {"m": 1, "tenant_sub_user_id": "e"}
    assert (run.agent_name, run.workflow_name, run.interaction_mode) == ("a", "w", "chat")
    assert (run.session_id, run.user_id, run.user_group) == ("s", "u", "g")
    assert run.enforce_policy is False and run._mid_execution_governance is False
    assert run._auto_grounding is True and run._on_policy_block is print
    assert client.log == []


@pytest.mark.parametrize(
    "wrong",
    [
        {"agent_name": None},
        {"workflow_name": b"flow"},
        {"inputs": [1]},
        {"session_id": None},
        {"user_id": 7},
        {"user_group": None},
        {"mid_execution_governance": 1},
        {"interaction_mode": 1},
        {"unknown": 1},
    ],
    ids=lambda wrong: next(iter(wrong)),
)
def test_a_wrong_argument_changes_nothing(wrong):
    metadata = {"m": 1}
    with pytest.raises(TypeError, match=next(iter(wrong))):
        TarvonContext(**{"agent_name": "a", "metadata": metadata, "end_user_id": "e", **wrong})
    assert metadata == {"m": 1}


def test_the_end_user_neither_fills_an_empty_dictionary_nor_overwrites():
    empty, own = {}, {"tenant_sub_user_id": None}
    assert TarvonContext("a", metadata=empty, end_user_id="e").metadata == {
        "tenant_sub_user_id": "e"
    }
    TarvonContext("a", metadata=own, end_user_id="e")
    assert (empty, own) == ({}, {"tenant_sub_user_id": None})


@pytest.mark.parametrize(
    ("variable", "argument", "expected"),
    [
        (" TRUE ", None, False),
        ("1", None, False),
        ("yes", None, False),
        ("on", None, True),
        ("", None, True),
        ("1", True, True),
    ],
)
def test_mid_execution_switch(monkeypatch, variable, argument, expected):
    monkeypatch.setenv("TARVON_DISABLE_MID_EXECUTION_GOVERNANCE", variable)
    run = TarvonContext("a", mid_execution_governance=argument)
    assert run._mid_execution_governance is expected


ID_SOURCES = ["argument", "parent", "scope", "hints", "environment"]


@pytest.mark.parametrize("winner", ID_SOURCES)
def test_session_and_user_come_from_the_first_source_that_has_them(monkeypatch, client, winner):
    def ids(source):
        given = ID_SOURCES.index(source) >= ID_SOURCES.index(winner)
        return {"session_id": f"s-{source}", "user_id": f"u-{source}"} if given else {}

    parent = TarvonContext("parent", client=client, **ids("parent"))
    monkeypatch.setenv("TARVON_PARENT_SESSION_ID", "s-environment")
    monkeypatch.setenv("TARVON_PARENT_USER_ID", "u-environment")
    with parent, session_scope(**ids("scope")), remote_parent_scope(**ids("hints")):
        run = TarvonContext("child", **ids("argument"))
    assert (run.session_id, run.user_id) == (f"s-{winner}", f"u-{winner}")


def test_what_a_child_inherits_and_what_it_does_not(client):
    with TarvonContext(
        *("parent", "flow", {"q": 1}, {"m": 1}, client, False),
        user_group="staff",
        mid_execution_governance=False,
        auto_grounding=True,
        interaction_mode="autonomous",
        on_policy_block=print,
    ) as parent:
        assert TarvonContext._get_parent_ctx() is parent
        child = TarvonContext("agent", interaction_mode="  ")
    inherited = {"user_group": "staff", "interaction_mode": "autonomous", "_on_policy_block": print}
    assert state_of(child) == {
        name: ordered(value) for name, value in (INITIAL | inherited).items()
    }
    assert child.client is client


@pytest.mark.parametrize(
    ("config", "expected"),
    [({"interaction_mode": " Odd"}, " Odd"), ({"interaction_mode": ""}, "auto"), ({}, "auto")],
)
def test_interaction_mode_from_the_client(config, expected):
    client = SimpleNamespace(config=SimpleNamespace(**config))
    assert TarvonContext("a", client=client).interaction_mode == expected


def test_a_client_needs_a_config_only_when_no_mode_is_given():
    assert TarvonContext("a", client=object(), interaction_mode="x").interaction_mode == "x"
    with pytest.raises(AttributeError, match="config"):
        TarvonContext("a", client=object())


def test_block_handler_precedence(monkeypatch, client):
    tarvon_observe.init(on_policy_block=repr)
    with TarvonContext("parent", client=client, on_policy_block=print):
        assert TarvonContext("a", on_policy_block=0)._on_policy_block == 0
        assert TarvonContext("a")._on_policy_block is print
    with TarvonContext("parent", client=client, on_policy_block=0):
        assert TarvonContext("a")._on_policy_block is repr
    monkeypatch.setattr("tarvon_observe._init.get_default_on_policy_block", raising(OSError()))
    assert TarvonContext("a")._on_policy_block is None


def test_a_run_does_without_the_optional_modules(monkeypatch, client):
    for name in ["instrumentors._context_var", "_finalizer", "_init", "tracing"]:
        monkeypatch.setitem(sys.modules, f"tarvon_observe.{name}", None)
    with TarvonContext("a", client=client):
        assert TarvonContext._get_parent_ctx() is None
    assert client.only("complete_run")["status"] == "success"


def test_a_subclass_runs_and_is_collected_from_its_cycles():
    class Custom(TarvonContext):
        def __init__(self):
            super().__init__("custom", client=FakeClient(), on_policy_block=self.approve)
            self.inputs["owner"] = self.own = self

        def approve(self, error):
            return True

    with ExitStack() as stack:
        run = stack.enter_context(Custom())
        run.enter_span("left open", attributes={"owner": run})
    assert type(run) is Custom
    assert run.client.only("complete_run")["status"] == "success"
    reference = weakref.ref(run)
    del run
    gc.collect()
    assert reference() is None


def test_session_ids():
    first, second = generate_session_id(), generate_session_id()
    assert re.fullmatch("sess_[0-9a-f]{12}4[0-9a-f]{3}", first)
    assert first != second


def test_module_names():
    names = """logging threading time uuid _traceback_mod contextmanager ContextVar Token Any
        Optional TarvonObserveClient estimate_cost PolicyViolationError _HAS_OTEL NoOpSpan
        TarvonAttributes _infer_provider start_agent_span start_decision_span start_governance_span
        start_llm_span start_reasoning_span start_retrieval_span start_retry_span start_step_span
        start_tool_span PolicyCheckResult RunInfo _os _builtins _original_print _ANSI_RE
        HumanTurn"""
    assert set(names.split()) - set(vars(context)) == set()
    variables = ["_PARENT_STACK", "_SESSION_OVERRIDE", "_USER_OVERRIDE", "_REMOTE_PARENT"]
    assert [(getattr(context, name).name, getattr(context, name).get()) for name in variables] == [
        ("tarvon_parent_stack", ()),
        ("tarvon_session_override", ""),
        ("tarvon_user_override", ""),
        ("tarvon_remote_parent", {}),
    ]


@pytest.mark.parametrize(
    ("value", "expected"), [(None, 50000), (" 100 ", 100), ("-1", -1), ("1.5", 50000)]
)
def test_the_span_cap_is_read_at_load(value, expected):
    env = os.environ | ({} if value is None else {"TARVON_MAX_SPANS_PER_RUN": value})
    done = run_script(
        "from tarvon_observe import context as c; print(c._MAX_SPANS_PER_RUN)", env=env
    )
    assert (done.stdout, done.stderr) == (f"{expected}\n", "")


def test_a_missing_sibling_fails_the_load():
    done = run_script(
        """
        import sys
        sys.modules["tarvon_observe.tracing.spans"] = None
        try:
            import tarvon_observe.context
        except ImportError:
            print("refused")
        """
    )
    assert (done.returncode, done.stdout) == (0, "refused\n")
