"""Leaving a run: its status, the hand-over, the summary for its parent, and the abrupt finalize."""

import asyncio
import contextvars
import json
import logging
import os
import re
import signal
import sys
import textwrap
import threading
import time
from contextlib import nullcontext
from types import SimpleNamespace

import pytest

import tarvon_observe
from support import (
    UPLOADS,
    FakeClient,
    Unprintable,
    logged,
    ordered,
    raising,
    run_script,
    self_containing,
)
from tarvon_observe import (
    PolicyViolationError,
    RunCompletion,
    RunInfo,
    TarvonContext,
    _finalizer,
    _store,
    context,
)

HAND_OVER = [*UPLOADS, "complete_run"]
PACKAGE = os.path.dirname(tarvon_observe.__file__)
BLOCK_AT_EXIT = RunCompletion("block", "over budget")
# These scripts start a thread in an atexit handler, which Python 3.12 refuses.
STARTS_A_THREAD_AT_EXIT = pytest.mark.skipif(
    sys.version_info[:2] == (3, 12), reason="this Python starts no thread in an atexit handler"
)
AGENT_ATTRIBUTES = {
    "agent_name": "agent",
    "workflow_name": "flow",
    "gen_ai.agent.name": "agent",
    "gen_ai.operation.name": "invoke_agent",
    "openinference.span.kind": "AGENT",
}


@pytest.fixture(autouse=True)
def every_log_line(caplog):
    caplog.set_level(logging.DEBUG, "tarvon_observe.context")


@pytest.fixture
def clock(monkeypatch):
    """The module's clocks, which stand still until a test moves them."""
    clock = SimpleNamespace(now=64.0, monotonic=lambda: clock.now, time=lambda: 1e9 + clock.now)
    monkeypatch.setattr(context, "time", clock)
    return clock


def new_run(client, **options):
    return TarvonContext("agent", "flow", client=client, mid_execution_governance=False, **options)


def work(run):
    """Puts something in each of the four buffers."""
    run.record_llm_call(model="m", tokens_in=3, tokens_out=4, cost=0.1234567)
    run.record_step("step")
    run.record_score("quality", 1)


def handed_over(client):
    return client.operations()[client.operations().index("start_run") + 1 :]


def buffered(run):
    buffers = [run._llm_calls, run._steps, run._scores, run._spans]
    return dict(zip(UPLOADS, buffers, strict=True))


def arrived(client):
    return {operation: client.arrived(operation) for operation in UPLOADS}


def warnings_in(caplog):
    return [line for level, line in logged(caplog) if level == "WARNING"]


def test_a_successful_run(client, within, clock, caplog):
    run = new_run(client, inputs={"to": b"raw"}, session_id="s")

    def body(_):
        work(run)
        run._record_integration("Chroma", "vector_db")
        run.set_result({"answer": 42})
        clock.now += 1.5

    within(run, body)
    assert handed_over(client) == HAND_OVER
    for (operation, keyword), buffer in zip(
        UPLOADS.items(), [run._llm_calls, run._steps, run._scores, run._spans], strict=True
    ):
        assert ordered(client.only(operation)) == ordered({"run_id": "run-1", keyword: buffer})
        assert client.only(operation)[keyword] is not buffer
    assert ordered(run._spans[0]) == ordered(
        {
            "name": "agent.flow",
            "kind": "agent",
            "status": "ok",
            "duration_ms": 1500,
            "position": 0,
            "start_offset_ms": 0,
            "parent_position": None,
            "attributes": {
                **AGENT_ATTRIBUTES,
                "gen_ai.conversation.id": "s",
                "tarvon.integrations": {"Chroma": "vector_db"},
            },
            "input_data": {"to": "<unserializable: bytes>"},
            "output_data": {"answer": 42},
        }
    )
    assert ordered(client.only("complete_run")) == ordered(
        {
            "run_id": "run-1",
            "result": {"answer": 42},
            "status": "success",
            "error": "",
            "error_type": "",
            "traceback": "",
            "trace_id": "",
            "root_span_id": "",
            "conversation_state": run._build_conversation_state(),
        }
    )
    assert logged(caplog)[-1] == (
        "INFO",
        "Agent execution completed: agent.flow [1.5s, 1 LLM calls, 7 tokens, $0.1235]",
    )
    assert (run._context_start_ms, run._context_start_wall_ms) == (64e3, (1e9 + 64) * 1e3)


@pytest.mark.parametrize("kind", [ValueError, KeyboardInterrupt, asyncio.CancelledError])
def test_a_failed_run(client, within, clock, caplog, kind):
    name = kind.__name__
    with pytest.raises(kind):
        within(new_run(client), raising(kind("boom")))
    assert handed_over(client) == ["record_spans", "complete_run"]
    completion, (root,) = client.only("complete_run"), client.arrived("record_spans")
    assert [completion[key] for key in ["status", "error", "error_type"]] == ["error", "boom", name]
    assert completion["traceback"].startswith("Traceback (most recent call last):\n")
    assert completion["traceback"].endswith(f"{name}: boom\n")
    assert (root["status"], root["input_data"], root["output_data"]) == ("error", None, None)
    assert ordered(root["attributes"]) == ordered(
        {**AGENT_ATTRIBUTES, "error.type": name, "error.message": "boom"}
    )
    event = {
        "exception.type": name,
        "exception.message": "boom",
        "exception.stacktrace": completion["traceback"],
    }
    assert ordered(root["events"]) == ordered([{"name": "exception", "attributes": event}])
    assert logged(caplog)[-1] == (
        "ERROR",
        f"Agent execution failed: agent.flow ({name}: boom) [0.0s]",
    )


class OverBudget(PolicyViolationError):
    pass


@pytest.mark.parametrize(
    ("reason", "raised", "error", "root_status", "line"),
    [
        (None, OverBudget("nope"), "nope", "ok", "blocked by policy: agent.flow (nope)"),
        (None, PolicyViolationError(""), "", "ok", "blocked by policy: agent.flow ()"),
        ("r", PolicyViolationError("nope"), "r", "ok", "blocked by policy: agent.flow (r)"),
        ("r", None, "r", "ok", "completed: agent.flow"),
        ("", None, "", "ok", "completed: agent.flow"),
        ("r", OSError("x"), "r", "error", "failed: agent.flow (PolicyViolationError: r)"),
        ("", OSError("x"), "x", "error", "failed: agent.flow (PolicyViolationError: x)"),
    ],
)
def test_a_blocked_run(client, within, caplog, reason, raised, error, root_status, line):
    def body(run):
        if reason is not None:
            run._governance_blocked, run._governance_reason = True, reason
        if raised:
            raise type(raised)(*raised.args)  # the table outlives the test; a traceback must not

    with pytest.raises(type(raised)) if raised else nullcontext():
        within(new_run(client), body)
    completion, (root,) = client.only("complete_run"), client.arrived("record_spans")
    assert [completion[key] for key in ["status", "error", "error_type", "traceback"]] == [
        "blocked",
        error,
        "PolicyViolationError",
        "",
    ]
    assert (root["status"], "events" in root) == (root_status, root_status == "error")
    level, text = logged(caplog)[-1]
    assert level == ("ERROR" if root_status == "error" else "INFO")
    assert text.startswith(f"Agent execution {line} [")


def test_the_status_of_an_exception_type_without_a_value(run):
    assert run._determine_exit_status(OSError, None) == ("error", "", "OSError", "")
    assert run._determine_exit_status(OverBudget, None) == (
        "blocked",
        "Policy violation",
        "PolicyViolationError",
        "",
    )


class Nameless(type):
    """Whose classes have no `__name__` to read while the run ends."""

    hidden = False

    @property
    def __name__(cls):
        if Nameless.hidden:
            raise ValueError("no name")
        return type.__dict__["__name__"].__get__(cls)


class UnprintableAndNameless(Unprintable, metaclass=Nameless):
    pass


def hiding_its_name(raised):
    def body(_):
        Nameless.hidden = True
        raise raised()

    return body


@pytest.mark.parametrize("raised", [Unprintable, UnprintableAndNameless])
def test_an_exception_without_a_text_still_ends_the_run(run, within, raised):
    client = FakeClient()
    try:
        with pytest.raises(raised):
            within(new_run(client), hiding_its_name(raised))
    finally:
        Nameless.hidden = False
    completion = client.only("complete_run")
    assert (completion["status"], completion["error_type"]) == ("error", raised.__name__)
    assert completion["error"] == f"<unprintable {raised.__name__}>"
    assert TarvonContext._get_parent_ctx() is run


@pytest.mark.parametrize("failing", HAND_OVER)
def test_a_failed_send_costs_nothing_else(run, within, caplog, failing):
    client = FakeClient(**{"complete_run": BLOCK_AT_EXIT, failing: OSError("100% down")})
    with nullcontext() if failing == "complete_run" else pytest.raises(PolicyViolationError):
        within(new_run(client), work)
    assert handed_over(client) == HAND_OVER
    assert warnings_in(caplog) == ["Failed to flush observe context: 100% down"]
    assert [span["name"] for span in run._spans] == ["agent.flow"]


@pytest.mark.parametrize("failing", HAND_OVER)
def test_an_interrupt_leaves_the_hand_over_at_once(run, within, failing):
    client = FakeClient(**{failing: KeyboardInterrupt("stop")})
    with pytest.raises(KeyboardInterrupt, match="stop"):
        within(new_run(client), work)
    assert handed_over(client) == HAND_OVER[: HAND_OVER.index(failing) + 1]
    assert run._spans == []


