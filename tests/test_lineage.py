"""How a run finds its parent: scopes, the current run, and the variables for child processes."""

import contextvars
import itertools
import logging
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import FakeClient, logged, run_script
from tarvon_observe import RunInfo, TarvonContext, context, remote_parent_scope, session_scope
from tarvon_observe.instrumentors._context_var import open_runs

VARIABLES = [
    "TARVON_PARENT_WORKFLOW_ID",
    "TARVON_ROOT_WORKFLOW_ID",
    "TARVON_PARENT_SESSION_ID",
    "TARVON_PARENT_USER_ID",
]
SCOPES = [session_scope, remote_parent_scope]


def published():
    return [os.environ.get(name) for name in VARIABLES]


def inherited_ids(*_):
    run = TarvonContext("probe")
    return run.session_id, run.user_id


def ancestry(*_):
    return TarvonContext("probe")._detect_parent_context()


@pytest.mark.parametrize("scope", SCOPES)
def test_partial_scopes_compose(scope):
    with scope(session_id="outer", user_id="ann") as target:
        with scope(session_id="inner"), scope():
            assert inherited_ids() == ("inner", "ann")
        assert inherited_ids() == ("outer", "ann")
    assert inherited_ids() == ("", "")
    assert target is None


@pytest.mark.parametrize("scope", SCOPES)
@pytest.mark.parametrize("kind", [ValueError, KeyboardInterrupt, StopIteration, GeneratorExit])
def test_a_scope_is_undone_and_lets_the_exception_through(scope, kind):
    error = kind("mine")
    with pytest.raises(kind) as caught, scope(session_id="s", user_id="u"):
        raise error
    assert caught.value is error
    assert inherited_ids() == ("", "")


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="contextlib itself writes to the exception")
def test_a_scope_lets_an_immutable_exception_through():
    done = run_script(
        """
        from dataclasses import dataclass
        from tarvon_observe import TarvonContext, session_scope

        @dataclass(frozen=True)
        class Immutable(Exception):
            pass

        try:
            with session_scope("s"):
                raise Immutable
        except Exception as error:
            print(repr(error), repr(TarvonContext("probe").session_id))
        """
    )
    assert done.stdout == "Immutable() ''\n"


@pytest.mark.parametrize("scope", SCOPES)
def test_a_scope_decorates_a_function_for_every_call(scope):
    decorated = scope(session_id="s")(inherited_ids)
    assert [decorated(), inherited_ids(), decorated()] == [("s", ""), ("", ""), ("s", "")]


@pytest.mark.parametrize("scope", SCOPES)
def test_a_scope_checks_its_arguments_when_called(scope):
    with pytest.raises(TypeError, match=scope.__name__):
        scope(user_id=None)


@pytest.mark.parametrize("scope", SCOPES)
def test_a_scope_cannot_be_left_from_another_context(scope):
    opened = scope(session_id="s")
    contextvars.Context().run(opened.__enter__)
    with pytest.raises(ValueError, match="different Context"):
        opened.__exit__(None, None, None)


def test_an_inner_remote_parent_replaces_the_root_too():
    with remote_parent_scope("p", "r", "s"):
        with remote_parent_scope("q"):
            assert context._REMOTE_PARENT.get() == {
                "parent_workflow_id": "q",
                "root_workflow_id": "q",
                "session_id": "s",
            }
        assert ancestry() == ("p", "r")
    assert context._REMOTE_PARENT.get() == {}


def test_the_parent_is_the_current_run_else_the_hints_else_the_environment(monkeypatch, client):
    monkeypatch.setenv("TARVON_ROOT_WORKFLOW_ID", "env-root")
    assert ancestry() == ("", "")
    monkeypatch.setenv("TARVON_PARENT_WORKFLOW_ID", " env ")
    with remote_parent_scope(root_workflow_id="root without a parent"):
        assert ancestry() == (" env ", "env-root")
    monkeypatch.setenv("TARVON_ROOT_WORKFLOW_ID", "")
    assert ancestry() == (" env ", " env ")

    with remote_parent_scope("wire", "wire-root"):
        with TarvonContext("never started", client=FakeClient(start_run=None)):
            assert ancestry() == ("wire", "wire-root")
        with TarvonContext("outer", client=client), TarvonContext("inner"):
            assert ancestry() == ("wf-2", "wire-root")
    starts = client.calls("start_run")
    assert [(start["parent_workflow_id"], start["root_workflow_id"]) for start in starts] == [
        ("wire", "wire-root"),
        ("wf-1", "wire-root"),
    ]


