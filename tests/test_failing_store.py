"""A store that fails, or that another connection holds: verdicts still reach the run, the records
wait for a later send, and recording is not held up."""

import asyncio
import json
import os
import re
import signal
import sqlite3
import textwrap
import threading
import time
from contextlib import ExitStack, closing, contextmanager

import pytest

import tarvon_observe
from support import FakeClient, logged, run_script, verdict
from tarvon_observe import (
    PolicyCheckResult,
    PolicyViolationError,
    RunCompletion,
    TarvonContext,
    _store,
)
from tarvon_observe.client import _BACKOFF_S, TarvonObserveClient
from tarvon_observe.errors import NotStoredError

FULL = "database or disk is full"


def no_shell(checkpoint, facts):
    if any(step["step_name"] == "shell" for step in facts.get("steps", ())):
        return PolicyCheckResult("block", "no shell")
    return None


@contextmanager
def held_store():
    """Another connection holds the store's write lock meanwhile."""
    with closing(sqlite3.connect(os.environ["TARVON_STORE"], isolation_level=None)) as other:
        other.execute("BEGIN IMMEDIATE")
        try:
            yield
        finally:
            other.rollback()


def test_under_a_held_lock_a_block_still_stops_the_run_and_no_step_waits_long(stored):
    tarvon_observe.init(policy=no_shell)
    with (
        pytest.raises(PolicyViolationError, match=r"^no shell$"),
        TarvonContext("agent", "flow") as run,
        held_store(),
    ):
        began = time.monotonic()
        for number in range(5):
            run.record_step(f"step {number}")
        # Each step used to wait out the 10-second busy timeout.
        assert time.monotonic() - began < 5
        run.record_step("shell")

    assert stored("SELECT status FROM runs") == [{"status": "blocked"}]
    names = [row["step_name"] for row in stored("SELECT step_name FROM steps")]
    assert sorted(names) == sorted([f"step {number}" for number in range(5)] + ["shell"])


def test_a_mid_run_send_does_not_wait_long_behind_another_threads_write(stored):
    client = TarvonObserveClient()
    run_id = client.start_run_sync(agent_name="agent").run_id
    with held_store():
        # A write that may wait, as an exit does, and that holds the process's connection.
        patient = threading.Thread(
            target=client.record_scores_sync, kwargs={"run_id": run_id, "scores": [{}]}
        )
        patient.start()
        deadline = time.monotonic() + 30
        while _store._writer is None and time.monotonic() < deadline:
            time.sleep(0.001)

        # The second also asks whether the first, which raised, was stored after all: that may
        # not wait for the other thread's write either.
        for attempt in range(2):
            time.sleep(attempt * _BACKOFF_S[0])  # past the pause that a failed send makes
            began = time.monotonic()
            with pytest.raises(OSError, match="another thread is writing"):
                client.record_steps_sync(run_id=run_id, steps=[{}], conversation_state=None)
            assert time.monotonic() - began < 5
    patient.join(30)
    assert (len(stored("SELECT * FROM scores")), stored("SELECT * FROM steps")) == (1, [])


def eager(run):
    run._eager_flush = True
    run.record_llm_call(model="m", tokens_in=1, tokens_out=1)


def awaited(run):
    asyncio.run(run.flush())


@pytest.mark.parametrize("send", [eager, TarvonContext.flush_sync, awaited])
def test_under_a_held_lock_a_flush_does_not_wait_long_and_exit_still_stores_it_all(stored, send):
    other = sqlite3.connect(
        os.environ["TARVON_STORE"], isolation_level=None, check_same_thread=False
    )
    release = threading.Timer(2, other.rollback)
    try:
        with TarvonContext("agent", "flow") as run:
            run.record_llm_call(model="m", tokens_in=1, tokens_out=1)
            other.execute("BEGIN IMMEDIATE")
            run.record_step("step")
            run.record_score("quality", 0.5)
            began = time.monotonic()
            send(run)
            # Each send used to wait out the 10-second busy timeout.
            assert time.monotonic() - began < 5
            assert stored("SELECT * FROM steps") == []
            # Exit meets a lock that is held a while longer.
            release.start()
        assert release.finished.is_set()
    finally:
        release.cancel()
        other.rollback()
        other.close()

    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    models = [row["model"] for row in stored("SELECT model FROM llm_calls")]
    assert models == ["m"] * (2 if send is eager else 1)
    assert [row["step_name"] for row in stored("SELECT step_name FROM steps")] == ["step"]
    assert [row["name"] for row in stored("SELECT name FROM scores")] == ["quality"]
    positions = [row["position"] for row in stored("SELECT position FROM spans")]
    assert len(positions) > 2
    assert len(set(positions)) == len(positions)