@pytest.mark.parametrize("failing", HAND_OVER)
def test_a_violation_in_the_hand_over_still_completes_the_run_as_blocked(run, within, failing):
    client = FakeClient(**{failing: OverBudget("stop")})
    child = new_run(client)
    with pytest.raises(OverBudget, match="stop"):
        within(child, work)
    assert handed_over(client) == [*HAND_OVER[: HAND_OVER.index(failing) + 1], "complete_run"]
    ending = client.calls("complete_run")[-1]
    assert [ending[key] for key in ["status", "error", "error_type"]] == [
        "blocked",
        "stop",
        "PolicyViolationError",
    ]
    assert run._spans == []  # no summary for the parent
    assert id(child) not in _finalizer._runs

    # The context is free, and its next run sends only its own records.
    del client.answers[failing]
    within(child, lambda again: again.record_step("next"))
    assert [step["step_name"] for step in client.calls("record_steps")[-1]["steps"]] == ["next"]
    assert client.calls("complete_run")[-1]["status"] == "success"


def test_another_error_in_the_hand_over_completes_the_run_with_its_text(within, caplog):
    class Failing(logging.Filter):
        def filter(self, record):
            if record.getMessage().startswith("Failed to flush"):
                raise RuntimeError("the log is full")
            return True

    client = FakeClient(record_steps=OSError("down"))
    run = new_run(client)
    logger = logging.getLogger("tarvon_observe.context")
    logger.addFilter(failing := Failing())
    try:
        with pytest.raises(RuntimeError, match="the log is full"):
            within(run, work)
    finally:
        logger.removeFilter(failing)
    assert handed_over(client) == ["record_llm_calls", "record_steps", "complete_run"]
    ending = client.only("complete_run")
    assert [ending[key] for key in ["status", "error", "error_type"]] == [
        "success",
        "the log is full",
        "",
    ]
    assert id(run) not in _finalizer._runs


CUT_SHORT = {
    "interrupted": (
        KeyboardInterrupt,
        None,
        ["interrupted", "run exit interrupted before completion", "KeyboardInterrupt"],
    ),
    "cancelled": (
        asyncio.CancelledError,
        None,
        ["interrupted", "run exit cancelled before completion", "CancelledError"],
    ),
    "blocked, then interrupted": (
        KeyboardInterrupt,
        "no shell",
        ["blocked", "no shell", "PolicyViolationError"],
    ),
}


@pytest.mark.parametrize("failing", HAND_OVER)
@pytest.mark.parametrize(("kind", "block", "ending"), CUT_SHORT.values(), ids=CUT_SHORT)
def test_an_exit_cut_short_leaves_the_completion_to_the_finalizer(
    within, failing, kind, block, ending
):
    def body(run):
        work(run)
        if block:
            run._governance_blocked, run._governance_reason = True, block

    client = FakeClient(**{failing: kind("stop")})
    run = new_run(client)
    with pytest.raises(kind):
        within(run, body)
    assert id(run) in _finalizer._runs
    with pytest.raises(RuntimeError, match="already in use"):
        run.__enter__()
    del client.answers[failing]
    run._emergency_finalize()
    run._emergency_finalize()
    completion = client.calls("complete_run")[-1]
    assert [completion[key] for key in ["status", "error", "error_type"]] == ending
    verdict = {"governance_action": "block", "governance_reason": block} if block else {}
    assert {key: completion[key] for key in completion if key.startswith("governance")} == verdict
    assert arrived(client) == buffered(run)


class Strict(FakeClient):
    """A client written to the interface, whose blocking completion takes its keywords alone."""

    def complete_run_sync(
        self,
        *,
        run_id,
        result=None,
        status,
        error=None,
        error_type=None,
        traceback=None,
        trace_id=None,
        root_span_id=None,
        conversation_state=None,
    ):
        keywords = dict(locals())
        del keywords["self"]
        return self._answer("complete_run", keywords)


@pytest.mark.parametrize(
    ("failing", "error"),
    [("record_spans", KeyboardInterrupt), ("complete_run", OSError)],
    ids=["exit cut short", "completion failed"],
)
def test_the_finalizers_completion_reaches_a_client_that_takes_only_the_interfaces_keywords(
    within, failing, error
):
    def body(run):
        work(run)
        run._governance_blocked, run._governance_reason = True, "no shell"

    client = Strict(**{failing: error("stop")})
    run = new_run(client)
    with pytest.raises(error) if error is KeyboardInterrupt else nullcontext():
        within(run, body)
    del client.answers[failing]
    run._emergency_finalize()
    for left in list(_finalizer._runs.values()):
        if isinstance(left, context._Remainder):
            left._emergency_finalize()
    completion = client.calls("complete_run")[-1]
    assert (completion["status"], completion["error"]) == ("blocked", "no shell")
    assert len(client.calls("complete_run")) == (2 if failing == "complete_run" else 1)


def test_a_completion_that_the_client_always_refuses_is_made_again_at_the_end_and_named(
    within, caplog
):
    def refuse(**_):  # a fresh error each time, lest one traceback hold the client
        raise PolicyViolationError("never")

    client = FakeClient(complete_run=refuse)
    with pytest.raises(PolicyViolationError, match="never"):
        within(new_run(client), work)
    for left in list(_finalizer._runs.values()):
        if isinstance(left, context._Remainder):
            left._emergency_finalize()
    statuses = [completion["status"] for completion in client.calls("complete_run")]
    assert statuses == ["success", "blocked", "blocked"]
    assert warnings_in(caplog)[-1] == (
        "Lost as the process ended, for run run-1: the run's completion"
    )


def test_a_normal_exit_leaves_nothing_to_the_finalizer(client, within):
    run = new_run(client)
    within(run, lambda _: _finalizer.register(run))
    assert id(run) not in _finalizer._runs
    run._emergency_finalize()
    assert client.operations().count("complete_run") == 1


@pytest.mark.parametrize("turns", range(14))
def test_a_run_cancelled_at_any_point_is_completed_once(client, turns):
    run = new_run(client)

    async def agent():
        async with run:
            work(run)

    async def main():
        task = asyncio.create_task(agent())
        for _ in range(turns):
            await asyncio.sleep(0)
        task.cancel()
        await asyncio.wait([task])
        return task.cancelled()

    cancelled = asyncio.run(main())
    run._emergency_finalize()  # as the finalizer does when the process ends
    started = "start_run" in client.operations()
    assert len(client.calls("complete_run")) == started
    assert cancelled or client.only("complete_run")["status"] == "success"
    assert arrived(client) == buffered(run)


def test_inputs_that_cannot_be_converted_cost_only_themselves(run, within, caplog):
    client = FakeClient()
    within(new_run(client, inputs=self_containing()), lambda child: child.set_result({"n": 1}))
    (root,) = client.arrived("record_spans")
    assert (root["input_data"], root["output_data"]) == (None, {"n": 1})
    assert client.only("complete_run")["status"] == "success"
    (warning,) = warnings_in(caplog)
    assert warning.startswith("Failed to flush observe context: maximum recursion depth")

    assert logged(caplog)[-1] == ("DEBUG", "Failed to inject summary into parent for agent=agent")
    assert caplog.records[-1].exc_info[0] is RecursionError
    assert (run._spans, run._step_counter) == ([], 1)  # the position of the delegation


def test_a_malformed_capture_does_not_cost_the_root_span(client, within, caplog):
    within(new_run(client), lambda run: run._otel_spans.append(None))
    assert [span["name"] for span in client.arrived("record_spans")] == ["agent.flow"]
    assert client.only("complete_run")["status"] == "success"
    assert len(warnings_in(caplog)) == 1


def test_a_block_in_the_completion_answer(within):
    client = FakeClient(complete_run=BLOCK_AT_EXIT)
    with pytest.raises(PolicyViolationError, match=r"^over budget$"):
        within(new_run(client))
    assert client.only("complete_run")["status"] == "success"

    within(new_run(client, enforce_policy=False))
    within(new_run(FakeClient(complete_run=RunCompletion("warn", "careful"))))
    with pytest.raises(KeyError):
        within(new_run(client), raising(KeyError()))


def test_the_summary_for_the_parent(clock, run, within):
    def body(child):
        work(child)
        child.set_result({"answer": 42})
        clock.now += 2

    run.record_llm_call(model="m", tokens_in=10, tokens_out=20, cost=1.0)
    container = run.enter_span("delegating")
    clock.now += 11 / 256  # 42.97 ms
    within(new_run(None, inputs={"q": 1}, session_id="s"), body)
    assert ordered(run._spans[-1]) == ordered(
        {
            "name": "agent.flow",
            "kind": "agent",
            "status": "ok",
            "duration_ms": 2000,
            "position": container["position"] + 2,  # after the delegation
            "start_offset_ms": 42,
            "parent_position": container["position"],
            "attributes": {
                **AGENT_ATTRIBUTES,
                "gen_ai.conversation.id": "s",
                "child_run_id": "run-2",
                "tokens_in": 3,
                "tokens_out": 4,
                "total_tokens": 7,
                "cost": 0.123457,
                "llm_calls": 1,
            },
            "input_data": {"q": 1},
            "output_data": {"answer": 42},
        }
    )
    totals = run._total_tokens_in, run._total_tokens_out, run._total_cost, run._total_llm_calls
    assert totals == (13, 24, 1.0 + 0.1234567, 2)


