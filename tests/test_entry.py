"""Entering a run: the policy check, approval, redaction, configuration and the run start."""

import asyncio
import logging
import os
import signal
import threading
import time

import pytest

from support import FakeClient, logged, ordered, raising, run_bounded, run_script, verdict
from tarvon_observe import PolicyCheckResult, PolicyViolationError, RunInfo, TarvonContext
from tarvon_observe.instrumentors._context_var import _current_context

BLOCKED = PolicyCheckResult(
    "block", "too risky", evaluations=[{"action": "block"}], redacted_inputs={"q": "[REDACTED:x]"}
)


@pytest.fixture(autouse=True)
def every_log_line(caplog):
    caplog.set_level(logging.DEBUG, "tarvon_observe.context")


def never(_):
    pytest.fail("the block ran")


def audit(**metadata):
    return {"category": "audit", "metadata": metadata}


def evaluated(*evaluations):
    client = FakeClient(check_policy=PolicyCheckResult(evaluations=list(evaluations)))
    return TarvonContext("agent", client=client)


def test_the_check_and_the_start(client, within, caplog):
    run = TarvonContext("agent", "flow", {}, {"m": 1}, client, True, "s", "u", "g")

    def body(_):
        assert client.operations() == ["check_policy", "start_run"]
        assert (run.run_id, run._root_workflow_id) == ("run-1", "wf-1")
        assert logged(caplog) == [("INFO", "Agent execution started: agent.flow (run_id=run-1)")]
        assert caplog.records[0].args == ("agent", "flow", "run-1")

    within(run, body)
    names, user = (
        {"agent_name": "agent", "workflow_name": "flow"},
        {"user_id": "u", "user_group": "g"},
    )
    assert ordered(client.only("check_policy")) == ordered({**names, "inputs": None, **user})
    assert ordered(client.only("start_run")) == ordered(
        {
            **names,
            "inputs": {},
            "metadata": {"m": 1},
            **user,
            "session_id": "s",
            "parent_workflow_id": "",
            "root_workflow_id": "",
            "pre_execution_evaluations": None,
            "interaction_mode": "interactive",
        }
    )


@pytest.mark.parametrize(
    ("requested", "session", "reported"),
    [
        ("INTERACTIVE", "", "interactive"),
        ("Autonomous", "s", "autonomous"),
        (" autonomous", "s", "interactive"),
        ("auto", "", "autonomous"),
        (None, "s", "interactive"),
    ],
)
def test_reported_interaction_mode(client, requested, session, reported):
    run = TarvonContext("a", client=client, session_id=session, enforce_policy=False)
    run.interaction_mode = requested
    with run:
        assert client.operations() == ["start_run"]
    assert client.only("start_run")["interaction_mode"] == reported


@pytest.mark.parametrize("operation", ["check_policy", "start_run"])
def test_a_failed_check_or_start_leaves_nothing_behind(within, operation):
    client = FakeClient(**{operation: OSError("down")})
    run = TarvonContext("a", client=client)
    with pytest.raises(OSError, match="down"):
        within(run, never)
    assert client.operations()[-1] == operation
    assert (run.run_id, run._span, run._context_token) == ("", None, None)
    assert "TARVON_PARENT_WORKFLOW_ID" not in os.environ


def test_a_context_is_in_one_run_at_a_time(client, within):
    run = TarvonContext("a", client=client)

    def body(_):
        for enter_again in run.__enter__, lambda: run.__aenter__().send(None):
            with pytest.raises(RuntimeError, match="already in use"):
                enter_again()
        assert client.operations().count("start_run") == 1
        assert _current_context.get() is run

    within(run, body)
    assert [keywords["run_id"] for keywords in client.calls("complete_run")] == ["run-1"]
    assert _current_context.get() is None
    within(run)  # once it has exited, it starts a new run
    assert [keywords["run_id"] for keywords in client.calls("complete_run")] == ["run-1", "run-2"]