# The store takes no more bytes once `full()` has run, and takes them again after `roomy()`.
DISK = """
    import json, os, resource, signal, sys
    import tarvon_observe
    from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext, _store

    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    full = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (0, hard))
    roomy = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (hard, hard))

    writes, write = [], _store.write
    def counted(*arguments):
        writes.append(len(arguments[1]))
        return write(*arguments)
    _store.write = counted

    def policy(checkpoint, facts):
        if any(step["step_name"] == "shell" for step in facts.get("steps", ())):
            return PolicyCheckResult("block", "no shell")
        if checkpoint == "post_execution":
            return PolicyCheckResult("block", "over budget")
        return None

    tarvon_observe.init(policy=policy)
"""


def on_a_disk(script):
    return run_script(textwrap.dedent(DISK) + textwrap.dedent(script))


def test_a_full_disk_keeps_mid_run_blocks_records_and_a_bounded_cost(stored):
    done = on_a_disk(
        """
        outcome = {}
        try:
            with TarvonContext("agent", "flow") as run:
                full()
                del writes[:]
                for number in range(300):
                    run.record_step(f"step {number}")
                outcome["writes while full"] = len(writes)
                try:
                    run.record_step("shell")
                except PolicyViolationError as error:
                    outcome["mid-run"] = str(error)
                roomy()
        except PolicyViolationError as error:
            outcome["exit"] = str(error)
        print(json.dumps(outcome))
        """
    )
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    # Each step used to write the whole backlog again, and fail.
    assert outcome.pop("writes while full") <= 30
    assert outcome == {"mid-run": "no shell", "exit": "over budget"}
    assert stored("SELECT status FROM runs") == [{"status": "blocked"}]
    names = [row["step_name"] for row in stored("SELECT step_name FROM steps")]
    assert sorted(names) == sorted([f"step {number}" for number in range(300)] + ["shell"])
    assert "Mid-execution governance flush failed: cannot use the Tarvon store" in done.stderr


def test_a_full_disk_at_exit_keeps_the_verdict_on_the_run(stored):
    done = on_a_disk(
        """
        try:
            with TarvonContext("agent", "flow") as run:
                run.record_step("fine")
                full()
        except PolicyViolationError as error:
            print("blocked at exit:", error)
        """
    )
    assert (done.returncode, done.stdout) == (0, "blocked at exit: over budget\n"), done.stderr
    assert "Failed to flush observe context: cannot use the Tarvon store" in done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "running"}]
    lost = "Lost as the process ended, for run .*: 2 spans and the run's completion\n"
    assert re.search(lost, done.stderr)


def failed(answer):
    return NotStoredError(f"cannot use the Tarvon store at x: {FULL}", answer)


class TestAVerdictThatComesWithAFailedSend:
    """The run acts on it as on any answer, and keeps the records for a later send."""

    @pytest.fixture
    def client(self):
        return FakeClient(record_steps=failed(verdict("block", reason="no")))

    def test_by_the_mid_run_check(self, client):
        with TarvonContext("agent", client=client) as run:
            with pytest.raises(PolicyViolationError, match=r"^no$"):
                run.record_step("plan")
            assert run._governance_blocked
            assert [step["step_name"] for step in run._steps] == ["plan"]
            client.answers["record_steps"] = None
        assert [step["step_name"] for step in client.arrived("record_steps")] == ["plan"]
        assert client.calls("complete_run")[0]["status"] == "blocked"

    def test_by_a_flush(self, client):
        with TarvonContext("agent", client=client, mid_execution_governance=False) as run:
            run.record_step("plan")
            with pytest.raises(PolicyViolationError, match=r"^no$"):
                run.flush_sync()
            client.answers["record_steps"] = None
        assert [step["step_name"] for step in client.arrived("record_steps")] == ["plan"]

    def test_by_the_awaitable_check(self, client):
        with TarvonContext("agent", client=client) as run:
            run.update_conversation_state(user_turns=1, message_count=1)
            with pytest.raises(PolicyViolationError, match=r"^no$"):
                asyncio.run(run.check_governance())
            assert run._governance_blocked

    def test_at_completion(self):
        client = FakeClient(complete_run=failed(RunCompletion("block", "over budget")))
        with (
            pytest.raises(PolicyViolationError, match=r"^over budget$"),
            TarvonContext("agent", client=client),
        ):
            pass

    def test_that_does_not_block(self, client, caplog):
        evaluation = {"policy_name": "p", "action": "warn"}
        client.answers["record_steps"] = failed(verdict("warn", evaluations=[evaluation]))
        with TarvonContext("agent", client=client) as run:
            run.record_step("plan")
            assert [step["step_name"] for step in run._steps] == ["plan"]
            assert [span["name"] for span in run._governance_spans] == ["policy:p"]
            client.answers["record_steps"] = None
        assert ("WARNING", f"Mid-execution governance flush failed: {failed(0)}") in logged(caplog)
        assert [step["step_name"] for step in client.arrived("record_steps")] == ["plan"]