@pytest.mark.parametrize(("kind", "status"), [(OSError, "error"), (PolicyViolationError, "ok")])
def test_the_summary_is_an_error_only_for_a_real_one(run, kind, status):
    with pytest.raises(kind), TarvonContext("child"):
        raise kind("x")
    (summary,) = run._spans
    assert (summary["status"], "events" in summary) == (status, False)


class Falsy(RunInfo):
    def __bool__(self):
        return False


@pytest.mark.parametrize(
    ("answer", "summaries"), [(None, 0), (Falsy("", ""), 1)], ids=["never started", "falsy"]
)
def test_only_a_parent_that_never_started_gets_no_summary(client, answer, summaries):
    with new_run(FakeClient(start_run=answer)) as parent, new_run(client) as child:
        work(child)
    assert (len(parent._spans), parent._total_llm_calls) == (summaries, summaries)


def test_a_childs_payload_may_record_into_the_parent(run):
    class Chatty:
        def model_dump(self):
            run.record_score("dumped", 1)
            return "dump"

    with TarvonContext("child", inputs={"q": Chatty()}):
        pass
    assert run._spans[-1]["input_data"] == {"q": "dump"}


def test_the_finalize_sends_the_buffers_as_they_are_and_only_once(run, client, caplog):
    work(run)
    run.set_result({"so far": 1})
    caplog.clear()
    run._emergency_finalize()
    run._emergency_finalize()
    assert handed_over(client) == HAND_OVER
    assert client.arrived("record_spans") == run._spans
    assert "agent" not in [span["kind"] for span in run._spans]
    assert ordered(client.only("complete_run")) == ordered(
        {
            "run_id": "run-1",
            "result": {"so far": 1},
            "status": "interrupted",
            "error": "process interrupted before run completion (atexit/SIGTERM)",
            "error_type": "Interrupted",
            "trace_id": "",
            "root_span_id": "",
        }
    )
    assert logged(caplog) == []


def test_the_finalize_does_nothing_without_a_run_id_or_once_exit_has_begun():
    nameless = FakeClient(start_run=RunInfo("", ""))
    with new_run(nameless) as run:
        run._emergency_finalize()
        assert run._finalized
    assert handed_over(nameless) == []

    client = FakeClient(record_spans=lambda **_: run._emergency_finalize())
    with new_run(client) as run:
        pass
    assert client.only("complete_run")["status"] == "success"


@pytest.mark.parametrize("failing", [*HAND_OVER, None])
def test_exit_sends_only_what_the_finalize_did_not_deliver(client, within, caplog, failing):
    def body(run):
        work(run)
        client.answers[failing] = OSError("down")
        run._emergency_finalize()
        del client.answers[failing]
        # A send that fails keeps neither the others nor the completion from going.
        assert handed_over(client)[-1] == "complete_run"
        assert failing is None or failing in handed_over(client)
        assert warnings_in(caplog) == []
        run.record_step("later")

    run = new_run(client)
    within(run, body)
    assert client.arrived("record_llm_calls") == run._llm_calls
    assert client.arrived("record_steps") == run._steps
    assert client.arrived("record_scores") == run._scores
    assert sorted(span["position"] for span in client.arrived("record_spans")) == [0, 1, 2, 3]
    assert (client.log[-1][0], client.log[-1][1]["status"]) == ("complete_run", "success")


def test_the_finalize_does_not_wait_for_a_lock_that_another_thread_holds(run, client):
    work(run)
    finalizer = threading.Thread(target=run._emergency_finalize)
    with run._lock:
        finalizer.start()
        finalizer.join(60)
        assert handed_over(client) == HAND_OVER


DYING_RUN = """
    import signal
    from tarvon_observe import TarvonContext, TarvonObserveClient

    class Client(TarvonObserveClient):
        def record_scores_sync(self, **keywords):
            super().record_scores_sync(**keywords)
            while mishaps:
                mishaps.pop()()

    mishaps = []
    terminate = lambda: signal.raise_signal(signal.SIGTERM)
    run = TarvonContext("agent", client=Client(), mid_execution_governance=False).__enter__()
    run.record_step("step")
    run.record_score("quality", 1)
    """


@pytest.mark.parametrize(
    ("ending", "status"),
    [
        pytest.param("pass", 0, id="interpreter exit"),
        pytest.param("terminate()", -signal.SIGTERM, id="SIGTERM"),
        pytest.param("with run._lock: terminate()", -signal.SIGTERM, id="SIGTERM under the lock"),
        pytest.param(
            "mishaps.append(terminate); run.flush_sync()", -signal.SIGTERM, id="SIGTERM in a flush"
        ),
    ],
)
def test_a_dying_process_leaves_its_run_interrupted_with_its_records(stored, ending, status):
    done = run_script(DYING_RUN + ending)
    assert done.returncode == status, done.stderr
    assert stored("SELECT status, error_type FROM runs") == [
        {"status": "interrupted", "error_type": "Interrupted"}
    ]
    assert stored("SELECT name FROM scores") == [{"name": "quality"}]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


def interrupting_at(point):
    """A profile function that raises `KeyboardInterrupt` at the `point`-th event of the package.

    Elsewhere, such as in `logging`, it could leave a lock of the process held. The return of a
    frame that this file called, through the module or not, is left out too: an interrupt there
    comes after the call has returned, in the caller.
    """
    countdown = point

    def interrupt(frame, event, arg):
        nonlocal countdown
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return
        if event == "return" and frame.f_back and frame.f_back.f_code.co_filename == __file__:
            return
        if event in ("call", "c_return", "return"):
            countdown -= 1
            if countdown == 0:
                sys.setprofile(None)
                raise KeyboardInterrupt

    return interrupt


def leave(run):
    run.__exit__(None, None, None)


# what is interrupted: (what comes before it, it, what comes after it)
INTERRUPTED = {
    "entry": (lambda run: None, lambda run: run.__enter__(), leave),
    "exit": (lambda run: (run.__enter__(), work(run)), leave, lambda run: None),
}


@pytest.mark.parametrize(("before", "call", "after"), INTERRUPTED.values(), ids=INTERRUPTED)
def test_an_interrupt_at_any_point_leaves_each_record_stored_once_and_the_run_ended(
    stored, caplog, before, call, after
):
    def interrupt_each_point(runs):
        for point in range(1, 20_000):
            run = TarvonContext("agent", mid_execution_governance=False)
            runs.append(run)
            before(run)
            sys.setprofile(interrupting_at(point))
            try:
                call(run)
            except KeyboardInterrupt:
                pass
            else:
                break
            finally:
                sys.setprofile(None)
            run._emergency_finalize()
            _finalizer.unregister(run)
        after(run)  # the run that no point was left to interrupt

    caplog.set_level(logging.CRITICAL, "tarvon_observe")
    # Read once a process, by its first entry. An interrupt between Python's `open` and its `with`
    # leaves the file to the collector, which warns of it.
    _store._overflow_user()
    runs = []
    contextvars.Context().run(interrupt_each_point, runs)
    assert len(runs) > 100

    assert stored("SELECT run_id FROM runs WHERE status = 'running'") == []
    expected = {run.run_id: 1 for run in runs if run._steps}  # one record of each kind
    for table, key in ("llm_calls", "model"), ("steps", "position"), ("scores", "name"):
        found = stored(f"SELECT run_id, count(DISTINCT {key}) AS n FROM {table} GROUP BY run_id")
        assert {row["run_id"]: row["n"] for row in found} == expected, table
        assert stored(f"SELECT count(*) AS n FROM {table}") == [{"n": len(expected)}], table
    repeated = "SELECT run_id FROM spans GROUP BY run_id, position HAVING count(*) > 1"
    assert stored(repeated) == []


def test_a_ctrl_c_as_an_awaited_call_is_handed_to_a_thread_leaves_no_thread_waiting(stored):
    # Python's pool takes its locks in Python code. One left held keeps the loop from shutting down.
    source = """
    import asyncio, faulthandler, json, signal, sys
    from tarvon_observe import TarvonContext, client

    signal.signal(signal.SIGINT, signal.default_int_handler)
    handing_over = False

    def watched(work, hand_over=client._in_thread):
        global handing_over
        handing_over = True
        try:
            return hand_over(work)
        finally:
            handing_over = False

    def interrupting_at(point):
        def interrupt(frame, event, arg):
            nonlocal point
            if handing_over:
                point -= 1
                if point == 0:
                    sys.setprofile(None)
                    interrupted.append(point)
                    signal.raise_signal(signal.SIGINT)
        return interrupt

    async def agent(point):
        sys.setprofile(interrupting_at(point))
        try:
            async with TarvonContext("agent", mid_execution_governance=False) as run:
                entered[run.run_id] = point
                run.record_step("step", {"point": point})
        finally:
            sys.setprofile(None)

    client._in_thread, entered, interrupted = watched, {}, []
    for point in range(1, 100_000):
        faulthandler.dump_traceback_later(20, exit=True)
        try:
            asyncio.run(agent(point))
        except KeyboardInterrupt:
            pass
        if not interrupted:  # A Ctrl-C in a collector's callback is lost, and the run goes on.
            break
        interrupted.clear()
    print(json.dumps(entered))
    """
    done = run_script(source)
    assert done.returncode == 0, done.stderr
    entered = json.loads(done.stdout)
    assert len(entered) > 100
    assert stored("SELECT run_id FROM runs WHERE status = 'running'") == []
    steps = stored("SELECT run_id, json_extract(output, '$.point') AS point FROM steps")
    assert sorted((step["run_id"], step["point"]) for step in steps) == sorted(entered.items())