def test_nested_runs_publish_themselves_and_then_what_was_there(monkeypatch, client, within):
    monkeypatch.setenv("TARVON_PARENT_USER_ID", "")

    def body(outer):
        with TarvonContext("inner", user_id="ann") as inner:
            assert TarvonContext._get_parent_ctx() is inner
            assert published() == ["wf-2", "wf-1", "s", "ann"]
        inner._clear_context_var()
        assert TarvonContext._get_parent_ctx() is outer
        assert published() == ["wf-1", "wf-1", "s", ""]
        os.environ["TARVON_PARENT_USER_ID"] = "changed meanwhile"

    within(TarvonContext("outer", client=client, session_id="s"), body)
    assert published() == [None, None, None, ""]


def test_a_run_without_a_workflow_id_publishes_no_variables():
    with TarvonContext("a", client=FakeClient(start_run=RunInfo("run", "")), session_id="s") as run:
        assert TarvonContext._get_parent_ctx() is run
        assert published() == [None] * 4


@pytest.mark.parametrize(
    ("session", "why"),
    [
        ("s\nTARVON_PARENT_USER_ID=forged", "it holds a line break or NUL"),
        ("s\r", "it holds a line break or NUL"),
        ("nul\0", "it holds a line break or NUL"),
        ("lone \ud800", "it cannot be encoded"),
    ],
    ids=ascii,
)
def test_an_id_that_a_child_could_misread_is_removed_and_is_warned_of(
    monkeypatch, client, caplog, session, why
):
    # A child must not link itself to a session that is not its parent's.
    monkeypatch.setenv("TARVON_PARENT_SESSION_ID", "an-older-session")
    with TarvonContext("a", client=client, session_id=session, user_id="ann"):
        assert published() == ["wf-1", "wf-1", None, "ann"]
    assert published() == [None, None, "an-older-session", None]
    assert ("WARNING", f"TARVON_PARENT_SESSION_ID is removed for child processes: {why}") in (
        logged(caplog)
    )


def test_a_run_that_ends_while_the_warning_is_logged_leaves_the_new_one_published(client):
    earlier = TarvonContext("a", client=client)
    later = TarvonContext("a", client=client, session_id="s\n")
    tasks = [contextvars.Context() for _ in range(2)]

    class EndingTheEarlierRun(logging.Handler):
        def emit(self, record):
            if "child processes" in record.getMessage():
                tasks[0].run(earlier.__exit__, None, None, None)

    tasks[0].run(earlier.__enter__)
    logger = logging.getLogger("tarvon_observe.context")
    logger.addHandler(handler := EndingTheEarlierRun())
    try:
        tasks[1].run(later.__enter__)
    finally:
        logger.removeHandler(handler)
    assert published() == ["wf-2", "wf-1", None, None]
    tasks[1].run(later.__exit__, None, None, None)
    assert published() == [None] * 4


@pytest.mark.parametrize("exits", list(itertools.permutations(range(3))), ids=str)
@pytest.mark.parametrize(
    "sessions",
    [("a", "b", "c"), ("a", "", "c"), ("a", "", ""), ("a", "b\n", "c"), ("a", "b\n", "")],
    ids=ascii,
)
def test_overlapping_runs_show_the_latest_that_is_live(monkeypatch, client, sessions, exits):
    runs = [TarvonContext("a", client=client, session_id=session) for session in sessions]
    tasks = [contextvars.Context() for _ in runs]
    monkeypatch.setenv("TARVON_PARENT_SESSION_ID", "before")
    for task, run in zip(tasks, runs, strict=True):
        task.run(run.__enter__)

    live, seen, expected = [0, 1, 2], [], []
    for index in exits:
        tasks[index].run(runs[index].__exit__, None, None, None)
        live.remove(index)
        shown = ["before", *(sessions[each] for each in live if sessions[each])][-1]
        session = None if "\n" in shown else shown  # a value that cannot be set is removed
        workflows = [f"wf-{live[-1] + 1}", "wf-1"] if live else [None, None]
        seen.append(published())
        expected.append([*workflows, session, None])
    assert seen == expected


def test_the_last_of_overlapping_runs_restores_what_the_first_found(monkeypatch, client):
    runs = [(contextvars.Context(), TarvonContext("a", client=client)) for _ in range(2)]
    for task, run in runs:
        task.run(run.__enter__)
        monkeypatch.setenv("TARVON_PARENT_USER_ID", "changed meanwhile")
    for task, run in runs:
        task.run(run.__exit__, None, None, None)
    assert published() == [None] * 4


def test_another_thread_finds_the_run_on_the_bridge_and_in_the_environment(client):
    with ThreadPoolExecutor(1) as thread:
        with TarvonContext("a", client=client) as run:
            assert thread.submit(TarvonContext._get_parent_ctx).result() is None
            assert thread.submit(lambda: list(open_runs())).result() == [run]
            assert thread.submit(ancestry).result() == ("wf-1", "wf-1")
        run._finalized = False  # which alone would hide it
        assert thread.submit(lambda: list(open_runs())).result() == []