# A run of 50 steps, and another connection that holds the store's write lock as `other`.
LOCKED_UNDER_A_RUN = """
import os, signal, sqlite3, sys, threading, time
from tarvon_observe import TarvonContext, client

PATIENCE
run = TarvonContext("agent", "flow", mid_execution_governance=False).__enter__()
for number in range(50):
    run.record_step(f"step {number}")
path = os.environ["TARVON_STORE"]
other = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
other.execute("BEGIN IMMEDIATE")
"""


def locked_under_a_run(then, patience=None):
    """The run, then `then`; with `patience`, the store's deadline at the end is shortened to it."""
    shortened = "" if patience is None else f"client._END_PATIENCE_S = {patience!r}"
    return LOCKED_UNDER_A_RUN.replace("PATIENCE", shortened) + textwrap.dedent(then)


LOCKED_AT_EXIT = locked_under_a_run(
    """
    if sys.argv[1] != "for good":
        threading.Timer(float(sys.argv[1]), other.rollback).start()
    began = time.monotonic()
    run.__exit__(None, None, None)
    print(time.monotonic() - began)
    """,
)


@pytest.mark.parametrize(
    ("held", "status", "steps"), [("15", "success", 50), ("for good", "running", 0)]
)
def test_what_a_locked_store_keeps_from_an_exit_is_stored_before_the_process_ends(
    stored, held, status, steps
):
    done = run_script(LOCKED_AT_EXIT, args=[held])
    assert done.returncode == 0, done.stderr
    # The sends of one exit share their wait: each of its five used to wait 10 seconds.
    assert float(done.stdout) < 20
    assert stored("SELECT status FROM runs") == [{"status": status}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": steps}]
    lost = "Lost as the process ended, for run .*: 50 steps, 51 spans and the run's completion"
    assert bool(re.search(lost, done.stderr)) == (held == "for good")


# Four runs, which leave on threads at once or are still open when SIGTERM comes, and another
# connection that holds the store's write lock meanwhile.
ENDS_ON_A_LOCKED_STORE = """
    import os, signal, sqlite3, sys, threading, time
    from tarvon_observe import TarvonContext, client

    client._END_PATIENCE_S = (3.0, 0.1)  # as the store's deadline, shortened
    entered, leave = threading.Barrier(5), threading.Event()

    def agent(run):
        run = run or TarvonContext("agent").__enter__()  # with a client of its own
        run.record_step("step")
        entered.wait()
        leave.wait()
        if sys.argv[2] == "exit":
            run.__exit__(None, None, None)

    nested = sys.argv[1] == "one inside another"
    runs = [TarvonContext(f"agent {n}").__enter__() if nested else None for n in range(4)]
    threads = [threading.Thread(target=agent, args=(run,), daemon=True) for run in runs]
    for thread in threads:
        thread.start()
    entered.wait()
    other = sqlite3.connect(os.environ["TARVON_STORE"], isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    print(time.monotonic(), flush=True)
    leave.set()
    if sys.argv[2] == "exit":
        for thread in threads:
            thread.join()
    else:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
"""


@pytest.mark.parametrize(
    ("entered", "end", "status"),
    [
        ("one inside another", "exit", 0),
        ("side by side", "exit", 0),
        ("side by side", "SIGTERM", -signal.SIGTERM),
    ],
)
def test_at_the_end_of_the_process_the_runs_that_a_locked_store_kept_share_one_wait(
    stored, entered, end, status
):
    done = run_script(ENDS_ON_A_LOCKED_STORE, args=[entered, end], timeout=60)
    ended = time.monotonic()
    assert done.returncode == status, done.stderr
    # The exits share a wait of 3 seconds, and so do the ends of the four runs at the end of the
    # process: one each, as runs with clients of their own had, would keep it for 12 seconds.
    assert ended - float(done.stdout) < 9
    assert stored("SELECT status FROM runs") == [{"status": "running"}] * 4
    # Open or leaving, each run's loss is named.
    lost = r"Lost as the process ended, for run \w+: .*the run's completion"
    assert len(re.findall(lost, done.stderr)) == 4


SIGTERM_ON_A_LOCKED_STORE = locked_under_a_run(
    """
    release = threading.Timer(1.5, other.rollback)
    release.daemon = True
    release.start()
    if sys.argv[1] != "daemon":
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGTERM)).start()
    leave = lambda: run.__exit__(None, None, None)
    if sys.argv[1] == "main":
        leave()
    else:
        threading.Thread(target=leave, daemon=sys.argv[1] == "daemon").start()
    """,
    patience=(1.0, 0.1),
)


@pytest.mark.parametrize(
    ("thread", "status"),
    [("main", -signal.SIGTERM), ("other", -signal.SIGTERM), ("daemon", 0)],
    ids=["SIGTERM on the main thread", "SIGTERM on another", "interpreter exit on a daemon"],
)
def test_an_end_while_an_exit_waits_for_a_locked_store_ends_the_process_with_the_run_stored(
    stored, thread, status
):
    done = run_script(SIGTERM_ON_A_LOCKED_STORE, args=[thread], timeout=30)
    assert done.returncode == status, done.stderr
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 50}]