def test_a_context_entered_again_is_finalized_in_its_second_run(stored):
    again = """
    run.__exit__(None, None, None)
    with run:
        run.record_step("again")
        terminate()
    """
    done = run_script(DYING_RUN + again)
    assert done.returncode == -signal.SIGTERM, done.stderr
    runs = stored("SELECT run_id, status FROM runs ORDER BY started_at")
    assert [run["status"] for run in runs] == ["success", "interrupted"]
    steps = stored("SELECT run_id, step_name FROM steps ORDER BY rowid")
    assert [(step["run_id"], step["step_name"]) for step in steps] == [
        (runs[0]["run_id"], "step"),
        (runs[1]["run_id"], "again"),
    ]


@pytest.mark.parametrize("first", [None, KeyboardInterrupt], ids=["ended", "cut short"])
def test_a_second_exit_makes_no_call_and_says_the_run_has_ended(first):
    client = FakeClient(complete_run=first("stop") if first else None)
    run = new_run(client).__enter__()
    with pytest.raises(first) if first else nullcontext():
        run.__exit__(None, None, None)
    made = list(client.log)
    with pytest.raises(RuntimeError, match="already ended"):
        run.__exit__(ValueError, ValueError("later"), None)
    with pytest.raises(RuntimeError, match="already ended"):
        asyncio.run(run.__aexit__(None, None, None))
    assert client.log == made
    _finalizer.unregister(run)


def test_an_exit_after_the_finalize_still_completes_the_run(client):
    run = new_run(client).__enter__()
    run._emergency_finalize()
    run.__exit__(None, None, None)
    assert [call["status"] for call in client.calls("complete_run")] == ["interrupted", "success"]


SLOW_VERDICT = """
    import asyncio, signal, sys, time
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, TarvonContext

    blocking, at_the_end = sys.argv[1:3]
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def policy(checkpoint, facts):
        if checkpoint == "mid_execution" and blocking == "block":
            return PolicyCheckResult(action="block", reason="no shell")
        if checkpoint == "post_execution":
            if at_the_end == "ctrl-c":
                signal.raise_signal(signal.SIGINT)
            time.sleep(float(at_the_end))
            return PolicyCheckResult(action="warn", reason="after the fact")

    tarvon_observe.init(policy=policy)
    """

ENDED = "SELECT status, error, error_type, governance_action, governance_reason FROM runs"


def test_a_verdict_outlives_an_exit_that_times_out(stored):
    source = """
    async def agent():
        async with TarvonContext("agent") as run:
            run.record_step("shell")

    async def main(seconds):
        try:
            await asyncio.wait_for(agent(), seconds)
        except BaseException as error:
            print(type(error).__name__)

    asyncio.run(main(float(sys.argv[3])))
    """
    ended = {}
    for seconds in "10", "0.2":  # through, then cut short while the policy judges the end
        done = run_script(SLOW_VERDICT + source, args=["block", "1", seconds])
        assert done.returncode == 0, done.stderr
        (ended[seconds],) = stored(ENDED + " ORDER BY started_at DESC LIMIT 1")
    assert (
        ended["0.2"]
        == ended["10"]
        == {
            "status": "blocked",
            "error": "no shell",
            "error_type": "PolicyViolationError",
            "governance_action": "warn",
            "governance_reason": "after the fact",
        }
    )


@pytest.mark.parametrize(
    ("blocking", "ended"),
    [
        ("block", ["blocked", "no shell", "PolicyViolationError", "block", "no shell"]),
        (
            "allow",
            [
                "interrupted",
                "run exit interrupted before completion",
                "KeyboardInterrupt",
                *[None] * 2,
            ],
        ),
    ],
)
def test_a_ctrl_c_as_the_run_is_completed(stored, blocking, ended):
    source = """
    with TarvonContext("agent") as run:
        try:
            run.record_step("shell")
        except tarvon_observe.PolicyViolationError:
            pass
    """
    done = run_script(SLOW_VERDICT + source, args=[blocking, "ctrl-c"])
    assert done.returncode == -signal.SIGINT, done.stderr
    (row,) = stored(ENDED)
    assert list(row.values()) == ended


@pytest.mark.parametrize(
    ("cut", "ended_by"),
    [("sigterm", -signal.SIGTERM), ("ctrl-c", -signal.SIGINT)],
    ids=["SIGTERM before the exit", "Ctrl-C as the exit begins"],
)
def test_a_run_that_a_policy_stopped_stays_blocked_when_its_end_is_cut_short(stored, cut, ended_by):
    # The block is known to the run before its exit weighs the run up, so neither a signal that
    # ends the process in the block nor an interrupt in the first steps of the exit may lose it.
    source = """
    if sys.argv[3] == "ctrl-c":
        import tarvon_observe.tracing as tracing
        flush = tracing.flush_tracing

        def interrupted(**options):
            tracing.flush_tracing = flush
            signal.raise_signal(signal.SIGINT)

        tracing.flush_tracing = interrupted

    with TarvonContext("agent") as run:
        try:
            run.record_step("shell")
        except tarvon_observe.PolicyViolationError:
            pass
        if sys.argv[3] == "sigterm":
            signal.raise_signal(signal.SIGTERM)
    """
    done = run_script(SLOW_VERDICT + source, args=["block", "0", cut])
    assert done.returncode == ended_by, done.stderr
    (row,) = stored(ENDED)
    assert list(row.values()) == [
        "blocked",
        "no shell",
        "PolicyViolationError",
        "block",
        "no shell",
    ]


CTRL_C_AFTER_SIGTERM = {
    # SIGTERM comes as the exit asks the policy, which lets the exit finish: a Ctrl-C after it
    # waits, as a second signal does, whether it came while the handler ran or later.
    "as the exit goes on": (
        """
        def policy(checkpoint, facts):
            if checkpoint == "post_execution":
                signal.raise_signal(signal.SIGTERM)
                signal.raise_signal(signal.SIGINT)

        tarvon_observe.init(policy=policy)
        with TarvonContext("agent", mid_execution_governance=False) as run:
            run.record_step("first")
        """,
        {"success"},
    ),
    "in the handler of one that waits for the exit": (
        """
        def policy(checkpoint, facts):
            if checkpoint == "post_execution":
                signal.raise_signal(signal.SIGTERM)

        deliver = finalizer._deliver

        def interrupted():
            signal.raise_signal(signal.SIGINT)
            deliver()

        finalizer._deliver = interrupted
        tarvon_observe.init(policy=policy)
        with TarvonContext("agent", mid_execution_governance=False) as run:
            run.record_step("first")
        """,
        {"success"},
    ),
    # Before the handler holds it back, the interrupt unwinds the agent's block, which is then
    # stored as its exit or the signal finds it.
    "before the handler holds it back": (
        """
        hold = finalizer._hold_signals

        def interrupted(held):
            finalizer._hold_signals = hold
            signal.raise_signal(signal.SIGINT)

        finalizer._hold_signals = interrupted
        with TarvonContext("agent", mid_execution_governance=False) as run:
            run.record_step("first")
            signal.raise_signal(signal.SIGTERM)
        """,
        {"error", "interrupted"},
    ),
}