class Environ(dict):
    """What some frameworks put in place of `os.environ`."""


def after_a_run(client):
    with TarvonContext("a", client=client):
        pass
    return published()


@pytest.mark.parametrize(
    ("variables", "probe", "expected"),
    [
        (
            {"TARVON_PARENT_SESSION_ID": "s", "TARVON_PARENT_USER_ID": "u"},
            inherited_ids,
            ("s", "u"),
        ),
        (
            {"TARVON_DISABLE_MID_EXECUTION_GOVERNANCE": "yes"},
            lambda _: TarvonContext("a")._mid_execution_governance,
            False,
        ),
        ({"TARVON_PARENT_WORKFLOW_ID": "w"}, ancestry, ("w", "w")),
        ({"TARVON_PARENT_USER_ID": "kept"}, after_a_run, [None, None, None, "kept"]),
        (
            {"TARVON_REDACT_TELEMETRY": "off"},
            lambda _: context._safe_json_payload({"to": "ann@example.com"}),
            {"to": "ann@example.com"},
        ),
    ],
    ids=["ids", "governance switch", "parent", "restored at exit", "scrubbing switch"],
)
def test_a_replaced_os_environ_is_read_where_it_is_written(
    monkeypatch, client, variables, probe, expected
):
    replaced = Environ(os.environ, **variables)
    monkeypatch.setattr(os, "environ", replaced)
    assert probe(client) == expected


def test_a_value_that_is_not_text_in_a_replaced_os_environ_reads_as_unset(monkeypatch, client):
    switches = ["TARVON_REDACT_TELEMETRY", "TARVON_SURFACE_GATE"]
    names = [*VARIABLES, *switches, "TARVON_DISABLE_MID_EXECUTION_GOVERNANCE"]
    monkeypatch.setattr(os, "environ", Environ(os.environ, **dict.fromkeys(names, 0)))

    run = TarvonContext("a", client=client)
    assert (run.session_id, run.user_id, run._mid_execution_governance) == ("", "", True)
    assert run._detect_parent_context() == ("", "")
    assert context._safe_json_payload({"to": "ann@example.com"}) != {"to": "ann@example.com"}
    run._surface_gate_detective("retrieval.after", {}, "_retrieval_blocked")


def test_a_run_left_on_another_thread_is_nobodys_parent(client):
    def scenario():
        with ThreadPoolExecutor(1) as thread:
            thread.submit(left.__exit__, None, None, None).result()
        assert TarvonContext._get_parent_ctx() is None
        with TarvonContext("next", client=client) as run:
            assert run._parent_ctx_ref is None

    left = TarvonContext("left", client=client)
    task = contextvars.Context()  # whose slot keeps the run
    task.run(left.__enter__)
    task.run(scenario)
    assert client.calls("start_run")[-1]["parent_workflow_id"] == ""
    assert (left._delegations, [span["name"] for span in left._spans]) == ([], ["left.default"])


def test_a_run_has_its_own_parent_stack(run):
    run.enter_span("outer")
    with TarvonContext("child") as child:
        around = child._parent_step_at_start
        assert (around, child._current_step_position) == (1, None)
        child.enter_span("left open")
        child.enter_span("left open too")
    assert context._PARENT_STACK.get() == (1,)


def test_a_child_process_links_to_the_run_that_spawned_it(stored):
    script = "from tarvon_observe import TarvonContext\nwith TarvonContext({!r}): pass"
    user = "zoë" * 200
    with TarvonContext("root", session_id="s", user_id=user), TarvonContext("spawner"):
        assert run_script(script.format("child")).stderr == ""
    assert run_script(script.format("stranger")).stderr == ""

    runs = {row["agent_name"]: row for row in stored("SELECT * FROM runs")}
    columns = ["parent_workflow_id", "root_workflow_id", "session_id", "user_id"]
    assert [runs["child"][column] for column in columns] == [
        runs["spawner"]["workflow_id"],
        runs["root"]["workflow_id"],
        "s",
        user,
    ]
    assert [runs["stranger"][column] for column in ["parent_workflow_id", "user_id"]] == ["", ""]


def test_a_child_that_outlives_its_parents_run_reports_to_no_later_run(client):
    parent = TarvonContext("parent", client=client, mid_execution_governance=False)
    child = TarvonContext("child", client=client)
    with parent:
        contextvars.copy_context().run(child.__enter__)  # as a task that the run leaves behind
        child.record_llm_call(model="gpt-4o", tokens_in=10, tokens_out=5, cost=1.0)
    with parent:
        child.__exit__(None, None, None)
    assert [span["name"] for span in parent._spans] == ["parent.default"]
    assert (parent._total_cost, parent._total_llm_calls) == (0, 0)