# Runs whose records take a store that no one else uses a second or more to write.
LONG_TO_WRITE = """
    import os, signal, sqlite3, sys, time
    from tarvon_observe import TarvonContext, client

    client._END_PATIENCE_S = (1.0, 0.1)  # as the store's deadline, shortened
    output = {"text": "x" * 2000}

    def agent(name):
        run = TarvonContext(name, mid_execution_governance=False).__enter__()
        for number in range(20_000):
            run.record_step(f"step {number}", output=output)
        return run

    if sys.argv[1] == "exit":
        agent("agent").__exit__(None, None, None)
        with sqlite3.connect(os.environ["TARVON_STORE"]) as db:  # long before the process ends
            print(*db.execute("SELECT status FROM runs").fetchone())
    else:
        runs = [agent(f"agent {number}") for number in range(3)]
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
"""


@pytest.mark.parametrize(
    ("end", "status", "stdout", "stored_as"),
    [("exit", 0, "success\n", "success"), ("SIGTERM", -signal.SIGTERM, "", "interrupted")],
)
def test_the_ends_of_runs_share_a_wait_for_the_store_not_the_time_that_their_writes_take(
    stored, end, status, stdout, stored_as
):
    done = run_script(LONG_TO_WRITE, args=[end], timeout=120)
    assert (done.returncode, done.stdout) == (status, stdout), done.stderr
    assert "Lost" not in done.stderr
    runs = len(stored("SELECT run_id FROM runs"))
    assert stored("SELECT DISTINCT status FROM runs") == [{"status": stored_as}]
    steps = "SELECT count(*) AS n FROM steps WHERE step_name LIKE 'step %'"
    assert stored(steps) == [{"n": 20_000 * runs}]


@pytest.mark.parametrize("store", ["free", "held"])
def test_an_end_whose_wait_is_spent_still_stores_what_needs_no_wait(stored, monkeypatch, store):
    # Threads that keep the interpreter busy spend an end's wait in the time that its writes take,
    # with the store itself free all the while: only a store that is busy may refuse it then.
    monkeypatch.setattr(tarvon_observe.client, "_END_PATIENCE_S", (0.0, 0.0))
    with ExitStack() as held, TarvonContext("agent", mid_execution_governance=False) as run:
        run.record_step("step")
        started = time.monotonic()
        if store == "held":
            held.enter_context(held_store())  # across the exit
    assert time.monotonic() - started < 5  # a held store refuses at once
    status = "success" if store == "free" else "running"
    assert stored("SELECT status FROM runs") == [{"status": status}]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": 1 if store == "free" else 0}]