@pytest.mark.parametrize(
    ("source", "statuses"), CTRL_C_AFTER_SIGTERM.values(), ids=CTRL_C_AFTER_SIGTERM
)
def test_a_ctrl_c_after_sigterm_leaves_the_run_stored_and_the_process_ends_by_sigterm(
    stored, source, statuses
):
    prelude = """
    import signal
    import tarvon_observe
    from tarvon_observe import TarvonContext, _finalizer as finalizer

    signal.signal(signal.SIGINT, signal.default_int_handler)
    """
    done = run_script(textwrap.dedent(prelude) + textwrap.dedent(source), timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert stored("SELECT status FROM runs")[0]["status"] in statuses
    assert [row["step_name"] for row in stored("SELECT step_name FROM steps")] == ["first"]


@pytest.mark.parametrize(
    ("blocking", "statuses"),
    [
        ("block", {("blocked", "no shell")}),
        # Before 3.11 the loop is left with the exit suspended, which is then closed; later
        # versions cancel it once more.
        (
            "allow",
            {
                ("interrupted", "run exit interrupted before completion"),
                ("interrupted", "run exit cancelled before completion"),
            },
        ),
    ],
)
def test_a_second_ctrl_c_as_the_loop_cancels_the_runs_exits(stored, blocking, statuses):
    # The first cancels the agents, whose exits then wait for a store that another connection
    # holds; the second ends `asyncio.run` while they wait.
    source = """
    import os, sqlite3, threading

    def lock_and_interrupt():
        steps_done.wait()
        db = sqlite3.connect(os.environ["TARVON_STORE"], isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        for _ in range(2):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.3)
        time.sleep(1)
        db.execute("COMMIT")

    async def agent(name):
        async with TarvonContext(name) as run:
            for number in range(3):
                try:
                    run.record_step("shell" if number == 1 else f"step {number}")
                except tarvon_observe.PolicyViolationError:
                    pass
            ready.append(name)
            if len(ready) == 2:  # neither is left in its steps for the first Ctrl-C to cut into
                steps_done.set()
            await asyncio.sleep(60)

    async def main():
        await asyncio.gather(agent("first"), agent("second"))

    steps_done, ready = threading.Event(), []
    threading.Thread(target=lock_and_interrupt, daemon=True).start()
    asyncio.run(main())
    """
    done = run_script(SLOW_VERDICT + source, args=[blocking, "0"])
    assert done.returncode in (1, -signal.SIGINT), done.stderr
    runs = stored("SELECT run_id, status, error FROM runs")
    assert len(runs) == 2
    for run in runs:
        assert (run["status"], run["error"]) in statuses, run
        steps = stored("SELECT step_name FROM steps WHERE run_id = ?", run["run_id"])
        assert sorted(step["step_name"] for step in steps) == ["shell", "step 0", "step 2"]


@pytest.mark.parametrize("ending", ["exit", "sigterm"])
def test_an_exit_left_waiting_in_a_loop_that_no_longer_runs(stored, ending):
    # The loop stops while the exit waits for a store that another connection holds; the program
    # goes on without it, and ends or is sent SIGTERM.
    source = """
    import asyncio, os, signal, sqlite3, sys, threading, time
    from tarvon_observe import TarvonContext

    def hold_the_store():
        db = sqlite3.connect(os.environ["TARVON_STORE"], isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        held.set()
        time.sleep(1)
        db.execute("COMMIT")

    async def agent():
        async with TarvonContext("agent") as run:
            run.record_step("step")
            threading.Thread(target=hold_the_store, daemon=True).start()
            held.wait()

    held = threading.Event()
    loop = asyncio.new_event_loop()
    task = loop.create_task(agent())
    loop.run_until_complete(asyncio.sleep(0.3))
    assert not task.done()
    if sys.argv[1] == "sigterm":
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    """
    done = run_script(source, args=[ending], timeout=30)
    assert done.returncode == (0 if ending == "exit" else -signal.SIGTERM), done.stderr
    assert stored("SELECT status, error FROM runs") == [
        {"status": "interrupted", "error": "run exit interrupted before completion"}
    ]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


# A client of the application's own, around the package's, that is sent SIGTERM inside one of its
# exit's sends. It goes on for a while after the signal, and then sends.
SIGNALLED_EXIT = """
    import asyncio, os, signal, threading, time
    from tarvon_observe import TarvonContext, TarvonObserveClient

    class Client:
        def __init__(self):
            self.inner = TarvonObserveClient()

        def __getattr__(self, name):
            return getattr(self.inner, name)

    def signalled(name):
        def blocking(self, **keywords):
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(afterwards)
            return getattr(self.inner, name + "_sync")(**keywords)

        async def awaitable(self, **keywords):
            os.kill(os.getpid(), signal.SIGTERM)
            await asyncio.sleep(afterwards)
            return await getattr(self.inner, name)(**keywords)

        setattr(Client, name + "_sync", blocking)
        setattr(Client, name, awaitable)

    def agent():
        with TarvonContext("agent", client=Client(), mid_execution_governance=False) as run:
            for number in range(5):
                run.record_step(f"step {number}")

    async def awaitable_agent():
        async with TarvonContext("agent", client=Client(), mid_execution_governance=False) as run:
            for number in range(5):
                run.record_step(f"step {number}")

    signalled(operation)
    if where == "main thread":
        agent()
    elif where == "event loop":
        asyncio.run(awaitable_agent())
    else:
        threading.Thread(target=agent).start()
        time.sleep(60)
    print("survived")
"""


@pytest.mark.parametrize("where", ["main thread", "event loop", "another thread"])
@pytest.mark.parametrize("operation", ["record_steps", "record_spans", "complete_run"])
def test_sigterm_during_an_exit_lets_it_finish_and_then_ends_the_process(stored, operation, where):
    source = f"operation, where, afterwards = {operation!r}, {where!r}, 0.5\n"
    done = run_script(source + textwrap.dedent(SIGNALLED_EXIT))
    assert (done.returncode, done.stdout) == (-signal.SIGTERM, ""), done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 5}]


def test_an_exit_that_never_ends_holds_off_sigterm_for_a_while_only(stored):
    source = "operation, where, afterwards = 'complete_run', 'main thread', 600\n"
    done = run_script(source + textwrap.dedent(SIGNALLED_EXIT), timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr


@pytest.mark.parametrize(
    "meanwhile",
    ["time.sleep(1.5)", "time.sleep(600)", "time.sleep(1.5); os.kill(os.getpid(), signal.SIGINT)"],
    ids=["the policy answers", "the policy never answers", "a Ctrl-C comes"],
)
def test_sigterm_during_an_exit_on_a_daemon_thread_ends_the_process_that_ends_meanwhile(
    stored, meanwhile
):
    # The main thread goes on after the signal, and reaches the interpreter's end once the wait for
    # the exit is past its patience (shortened here), which the package's own client may be. The
    # end waits for it as long again at most, and a Ctrl-C meanwhile waits too: raised in that
    # wait, it would end the process with status 0.
    source = f"""
    import os, signal, threading, time
    import tarvon_observe
    from tarvon_observe import TarvonContext, _finalizer

    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored in a background job
    _finalizer._PATIENCE_S = 1

    def policy(checkpoint, facts):
        if checkpoint == "post_execution":
            os.kill(os.getpid(), signal.SIGTERM)
            {meanwhile}
            time.sleep(0.3)

    def agent():
        with TarvonContext("agent") as run:
            run.record_step("step")

    tarvon_observe.init(policy=policy)
    threading.Thread(target=agent, daemon=True).start()
    time.sleep(0.5)
    """
    done = run_script(source, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    if "600" not in meanwhile:
        assert stored("SELECT status FROM runs") == [{"status": "success"}]
        assert stored("SELECT count(*) AS n FROM steps") == [{"n": 1}]


@pytest.mark.parametrize("then", ["", "time.sleep(60)"], ids=["ends", "goes on"])
def test_a_ctrl_c_that_cuts_into_the_sigterm_handler_does_not_lose_the_sigterm(stored, then):
    # The Ctrl-C's handler runs as the first call that the SIGTERM handler makes begins, and its
    # KeyboardInterrupt cuts that handler short. A program that catches it and goes on still ends
    # by the SIGTERM, and soon.
    source = f"""
    import signal, sys, time
    from tarvon_observe import TarvonContext

    signal.signal(signal.SIGINT, signal.default_int_handler)  # ignored in a background job

    def getsignal(signum, real=signal.getsignal):
        if sys._getframe(1).f_code.co_name == "_on_signal":
            signal.getsignal = real
            signal.raise_signal(signal.SIGINT)
        return real(signum)

    TarvonContext("agent").__enter__().record_step("step")
    signal.getsignal = getsignal
    try:
        signal.raise_signal(signal.SIGTERM)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    {then}
    """
    done = run_script(source, timeout=30)
    assert (done.returncode, done.stdout) == (-signal.SIGTERM, "interrupted\n"), done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 1}]


def test_runs_of_an_atexit_handler_that_comes_after_the_finalizer_are_ended(stored):
    # Registered before the package's import, the handler runs after the package's own.
    source = """
    import atexit

    def late():
        with TarvonContext("closed") as run:
            run.record_step("step")
        TarvonContext("left open").__enter__()

    atexit.register(late)
    from tarvon_observe import TarvonContext
    """
    done = run_script(source)
    assert done.returncode == 0, done.stderr
    assert stored("SELECT agent_name, status FROM runs ORDER BY agent_name") == [
        {"agent_name": "closed", "status": "success"},
        {"agent_name": "left open", "status": "interrupted"},
    ]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


@STARTS_A_THREAD_AT_EXIT
@pytest.mark.parametrize("joined", ["at once", "a moment later", "through another"])
def test_a_thread_that_an_atexit_handler_after_the_finalizer_waits_for_stores_its_run(
    stored, joined
):
    # The handler waits for a thread of its own, as the process would for any that is no daemon,
    # maybe once the thread has started its run, and that thread may wait in turn for one that it
    # starts.
    source = """
    import atexit, sys, threading, time

    def work():
        with TarvonContext("in a thread") as run:
            run.record_step("step")

    def through_another():
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()

    def late():
        thread = threading.Thread(target=through_another if joined == "through another" else work)
        thread.start()
        if joined == "a moment later":
            time.sleep(0.2)
        thread.join(20)
        print("stuck" if thread.is_alive() else "joined")

    joined = sys.argv[1]
    atexit.register(late)
    from tarvon_observe import TarvonContext
    """
    done = run_script(source, args=[joined], timeout=60)
    assert (done.returncode, done.stdout) == (0, "joined\n"), done.stderr
    assert_one_run_stored_whole(stored, "in a thread")


@pytest.mark.parametrize(
    ("checkpoint", "ended"),
    [
        ("mid_execution", {"status": "blocked", "error": "no", "governance_reason": ""}),
        ("post_execution", {"status": "success", "error": "", "governance_reason": "no"}),
    ],
)
@pytest.mark.parametrize("run", ["opened after the end", "open in a thread as the end came"])
def test_a_run_that_goes_on_after_the_end_is_judged_by_its_names(stored, run, checkpoint, ended):
    # The end completes the run, as the process may stop at any moment, and the run goes on: the
    # policy, which knows the agent by its name, must still know it at the run's later checks.
    source = """
    import atexit, sys, threading

    def agent():
        try:
            with TarvonContext("agent", mid_execution_governance=True) as run:
                started.set()
                go_on.wait()
                run.record_step("step")
            print("allowed")
        except PolicyViolationError:
            print("blocked")

    def late():
        go_on.set()
        if thread is None:
            agent()
        else:
            thread.join()

    run, checkpoint = sys.argv[1:]
    started, go_on, thread = threading.Event(), threading.Event(), None
    atexit.register(late)
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext

    def by_name(at, facts):
        if at == checkpoint and facts["agent_name"] == "agent":
            return PolicyCheckResult("block", "no")
        return None

    tarvon_observe.init(policy=by_name)
    if run == "open in a thread as the end came":
        thread = threading.Thread(target=agent, daemon=True)
        thread.start()
        started.wait()
    """
    done = run_script(source, args=[run, checkpoint], timeout=60)
    assert (done.returncode, done.stdout) == (0, "blocked\n"), done.stderr
    assert stored("SELECT status, error, governance_reason FROM runs") == [ended]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