def test_a_context_entered_again_keeps_the_records_of_its_last_run_only(client, within):
    run = TarvonContext("a", client=client, mid_execution_governance=False)
    for n in range(3):
        within(run, lambda context, n=n: context.record_step("s", output={"n": n}))
    assert [step["output"] for step in run._steps] == [{"n": 2}]
    assert [span["name"] for span in run._spans] == ["a.default", "s"]
    sent = [[step["output"] for step in call["steps"]] for call in client.calls("record_steps")]
    assert sent == [[{"n": 0}], [{"n": 1}], [{"n": 2}]]


@pytest.mark.parametrize("operation", ["start_run", "record_spans", "complete_run"])
def test_a_second_thread_cannot_enter_a_context_that_is_being_entered_or_left(operation):
    starting, go_on = threading.Event(), threading.Event()

    def send(**_):
        starting.set()
        go_on.wait(60)
        return RunInfo("run", "wf") if operation == "start_run" else None

    def enter_and_leave():
        with run:
            pass

    client = FakeClient(**{operation: send})
    run = TarvonContext("a", client=client)
    first = threading.Thread(target=enter_and_leave)
    first.start()
    starting.wait(60)
    try:
        with pytest.raises(RuntimeError, match="already in use"):
            run.__enter__()
    finally:
        go_on.set()
        first.join(60)
    assert client.operations() == ["check_policy", "start_run", "record_spans", "complete_run"]


def test_an_entry_that_fails_before_the_start_can_be_tried_again(client):
    client.answers["check_policy"] = OSError("down")
    run = TarvonContext("a", client=client)
    with pytest.raises(OSError, match="down"):
        run.__enter__()
    client.answers["check_policy"] = PolicyCheckResult()
    with run:
        pass
    assert client.only("complete_run")["status"] == "success"


def test_entry_takes_no_lock_of_its_own(client):
    run = TarvonContext("a", client=client)
    with run._lock:
        run.__enter__()
    run.__exit__(None, None, None)

    held, entered = threading.Event(), threading.Event()

    def hold_the_lock():
        with run._lock:
            held.set()
            entered.wait(30)  # which an entry that waited for the lock would never set

    holder = threading.Thread(target=hold_the_lock)
    holder.start()
    held.wait(60)
    run.__enter__()
    still_held = holder.is_alive() and not entered.is_set()
    entered.set()
    holder.join(60)
    run.__exit__(None, None, None)
    assert still_held
    assert [keywords["status"] for keywords in client.calls("complete_run")] == ["success"] * 2


@pytest.mark.parametrize("answer", [None, RunInfo("", "wf")], ids=["no answer", "empty id"])
def test_a_run_without_an_id_runs_but_sends_nothing(run, within, caplog, answer):
    client = FakeClient(start_run=answer)
    caplog.clear()
    within(TarvonContext("child", client=client), lambda child: child.enter_span("work"))
    warning = (
        "start_run returned empty run_id for agent=child — the controlplane may be down or "
        "returned an error. Telemetry for this run will be dropped."
    )
    started = "Agent execution started: child.default (run_id=%s)"
    assert logged(caplog)[:-1] == (
        [("WARNING", warning), ("INFO", started % "")] if answer else [("INFO", started % "?")]
    )
    assert client.operations() == ["check_policy", "start_run"]
    assert run._spans == []
    assert TarvonContext._get_parent_ctx() is run


@pytest.mark.parametrize("handler", [None, lambda _: False], ids=["no handler", "declined"])
def test_a_blocked_run_is_recorded_and_refused(within, caplog, handler):
    client = FakeClient(check_policy=BLOCKED)
    run = TarvonContext("a", inputs={"q": "raw"}, client=client, on_policy_block=handler)
    with pytest.raises(PolicyViolationError, match=r"^too risky$") as caught:
        within(run, never)
    assert caught.value.result is BLOCKED
    assert client.operations() == ["check_policy", "start_run", "complete_run"]
    assert client.only("start_run")["inputs"] == {"q": "raw"}
    assert client.only("start_run")["pre_execution_evaluations"] is BLOCKED.evaluations
    assert ordered(client.only("complete_run")) == ordered(
        {
            "run_id": "run-1",
            "status": "blocked",
            "error": "Policy violation: too risky",
            "result": {"blocked_by": "too risky"},
        }
    )
    assert (run._run_info, run._span, logged(caplog)) == (None, None, [])