@pytest.mark.parametrize(
    ("ending", "returncode"),
    [("no end", 0), ("interpreter exit", 0), ("SIGTERM", -signal.SIGTERM)],
)
@pytest.mark.parametrize(
    ("step", "said", "ended"),
    [
        ("bad", "blocked: no\n", {"status": "blocked", "error": "no", "governance_reason": ""}),
        ("fine", "allowed\n", {"status": "success", "error": "", "governance_reason": ""}),
    ],
    ids=["blocked", "allowed"],
)
def test_what_a_run_records_while_the_end_completes_it_is_judged_all_the_same(
    stored, ending, returncode, step, said, ended
):
    # The end completes an open run on the main thread while the run's own thread goes on: what
    # that thread records meanwhile must reach the policy, which blocks the run as it would with
    # no end under way. The run's exit completes it meanwhile, as with no end under way, though
    # the end's completion is stored after.
    source = """
    import atexit, os, signal, sys, threading, time

    def agent():
        try:
            governed = TarvonContext("agent", client=SlowAtTheEnd(), mid_execution_governance=True)
            with governed as run:
                run.record_step("ok")
                started.set()
                completing.wait()
                run.record_step(step)
            print("allowed", flush=True)
        except PolicyViolationError as blocked:
            print("blocked:", blocked, flush=True)

    ending, step = sys.argv[1:]
    started, completing = threading.Event(), threading.Event()
    atexit.register(lambda: thread.join())
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext
    from tarvon_observe import TarvonObserveClient

    class SlowAtTheEnd(TarvonObserveClient):
        def complete_run_sync(self, **completion):
            if completion["status"] == "interrupted":
                completing.set()
                time.sleep(0.5)
            return super().complete_run_sync(**completion)

    def policy(checkpoint, facts):
        steps = [step.get("step_name") for step in facts.get("steps") or ()]
        return PolicyCheckResult("block", "no") if "bad" in steps else None

    tarvon_observe.init(policy=policy)
    if ending == "no end":
        completing.set()
    thread = threading.Thread(target=agent, daemon=True)
    thread.start()
    started.wait()
    if ending == "SIGTERM":
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(30)
    """
    done = run_script(source, args=[ending, step], timeout=60)
    assert (done.returncode, done.stdout) == (returncode, said), done.stderr
    assert stored("SELECT status, error, governance_reason FROM runs") == [ended]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "ok"}, {"step_name": step}]


def test_the_end_goes_on_while_a_daemon_thread_looks_for_whoever_waits_for_it(stored):
    # A daemon thread that enters a run at exit looks a while for the main thread to wait for it.
    # The end need not wait for that: nothing of the run is stored yet. The look is made long here,
    # so that an end that waits for it fails the test.
    source = """
    import threading, time
    from tarvon_observe import TarvonContext, _finalizer

    _finalizer._WAIT_GRACE_S = 60

    def agents():
        while True:
            with TarvonContext("looping") as run:
                run.record_step("step")

    for _ in range(2):
        threading.Thread(target=agents, daemon=True).start()
    time.sleep(0.2)
    """
    done = run_script(source, timeout=20)
    assert done.returncode == 0, done.stderr
    statuses = {row["status"] for row in stored("SELECT status FROM runs")}
    assert "success" in statuses and statuses <= {"success", "interrupted"}


def test_threads_that_wait_for_the_end_take_the_gil_no_more_once_the_exit_handlers_are_over():
    # A thread that still waits for the GIL as the interpreter frees its state can crash the
    # process on its way out, as on 3.10. Once the last exit handler has run, nothing can come to
    # wait for a thread that waits for the end, so it takes the GIL no more. The arguments of the
    # handlers are let go after the last one: the main thread then gives the GIL away for a while,
    # and no look of those threads may go on.
    source = """
    import atexit, os, threading, time, weakref
    from tarvon_observe import TarvonContext, _finalizer

    looked, over, went_on = _finalizer._looks_for_a_wait, [], []

    def looks_for_a_wait(run):
        looks = looked(run)
        try:
            while True:
                try:
                    seconds = next(looks)
                except StopIteration as last:
                    return last.value
                yield seconds
                went_on.extend(over)
        finally:
            looks.close()

    def agents():
        while True:
            with TarvonContext("looping") as run:
                run.record_step("step")

    def handlers_over(_):
        over.append(True)
        until = time.monotonic() + 5
        while not _finalizer._looking and time.monotonic() < until:
            time.sleep(0.005)
        looking = bool(_finalizer._looking)
        time.sleep(0.2)
        os.write(1, f"{looking} {len(went_on)}\\n".encode())

    class Sentinel:
        pass

    _finalizer._looks_for_a_wait = looks_for_a_wait
    for _ in range(4):
        threading.Thread(target=agents, daemon=True).start()
    time.sleep(0.2)
    sentinel = Sentinel()
    gone = weakref.ref(sentinel, handlers_over)
    atexit.register(id, sentinel)
    del sentinel
    """
    done = run_script(source, timeout=60)
    assert (done.returncode, done.stdout) == (0, "True 0\n"), done.stderr[-2000:]


@pytest.mark.parametrize(
    "waits",
    [
        "on a queue",
        "on an event",
        "on an event loop's future",
        "on an event loop's future a moment later",
        "on a simple queue",
        "on a lock",
    ],
)
def test_a_worker_that_an_atexit_handler_after_the_finalizer_waits_for_stores_its_runs(
    stored, waits
):
    # As a library's hook has a daemon worker finish what was handed to it, by any of the waits of
    # the threading, queue and asyncio modules: none names the thread that it waits for, and those
    # of a simple queue and a lock wait in C, where no frame shows them. A loop's task may begin
    # its run before the hook comes to wait for it.
    source = """
    import asyncio, atexit, queue, sys, threading, time

    jobs, finished = queue.Queue(), threading.Event()
    answers, last_answer = queue.SimpleQueue(), threading.Lock()
    last_answer.acquire()
    loop = asyncio.new_event_loop()

    def worker():
        while True:
            number = jobs.get()
            with TarvonContext("queued") as run:
                run.record_step(f"job {number}")
            answers.put(number)
            jobs.task_done()
            if jobs.unfinished_tasks == 0:
                finished.set()
                last_answer.release()

    async def agents():
        for number in range(3):
            async with TarvonContext("queued") as run:
                run.record_step(f"job {number}")

    def late():
        if sys.argv[1].startswith("on an event loop's future"):
            agents_done = asyncio.run_coroutine_threadsafe(agents(), loop)
            if sys.argv[1].endswith("a moment later"):
                time.sleep(0.1)
            agents_done.result(20)
            finished.set()
        for number in range(0 if sys.argv[1].startswith("on an event loop's future") else 3):
            jobs.put(number)
        if sys.argv[1] == "on a queue":
            jobs.join()
        elif sys.argv[1] == "on a simple queue":
            for _ in range(3):
                answers.get(timeout=20)
        elif sys.argv[1] == "on a lock":
            last_answer.acquire(timeout=20)
        print("done" if finished.wait(20) else "stuck")

    atexit.register(late)
    from tarvon_observe import TarvonContext

    threading.Thread(target=worker, daemon=True).start()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    """
    done = run_script(source, args=[waits], timeout=60)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    assert stored("SELECT status, count(*) AS n FROM runs GROUP BY status") == [
        {"status": "success", "n": 3}
    ]
    assert stored("SELECT step_name FROM steps ORDER BY step_name") == [
        {"step_name": f"job {number}"} for number in range(3)
    ]


@STARTS_A_THREAD_AT_EXIT
@pytest.mark.parametrize("waits", ["on a simple queue", "on a lock"])
def test_a_worker_that_an_atexit_handler_waits_for_in_c_looks_once_for_all_its_runs(stored, waits):
    # The handler waits where no frame says for what. The first run's look finds the main thread
    # staying there; the worker's later runs, while it stays, go on without a look of their own,
    # which would cost each of the twenty another half second.
    source = """
    import atexit, queue, sys, threading, time

    def late():
        answers, last_answer = queue.SimpleQueue(), threading.Lock()
        last_answer.acquire()

        def work():
            time.sleep(0.05)  # once the handler waits
            for number in range(20):
                with TarvonContext("worker") as run:
                    run.record_step(f"job {number}")
            answers.put(True)
            last_answer.release()

        threading.Thread(target=work, daemon=True).start()
        started = time.monotonic()
        if sys.argv[1] == "on a simple queue":
            answers.get(timeout=30)
        else:
            last_answer.acquire(timeout=30)
        print(round(time.monotonic() - started))

    atexit.register(late)
    from tarvon_observe import TarvonContext
    """
    done = run_script(source, args=[waits], timeout=60)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 5, "each run looked again"
    assert stored("SELECT status, count(*) AS n FROM runs GROUP BY status") == [
        {"status": "success", "n": 20}
    ]


@pytest.mark.parametrize(
    "waits",
    [
        "worker.join()",
        "while not done.is_set(): pass",
    ],
    ids=["joins it after a while", "polls for it in Python"],
)
def test_a_worker_that_an_atexit_handler_waits_for_only_later_or_unseen_stores_its_run(
    stored, waits
):
    # The handler first does a second of work of its own, and then waits for the worker, which
    # started its run meanwhile: by a join, which the worker sees as soon as it comes, or in a loop
    # that shows no wait at all, for which the worker goes on once the end's patience is over.
    source = f"""
    import atexit, threading, time
    go, done = threading.Event(), threading.Event()

    def handler():
        go.set()
        until = time.monotonic() + 1
        while time.monotonic() < until:
            sum(range(100))
        {waits}
        print("done")

    atexit.register(handler)
    from tarvon_observe import TarvonContext, _finalizer

    _finalizer._PATIENCE_S = 2

    def late():
        go.wait()
        with TarvonContext("late") as run:
            run.record_step("step")
        done.set()

    worker = threading.Thread(target=late, daemon=True)
    worker.start()
    """
    done = run_script(source, timeout=20)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    assert_one_run_stored_whole(stored, "late")


def test_a_run_let_go_at_exit_is_stored_interrupted_as_it_starts(stored):
    # A daemon thread that the handler's wait lets go on stops for good once the handler returns,
    # wherever it is: here, as the write of its run's start has just returned.
    source = """
    import atexit, threading
    go, started = threading.Event(), threading.Event()

    def handler():
        go.set()
        started.wait(20)

    atexit.register(handler)
    from tarvon_observe import TarvonContext, _store

    written = _store.write

    def write(path, statements, *arguments):
        written(path, statements, *arguments)
        if threading.current_thread() is agent and "INSERT INTO runs" in statements[0][0]:
            started.set()
            threading.Event().wait()

    def late():
        go.wait()
        with TarvonContext("late"):
            pass

    _store.write = write
    agent = threading.Thread(target=late, daemon=True)
    agent.start()
    """
    done = run_script(source, timeout=60)
    assert done.returncode == 0, done.stderr
    assert stored("SELECT agent_name, status, error, error_type FROM runs") == [
        {
            "agent_name": "late",
            "status": "interrupted",
            "error": "process interrupted before run completion (atexit/SIGTERM)",
            "error_type": "Interrupted",
        }
    ]


def assert_one_run_stored_whole(stored, agent_name):
    """The store holds one run, of `agent_name`, ended as a success with its one step."""
    assert stored("SELECT agent_name, status FROM runs") == [
        {"agent_name": agent_name, "status": "success"}
    ]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


@STARTS_A_THREAD_AT_EXIT
@pytest.mark.parametrize(
    ("policy_takes", "joined", "ended"),
    [(0.3, "thread.join()", "success"), (3, "thread.join(1)", "interrupted")],
    ids=["ends soon", "outlasts the wait"],
)
def test_sigterm_in_an_atexit_handler_after_the_finalizer_ends_the_process(
    stored, policy_takes, joined, ended
):
    # The handler comes after the finalizer by more than the end's patience (shortened here), and
    # joins a thread whose exit gets the signal as it asks the policy. That exit is waited for as
    # long as after any signal; one that takes longer is left to the watchdog, which the
    # interpreter's end stops.
    source = f"""
    import atexit, os, signal, threading, time

    def policy(checkpoint, facts):
        if checkpoint == "post_execution":
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep({policy_takes})

    def work():
        with TarvonContext("late") as run:
            run.record_step("step")

    def late():
        time.sleep(1.2)
        thread = threading.Thread(target=work)
        thread.start()
        {joined}

    atexit.register(late)
    import tarvon_observe
    from tarvon_observe import TarvonContext, _finalizer

    _finalizer._PATIENCE_S = 1
    tarvon_observe.init(policy=policy)
    """
    done = run_script(source, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": ended}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 1}]


ENDLESS_AT_THE_END = {
    "a policy that never answers": """
        def policy(checkpoint, facts):
            if checkpoint == "post_execution":
                time.sleep(600)

        tarvon_observe.init(policy=policy)

        def agent():
            with TarvonContext("agent") as run:
                run.record_step("step")
        """,
    # Each finalizer enters a run in the middle of the store's write, where it goes on, and leaves
    # two more such objects for the next collection, in the middle of the next write.
    "finalizers that open ever more runs": """
        gc.set_threshold(50)

        class Chain:
            def __init__(self):
                self.me = self

            def __del__(self):
                with TarvonContext("chain", mid_execution_governance=False) as run:
                    run.record_step("step")
                    Chain(), Chain()

        def agent():
            Chain()
            while True:
                with TarvonContext("agent", mid_execution_governance=False) as run:
                    run.record_step("step")
        """,
}


@pytest.mark.parametrize(
    ("endless", "ending"),
    [
        ("a policy that never answers", "exit"),
        ("a policy that never answers", "sigterm"),
        # At a normal end the main thread's own collections run such finalizers too, for ever.
        ("finalizers that open ever more runs", "sigterm"),
    ],
)
def test_starts_and_exits_that_never_end_hold_off_the_end_for_a_while_only(endless, ending):
    # The package's own client bounds its waits for the store, but not the policy's time, nor
    # the runs that finalizers open inside its writes. The end's patience is shortened here.
    source = f"""
    import gc, os, signal, sys, threading, time
    import tarvon_observe
    from tarvon_observe import TarvonContext, _finalizer

    _finalizer._PATIENCE_S = 1
    {textwrap.indent(textwrap.dedent(ENDLESS_AT_THE_END[endless]), "    ").strip()}

    threading.Thread(target=agent, daemon=True).start()
    time.sleep(0.5)
    if sys.argv[1] == "sigterm":
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(600)
    """
    done = run_script(source, args=[ending], timeout=60)
    assert done.returncode == (0 if ending == "exit" else -signal.SIGTERM), done.stderr


def test_what_a_run_left_open_loses_to_a_store_held_past_the_end_is_named(stored):
    # Another connection holds the store from before the end until after it. The end's wait for
    # the store is shortened here.
    source = """
    import os, sqlite3, threading
    from tarvon_observe import TarvonContext, client

    client._END_PATIENCE_S = (0.5, 0.1)

    def hold_the_store():
        db = sqlite3.connect(os.environ["TARVON_STORE"], isolation_level=None)
        db.execute("BEGIN IMMEDIATE")
        held.set()
        threading.Event().wait()

    run = TarvonContext("left open", mid_execution_governance=False).__enter__()
    for number in range(50):
        run.record_step(f"step {number}")
    held = threading.Event()
    threading.Thread(target=hold_the_store, daemon=True).start()
    held.wait()
    print(run.run_id)
    """
    done = run_script(source, timeout=60)
    assert done.returncode == 0, done.stderr
    (run_id,) = done.stdout.split()
    assert f"Lost as the process ended, for run {run_id}: 50 steps" in done.stderr
    assert "and the run's completion" in done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "running"}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 0}]


@pytest.mark.parametrize("collector", ["on", "off"])
def test_a_run_that_goes_on_at_exit_is_ended_though_the_wait_that_let_it_is_for_something_else(
    stored, collector
):
    # The atexit handler waits on an event that the worker never sets, so the worker's run is let
    # go on, and the interpreter stops the worker in the middle of it once the wait times out.
    source = """
    import atexit, gc, sys, threading

    begun = threading.Event()

    def late():
        begun.set()
        threading.Event().wait(1)

    atexit.register(late)
    from tarvon_observe import TarvonContext

    def worker():
        begun.wait()
        with TarvonContext("stopped") as run:
            run.record_step("step")
            threading.Event().wait()

    if sys.argv[1] == "off":
        gc.disable()
    threading.Thread(target=worker, daemon=True).start()
    """
    done = run_script(source, args=[collector], timeout=60)
    assert done.returncode == 0, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]


SEND_ELSEWHERE_AS_SIGTERM_COMES = {
    # Recorded on the main thread, and on their way in another thread's flush.
    "a flush": ("mid_execution_governance=False", "threading.Thread(target=run.flush_sync)", 5),
    # Recorded, and judged, on another thread: its send is under way as the signal comes.
    "a governed step": ("", "threading.Thread(target=run.record_step, args=('s5',))", 6),
}


SENDING_ELSEWHERE = """
import os, signal, threading, time
import tarvon_observe
from tarvon_observe import TarvonContext, _finalizer

asked = threading.Event()

def policy(checkpoint, facts):
    if checkpoint == "mid_execution" and threading.current_thread() is not threading.main_thread():
        asked.set()
        time.sleep({policy_takes})

_finalizer._PATIENCE_S = {patience}
tarvon_observe.init(policy=policy)
with TarvonContext("agent", {options}) as run:
    for position in range(5):
        run.record_step(f"s{{position}}")
    {sender}.start()
    asked.wait()
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(5)
"""


@pytest.mark.parametrize(
    ("options", "sender", "steps"),
    SEND_ELSEWHERE_AS_SIGTERM_COMES.values(),
    ids=SEND_ELSEWHERE_AS_SIGTERM_COMES,
)
def test_sigterm_during_another_threads_send_waits_for_it_and_stores_what_it_carries(
    stored, options, sender, steps
):
    source = SENDING_ELSEWHERE.format(policy_takes=0.5, patience=10, options=options, sender=sender)
    done = run_script(source, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    names = [row["step_name"] for row in stored("SELECT step_name FROM steps ORDER BY position")]
    assert names == [f"s{position}" for position in range(steps)], done.stderr
    assert "Lost" not in done.stderr


def test_what_a_send_elsewhere_still_carries_once_the_end_stops_waiting_is_named(stored):
    options, sender, _ = SEND_ELSEWHERE_AS_SIGTERM_COMES["a flush"]
    source = SENDING_ELSEWHERE.format(policy_takes=60, patience=1, options=options, sender=sender)
    done = run_script(source, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 0}]
    assert re.search(r"Perhaps lost as the process ended, for run \w+: 5 steps, on", done.stderr)