@pytest.mark.parametrize(
    ("answers", "last_call", "failed"),
    [
        ({"start_run": None}, "start_run", False),
        ({"start_run": RunInfo("", "wf")}, "start_run", False),
        ({"start_run": raising(OSError)}, "start_run", True),
        ({"complete_run": raising(OSError)}, "complete_run", True),
    ],
)
def test_a_block_holds_when_it_cannot_be_recorded(within, caplog, answers, last_call, failed):
    client = FakeClient(check_policy=PolicyCheckResult("block", 7), **answers)
    with pytest.raises(PolicyViolationError) as caught:
        within(TarvonContext("a", client=client), never)
    assert caught.value.reason == 7
    assert client.operations()[-1] == last_call
    assert logged(caplog) == [("DEBUG", "Failed to record blocked run for agent=a: 7")] * failed
    assert [record.exc_info[0] for record in caplog.records] == [OSError] * failed


class UnreadableReason:
    blocked, evaluations = True, []

    @property
    def reason(self):
        raise LookupError("unreadable")


def test_a_reason_that_cannot_be_read_still_refuses_the_run(within, caplog):
    verdict = UnreadableReason()
    client = FakeClient(check_policy=verdict)
    with pytest.raises(PolicyViolationError) as caught:
        within(TarvonContext("a", client=client), never)
    assert (caught.value.reason, caught.value.result) == (None, verdict)
    assert client.operations() == ["check_policy"]
    assert logged(caplog) == [("DEBUG", "Failed to record blocked run for agent=a: None")]
    assert caplog.records[0].exc_info[0] is LookupError


@pytest.mark.parametrize("form", ["with", "async with"])
@pytest.mark.parametrize(
    ("signalled", "when"),
    [("SIGTERM", "start_run"), ("SIGTERM", "complete_run"), ("SIGINT", "complete_run")],
)
def test_a_signal_between_a_blocked_runs_start_and_its_end_leaves_it_blocked(
    stored, form, signalled, when
):
    # The signal comes just after the blocked run's start is stored, or as its end is sent: the
    # process dies by it once the run is stored as blocked. Ctrl-C cuts the end short, and the
    # run is completed as the process ends.
    source = """
    import asyncio, os, signal, sys
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext
    from tarvon_observe.client import TarvonObserveClient

    form, signalled, when = sys.argv[1:]
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Signalled(TarvonObserveClient):
        async def start_run(self, **start):
            info = await super().start_run(**start)
            if when == "start_run":
                os.kill(os.getpid(), getattr(signal, signalled))
            return info

        async def complete_run(self, **end):
            if when == "complete_run":
                os.kill(os.getpid(), getattr(signal, signalled))
            return await super().complete_run(**end)

        def start_run_sync(self, **start):
            info = super().start_run_sync(**start)
            if when == "start_run":
                os.kill(os.getpid(), getattr(signal, signalled))
            return info

        def complete_run_sync(self, **end):
            if when == "complete_run":
                os.kill(os.getpid(), getattr(signal, signalled))
            return super().complete_run_sync(**end)

    def at_entry(checkpoint, facts):
        return PolicyCheckResult("block", "no") if checkpoint == "pre_execution" else None

    async def agent():
        async with TarvonContext("agent", client=Signalled()):
            pass

    tarvon_observe.init(policy=at_entry)
    try:
        if form == "with":
            with TarvonContext("agent", client=Signalled()):
                pass
        else:
            asyncio.run(agent())
    except PolicyViolationError:
        pass
    signal.pause()
    """
    done = run_script(source, args=[form, signalled, when], timeout=60)
    assert done.returncode == -getattr(signal, signalled), done.stderr
    assert stored("SELECT status, error FROM runs") == [
        {"status": "blocked", "error": "Policy violation: no"}
    ]


def test_threads_that_refuse_runs_one_after_another_hold_up_no_end(stored):
    # A policy blocks every run at entry, and threads go on entering: the end of the process waits
    # for none of the refusals that begin once it has begun.
    source = """
    import threading, time
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext

    def refused():
        while True:
            try:
                with TarvonContext("agent"):
                    pass
            except PolicyViolationError:
                pass

    tarvon_observe.init(policy=lambda checkpoint, facts: PolicyCheckResult("block", "no"))
    for _ in range(2):
        threading.Thread(target=refused, daemon=True).start()
    time.sleep(0.3)
    """
    started = time.monotonic()
    done = run_script(source, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 10  # it took the end's whole patience, 20 s
    statuses = {row["status"] for row in stored("SELECT DISTINCT status FROM runs")}
    assert "blocked" in statuses
    assert "running" not in statuses


def test_the_start_line_is_given_the_run_id_itself(within, caplog):
    def body(_):
        assert caplog.records[0].args == ("a", "default", 7)

    within(TarvonContext("a", client=FakeClient(start_run=RunInfo(7, "wf"))), body)


def test_an_approved_block_runs_with_its_raw_inputs_and_no_further_enforcement(within):
    asked = []
    client = FakeClient(check_policy=BLOCKED)
    run = TarvonContext(
        "a", inputs={"q": "raw"}, client=client, on_policy_block=lambda e: asked.append(e) or True
    )
    within(run)
    assert [(type(error), str(error), error.result) for error in asked] == [
        (PolicyViolationError, "too risky", BLOCKED)
    ]
    assert client.only("start_run")["inputs"] == {"q": "raw"}
    assert client.only("complete_run")["status"] == "success"
    assert (run.enforce_policy, run._content_redacted) == (False, False)


def test_a_failing_handler_is_not_a_refusal(within):
    client = FakeClient(check_policy=BLOCKED)
    with pytest.raises(EOFError):
        within(TarvonContext("a", client=client, on_policy_block=raising(EOFError())), never)
    assert client.operations() == ["check_policy"]


def test_a_plain_with_inside_a_loop_cannot_wait_for_an_asynchronous_handler():
    client = FakeClient(check_policy=BLOCKED)

    async def main():
        answers = asyncio.Queue()  # of the loop that entry would block

        async def handler(_):
            return await answers.get()

        with (
            pytest.raises(RuntimeError, match="`async with` rather than `with`"),
            TarvonContext("a", client=client, on_policy_block=handler),
        ):
            pass

    run_bounded(main())
    assert client.operations() == ["check_policy"]


@pytest.mark.parametrize("redacted", [{"q": "ask [REDACTED:name] now"}, {}], ids=["some", "none"])
def test_redacted_inputs_replace_the_raw_ones_after_the_check(within, redacted):
    raw = {"q": "ask Ann now"}
    client = FakeClient(check_policy=PolicyCheckResult("redact", redacted_inputs=redacted))
    run = TarvonContext("a", inputs=raw, client=client)
    within(run)
    assert client.only("check_policy")["inputs"] == {"q": "ask Ann now"}
    assert client.only("start_run")["inputs"] is (redacted or raw)
    assert client.arrived("record_spans")[0]["input_data"] == (redacted or raw)
    assert run._content_redacted is bool(redacted)
    assert run._redact_text("Ann") == ("[REDACTED:name]" if redacted else "Ann")


def test_the_delegation_goes_to_the_run_current_at_entry(run, within):
    with TarvonContext("elsewhere") as elsewhere:
        children = [TarvonContext("first"), TarvonContext("second")]
    for child in children:
        within(child)
    assert [(each["delegate"], each["depth"]) for each in run._delegations[1:]] == [
        ("first", 2),
        ("second", 3),
    ]
    assert elsewhere._delegations == []


def test_a_parent_blocked_by_the_delegation_keeps_the_child_from_starting(governed, within):
    governed.client.answers["record_steps"] = verdict("block", reason="no delegates")
    own = FakeClient()
    with pytest.raises(PolicyViolationError, match="no delegates"):
        within(TarvonContext("child", client=own), never)
    assert own.log == []


def test_a_ctrl_c_as_the_run_is_made_current_leaves_the_later_runs_of_the_thread_their_own(stored):
    # The signal is real; a profile hook only times it, to come as the entry makes the run current.
    source = """
    import os, signal, sys
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, TarvonContext

    signal.signal(signal.SIGINT, signal.default_int_handler)

    def policy(checkpoint, facts):
        if checkpoint == "mid_execution" and facts["agent_name"] == "cut":
            return PolicyCheckResult("block", "cut says no")

    def interrupt(frame, event, arg):
        if event == "return" and frame.f_code.co_name == "push_bridge":
            sys.setprofile(None)
            os.kill(os.getpid(), signal.SIGINT)

    tarvon_observe.init(policy=policy)
    sys.setprofile(interrupt)
    try:
        TarvonContext("cut").__enter__()
    except KeyboardInterrupt:
        pass
    with TarvonContext("later") as run:
        run.record_step("step")
    """
    done = run_script(source, timeout=60)
    assert done.returncode == 0, done.stderr
    runs = stored("SELECT agent_name, status, error, error_type FROM runs ORDER BY started_at")
    assert runs == [
        {
            "agent_name": "cut",
            "status": "interrupted",
            "error": "run start interrupted before completion",
            "error_type": "KeyboardInterrupt",
        },
        {"agent_name": "later", "status": "success", "error": "", "error_type": ""},
    ]
    steps = stored("SELECT agent_name, step_name FROM steps JOIN runs USING (run_id)")
    assert steps == [{"agent_name": "later", "step_name": "step"}]


@pytest.mark.parametrize(
    ("evaluations", "changes"),
    [
        (
            [audit(log_config={"min_log_level": "debug", "max_log_entries": "9"})],
            {"_log_min_level": 10, "_log_max_entries": "9"},
        ),
        ([audit(log_config={"min_log_level": " ERROR"})], {}),
        (
            [
                audit(
                    log_config={"capture_stdout": True, "min_log_level": "ERROR"},
                    audit_rules={"log_inputs": False},
                ),
                audit(log_config={"max_log_entries": 1}, audit_rules={"log_steps": 0}),
                audit(log_config=None, audit_rules={}),
            ],
            {"_log_max_entries": 1, "_log_steps": 0},
        ),
        ([audit(audit_rules={"log_tool_calls": False})], {"_log_tool_calls": False}),
        ([{**audit(audit_rules={"log_steps": False}), "category": "Audit"}], {}),
        ([{"category": "code-execution"}, audit(require_review=True), {}], {}),
        (
            [
                {"category": "code-execution", "metadata": {"require_review": 1}},
                {"category": "code-execution", "metadata": {"require_review": False}},
            ],
            {"_code_review_required": True},
        ),
    ],
)
def test_evaluations_configure_the_run(evaluations, changes):
    expected = {
        "_log_min_level": 20,
        "_log_max_entries": 500,
        "_log_capture_stdout": False,
        "_log_inputs": True,
        "_log_outputs": True,
        "_log_steps": True,
        "_log_tool_calls": True,
        "_code_review_required": False,
    } | changes
    with evaluated(*evaluations) as run:
        assert ordered({name: getattr(run, name) for name in expected}) == ordered(expected)


@pytest.mark.parametrize(
    ("rule", "left"), [("log_inputs", "completed"), ("log_outputs", "started")]
)
def test_audit_rules_silence_a_log_line(within, caplog, rule, left):
    within(evaluated(audit(audit_rules={rule: False})))
    ((_, line),) = logged(caplog)
    assert line.startswith(f"Agent execution {left}")


@pytest.mark.parametrize(
    "evaluation",
    [
        "audit",
        {"category": "audit", "metadata": None},
        {"category": "code-execution", "metadata": None},
        audit(audit_rules=["log_steps"]),
        audit(log_config={"min_log_level": None}),
    ],
)
def test_a_malformed_evaluation_stops_entry_before_the_start(evaluation):
    run = evaluated(evaluation)
    with pytest.raises((AttributeError, TypeError)), run:
        never(run)
    assert run.client.operations() == ["check_policy"]