LATE_FLUSHES = """
import atexit, os, signal, sys, threading, time

how, flushes = sys.argv[1], int(sys.argv[2])
back, threads = threading.Event(), []


def back_after_the_end():
    back.set()
    for flusher in threads:
        flusher.join()


if how.startswith("back after the end"):
    atexit.register(back_after_the_end)  # before the import: it runs after the end's finalize

from tarvon_observe import TarvonContext, TarvonObserveClient

sending, failed = threading.Semaphore(0), threading.local()


class Slow(TarvonObserveClient):
    def record_steps_sync(self, **keywords):
        if threading.current_thread().name == "flusher" and not getattr(failed, "once", False):
            sending.release()
            back.wait()
            if how != "arrives late":
                failed.once = how != "back after the end, to fail again"
                raise OSError("the line went down")
        return super().record_steps_sync(**keywords)


context = TarvonContext("agent", client=Slow(), mid_execution_governance=False)
with context as run:
    for position in range(flushes):
        run.record_step(f"early {position}")
        threads.append(threading.Thread(target=run.flush_sync, name="flusher", daemon=True))
        threads[-1].start()
        sending.acquire()
    run.record_step("late")
if how.endswith("the context entered again"):  # and still open as the process ends

    def next_run():
        with context as run:
            run.record_step("next run")
            opened.set()
            time.sleep(60)

    opened = threading.Event()
    threading.Thread(target=next_run, daemon=True).start()
    opened.wait()
elif how.startswith("entered again"):
    with context as run:
        run.record_step("next run")
        if how == "entered again":
            back.set()
            for flusher in threads:
                flusher.join()
if not how.startswith(("still out", "back after")):
    back.set()
    for flusher in threads:
        flusher.join()
if how.endswith("SIGTERM"):
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)
"""

PERHAPS_LOST = r"Perhaps lost as the process ended, for run \w+: 3 steps, on their way"

# How the flushes that the exit stopped waiting for end: how many there were, whether all that
# they carried is stored in the end, the warning that names what is not (or may not be), and
# whether the process ends by a signal.
LATE_FLUSHES_END = {
    "arrives late": (3, True, None, 0),
    "back before the end": (1, True, None, 0),
    "entered again": (1, True, None, 0),
    "entered again, still out at its next exit": (2, True, None, 0),
    "back before a SIGTERM": (3, True, None, -signal.SIGTERM),
    "many back before the end": (70, True, None, 0),
    "still out at the end": (3, False, PERHAPS_LOST, 0),
    "still out at a SIGTERM": (3, False, PERHAPS_LOST, -signal.SIGTERM),
    "still out at the end, the context entered again": (3, False, PERHAPS_LOST, 0),
    # Named as it is still out at the end's finalize; sent all the same as it comes back.
    "back after the end": (3, True, PERHAPS_LOST, 0),
    "back after the end, to fail again": (3, False, PERHAPS_LOST, 0),
}


@pytest.mark.parametrize(
    ("how", "flushes", "all_stored", "named", "returncode"),
    [(how, *case) for how, case in LATE_FLUSHES_END.items()],
    ids=LATE_FLUSHES_END,
)
def test_what_a_flush_brings_back_after_the_exit_stopped_waiting_goes_to_the_end_of_its_run(
    stored, how, flushes, all_stored, named, returncode
):
    # The exit waits a few seconds for the flushes of other threads, then ends the run without
    # them. What they bring back is not the buffer's to take back any more, and above all not the
    # next run's of the same context: it is sent at the end, under its own run, in one place for
    # waiting runs however many flushes bring it, and what is still out then is named.
    done = run_script(LATE_FLUSHES, args=[how.removeprefix("many "), str(flushes)], timeout=90)
    assert done.returncode == returncode, done.stderr
    # By the exit that stopped waiting for them alone: a later one has no flush of its own run out.
    assert done.stderr.count("a flush is still sending its records") == 1, done.stderr
    steps = stored(
        "SELECT started_at, step_name FROM steps JOIN runs USING (run_id) ORDER BY started_at"
    )
    runs = [run["started_at"] for run in stored("SELECT started_at FROM runs ORDER BY started_at")]
    by_run = [
        sorted(step["step_name"] for step in steps if step["started_at"] == run) for run in runs
    ]
    early = [f"early {position}" for position in range(flushes)] if all_stored else []
    first = sorted([*early, "late"])
    again = "entered again" in how
    assert by_run == ([first, ["next run"]] if again else [first]), done.stderr
    # Named once at most, and only where it is not known to be stored.
    warnings = re.findall(r"^(?:Perhaps lost|Lost).*$", done.stderr, re.MULTILINE)
    assert len(warnings) == (named is not None), done.stderr
    assert named is None or re.match(named, warnings[0]), done.stderr


def test_the_end_waits_only_for_the_send_under_way_of_a_thread_that_goes_on_recording(stored):
    # A daemon thread records without a pause, and each of its steps is judged for a while. The end
    # waits for the send that it finds under way, not for each one that the thread makes after it.
    source = """
    import threading, time
    import tarvon_observe
    from tarvon_observe import TarvonContext, _finalizer

    fourth = threading.Event()

    def policy(checkpoint, facts):
        if checkpoint == "mid_execution":
            if (facts.get("steps") or [{}])[-1].get("step_name") == "s3":
                fourth.set()
            time.sleep(0.3)

    def agent():
        with TarvonContext("agent") as run:
            for position in range(1000):
                run.record_step(f"s{position}")

    _finalizer._PATIENCE_S = 60
    tarvon_observe.init(policy=policy)
    threading.Thread(target=agent, daemon=True).start()
    fourth.wait()
    """
    started = time.monotonic()
    done = run_script(source, timeout=120)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 20, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    names = [row["step_name"] for row in stored("SELECT step_name FROM steps ORDER BY position")]
    assert names[:4] == ["s0", "s1", "s2", "s3"], done.stderr


def test_what_another_thread_records_into_a_run_that_the_end_completed_is_sent_as_it_dies(stored):
    # The signal comes as another thread's run asks the policy at its exit, which the end waits
    # for; that thread then records into the outer run, which the end has completed meanwhile.
    source = """
    import os, signal, threading, time
    import tarvon_observe
    from tarvon_observe import TarvonContext

    def policy(checkpoint, facts):
        if checkpoint == "post_execution" and facts.get("agent_name") == "inner":
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(0.2)
            outer.record_step("late")

    tarvon_observe.init(policy=policy)

    def work():
        with TarvonContext("inner") as run:
            run.record_step("inner step")

    with TarvonContext("outer", mid_execution_governance=False) as outer:
        outer.record_step("early")
        threading.Thread(target=work).start()
        time.sleep(10)
    """
    done = run_script(source, timeout=60)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert stored(
        "SELECT agent_name, status, step_name FROM runs JOIN steps USING (run_id) "
        "ORDER BY agent_name, position"
    ) == [
        {"agent_name": "inner", "status": "success", "step_name": "inner step"},
        {"agent_name": "outer", "status": "interrupted", "step_name": "early"},
        {"agent_name": "outer", "status": "interrupted", "step_name": "late"},
    ]


@pytest.mark.parametrize("end", ["SIGTERM", "interpreter exit"])
def test_what_is_recorded_after_the_end_for_a_client_of_the_users_is_named_not_sent(stored, end):
    # The end completes run A while it waits for B's slow completion, and A then records ten steps.
    # A's client never answers a send after that: the end must not wait for it.
    source = f"""
    import os, signal, sys, threading, time
    from tarvon_observe import TarvonContext, TarvonObserveClient

    completing, completed = os.pipe(), threading.Event()

    class Silent(TarvonObserveClient):
        def record_steps_sync(self, **records):
            if completed.is_set():
                time.sleep(3600)
            return super().record_steps_sync(**records)

        def complete_run_sync(self, **end):
            answer = super().complete_run_sync(**end)
            completed.set()
            return answer

    class Slow(TarvonObserveClient):
        def complete_run_sync(self, **end):
            os.write(completing[1], b"x")
            time.sleep(1)
            return super().complete_run_sync(**end)

    def a():
        with TarvonContext("A", client=Silent(), mid_execution_governance=False) as run:
            run.record_step("first")
            completed.wait()
            for position in range(10):
                run.record_step(f"a{{position}}")
            time.sleep(60)

    def b():
        with TarvonContext("B", client=Slow(), mid_execution_governance=False) as run:
            run.record_step("b")

    threading.Thread(target=a, daemon=True).start()
    time.sleep(0.05)
    threading.Thread(target=b, daemon=True).start()
    os.read(completing[0], 1)
    if {end == "SIGTERM"}:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    """
    done = run_script(source, timeout=40)
    assert done.returncode == (-signal.SIGTERM if end == "SIGTERM" else 0), done.stderr
    assert re.search(r"Lost as the process ended, for run \w+: 10 steps and 10 spans", done.stderr)
    assert stored("SELECT agent_name, status FROM runs ORDER BY agent_name") == [
        {"agent_name": "A", "status": "interrupted"},
        {"agent_name": "B", "status": "success"},
    ]
