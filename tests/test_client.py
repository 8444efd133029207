"""The embedded client, against real SQLite files, threads, processes and signals."""

import asyncio
import gc
import inspect
import json
import logging
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from contextlib import closing, suppress

import pytest

from tarvon_observe import PolicyViolationError, TarvonContext, _finalizer, _init, _store
from tarvon_observe.client import TarvonObserveClient
from tarvon_observe.types import PolicyCheckResult

NAMES = {"agent_name": "agent", "workflow_name": "flow"}


@pytest.fixture(autouse=True)
def path(tmp_path, monkeypatch):
    monkeypatch.setenv("TARVON_STORE", str(tmp_path / "new" / "store.db"))
    _init.init()
    yield tmp_path / "new" / "store.db"
    _init.init()


@pytest.fixture
def client(path):
    return TarvonObserveClient()


@pytest.fixture
def run_id(client):
    return client.start_run_sync(**NAMES).run_id


@pytest.fixture(params=["blocking", "awaitable"])
def call(request, client):
    if request.param == "blocking":
        return lambda name, /, **keywords: getattr(client, f"{name}_sync")(**keywords)
    return lambda name, /, **keywords: asyncio.run(getattr(client, name)(**keywords))


def rows(table):
    with closing(sqlite3.connect(os.environ["TARVON_STORE"])) as db:
        db.row_factory = sqlite3.Row
        return [dict(row) for row in db.execute(f"SELECT * FROM {table}")]


def column(table, name):
    return [row[name] for row in rows(table)]


def steps(*names):
    return [{"step_name": name, "output": {}, "position": 1} for name in names]


def python(script, **options):
    prelude = "import os, signal, sys\nfrom tarvon_observe.client import TarvonObserveClient\n"
    return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(script)], **options)


def finished(script):
    return subprocess.run(
        [sys.executable, "-c", script], timeout=60, capture_output=True, text=True
    )


def fields(text, structured=""):
    """A record with a distinct value in each field."""
    return {name: f"'{name}'; --" for name in text.split()} | {
        name: {name: [1, "é"]} for name in structured.split()
    }


def test_everything_sent_is_stored(client, call):
    sent = {
        "runs": fields(
            """agent_name workflow_name user_id user_group session_id parent_workflow_id
            root_workflow_id interaction_mode""",
            "inputs metadata pre_execution_evaluations",
        ),
        "llm_calls": fields("model task prompt_preview response_preview prompt_hash")
        | {"tokens_in": 1, "tokens_out": 2, "cost": 0.5},
        "steps": fields("step_name position", "output"),
        "scores": fields("name data_type comment numeric_value string_value"),
        "spans": fields(
            "name kind status duration_ms position start_offset_ms parent_position",
            "attributes input_data output_data events",
        ),
        "events": fields("workflow_id agent_name workflow_name event", "metadata"),
        "episodic_memories": fields(
            "slot_name scope_key memory_type ttl_seconds max_items", "data"
        ),
        "semantic_facts": fields(
            "slot_name scope_key content importance fact_key source_tool", "content_embedding tags"
        ),
    }
    end = fields("status error error_type traceback trace_id root_span_id", "result")

    run = call("start_run", **sent["runs"])
    assert column("runs", "status") == ["running"]
    for table in "llm_calls", "steps", "scores", "spans":
        call(f"record_{table}", run_id=run.run_id, **{table.removeprefix("llm_"): [sent[table]]})
    client.record_events_sync(events=[sent["events"]])
    client.write_episodic_memory_sync(run_id=run.run_id, **sent["episodic_memories"])
    client.write_semantic_fact_sync(run_id=run.run_id, **sent["semantic_facts"])
    assert call("complete_run", run_id=run.run_id, **end).governance_action == "allow"

    sent["runs"] |= {**end, "workflow_id": run.workflow_id}
    for table, record in sent.items():
        [row] = rows(table)
        assert table == "events" or row["run_id"] == run.run_id
        for name, value in record.items():
            assert (json.loads(row[name]) if isinstance(value, dict) else row[name]) == value


def test_the_latest_conversation_state_is_kept_and_the_check_step_is_not(client, run_id):
    for state in {"turn": 1}, {"turn": 2}, None:
        client.record_steps_sync(
            run_id=run_id, steps=steps("__governance_check"), conversation_state=state
        )
    assert column("conversation_states", "state") == ['{"turn":2}']
    assert rows("steps") == []
    client.complete_run_sync(run_id=run_id, status="success", conversation_state={"turn": 3})
    assert column("conversation_states", "state") == ['{"turn":3}']


class Unprintable:
    def __repr__(self):
        raise RuntimeError


def test_hostile_values_cost_neither_the_batch_nor_their_neighbours(client, run_id):
    cycle, deep, wide, changing = [], [], [], {}
    cycle.append(cycle)
    for _ in range(100_000):
        deep = [deep]
    for _ in range(60):
        wide = [Unprintable(), wide, wide]

    class Meddler:
        def __str__(self):
            changing[len(changing)] = None
            return "meddled"

    changing.update(first=Meddler(), second=2)
    exact = [
        (Unprintable(), "<Unprintable>"),
        ({(1, 2): {3}, Unprintable(): b"x"}, {"(1, 2)": [3], "<Unprintable>": "b'x'"}),
        (cycle, ["<list>"]),
        ("a\ud800\0b", "a\ud800\0b"),
        ([float("nan"), float("-inf"), 0.5], ["nan", "-inf", 0.5]),
        (2**64, 2**64),
        (10**5000, hex(10**5000)),
        (changing, {"first": "meddled", "second": 2}),
    ]
    values = [value for value, _ in exact] + [deep, wide]
    batch = [{"step_name": "s", "output": {"value": value, "kept": 1}} for value in values]
    client.record_steps_sync(run_id=run_id, steps=batch)
    client.record_scores_sync(run_id=run_id, scores=[{"name": value} for value in values[:-1]])

    outputs = [json.loads(text) for text in column("steps", "output")]
    assert [output["kept"] for output in outputs] == [1] * len(values)
    assert [output["value"] for output in outputs[:-2]] == [stored for _, stored in exact]
    assert len(rows("scores")) == len(values) - 1


def test_a_send_that_fails_half_way_stores_nothing(client, run_id, path):
    with closing(sqlite3.connect(path)) as db:
        db.execute("CREATE UNIQUE INDEX once ON steps (step_name)")
    batch = steps("a", "b", "a")
    with pytest.raises(OSError, match=str(path)):
        client.record_steps_sync(run_id=run_id, steps=batch, conversation_state={"turn": 1})
    client.record_steps_sync(run_id=run_id, steps=batch[:2])
    assert (column("steps", "step_name"), rows("conversation_states")) == (["a", "b"], [])


def test_the_store_is_private_and_defaults_to_the_state_directory(tmp_path, monkeypatch):
    monkeypatch.delenv("TARVON_STORE")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    client = TarvonObserveClient()
    monkeypatch.setenv("TARVON_STORE", str(tmp_path / "too late"))
    assert not (tmp_path / "tarvon").exists()
    client.start_run_sync(**NAMES)
    assert {file.stat().st_mode & 0o777 for file in (tmp_path / "tarvon").iterdir()} == {0o600}


@pytest.mark.parametrize("name", ["file", "file/store.db", ""])
def test_an_unusable_path_is_named(tmp_path, monkeypatch, name):
    (tmp_path / "file").write_text("not a database" * 100)
    monkeypatch.setenv("TARVON_STORE", str(tmp_path / name))
    with pytest.raises(OSError, match=f"store at {tmp_path / name}:"):
        TarvonObserveClient().start_run_sync(**NAMES)


def test_the_policy_is_asked_at_each_checkpoint(call, run_id):
    asked = []
    audit = {"category": "audit", "action": "allow"}
    verdict = PolicyCheckResult(action="block", reason="no", evaluations=[audit])

    def budget(checkpoint, facts):
        asked.append((checkpoint, facts))
        return verdict

    _init.init(policy=budget)
    before = call("check_policy", **NAMES, inputs={"q": 1})
    call("record_steps", run_id=run_id, steps=steps("not a checkpoint"))
    during = call("record_llm_calls", run_id=run_id, calls=[{}], conversation_state=None)
    after = call("complete_run", run_id=run_id, status="success")

    run = {"run_id": run_id, **NAMES}
    assert asked == [
        ("pre_execution", {**NAMES, "inputs": {"q": 1}}),
        ("mid_execution", {**run, "calls": [{}], "conversation_state": None}),
        ("post_execution", {**run, "status": "success"}),
    ]
    both = [audit, {"policy_name": "budget", "action": "block", "reason": "no", "metadata": {}}]
    assert (before.blocked, before.evaluations, verdict.evaluations) == (True, both, [audit])
    assert during == {"governance": {"action": "block", "reason": "no", "evaluations": both}}
    assert (after.governance_action, after.governance_reason) == ("block", "no")
    [row] = rows("runs")
    assert (row["status"], row["governance_action"]) == ("success", "block")
    assert len(rows("llm_calls")) == 1


@pytest.mark.parametrize("policy", [lambda *_: next(iter(())), lambda *_: "block"])
def test_a_broken_policy_stores_nothing_but_lets_the_run_complete(call, run_id, policy, caplog):
    _init.init(policy=policy)
    with pytest.raises((StopIteration, RuntimeError, TypeError)):
        call("record_steps", run_id=run_id, steps=steps("a"), conversation_state={"turn": 1})
    assert rows("steps") == rows("conversation_states") == []
    call("complete_run", run_id=run_id, status="success")
    assert column("runs", "status") == ["success"]
    assert "policy check failed" in caplog.text


@pytest.fixture(params=["before the commit", "after the commit"])
def cancel(request, monkeypatch):
    """Cancels an operation while its worker thread stands at the write, then runs `afterwards`."""
    write, reached, resume = _store.write, threading.Event(), threading.Event()

    def pause():
        reached.set()
        assert resume.wait(30)

    def slow_write(*args):
        monkeypatch.setattr(_store, "write", write)
        if request.param == "before the commit":
            pause()
        write(*args)
        pause()

    async def cancel(operation, afterwards):
        monkeypatch.setattr(_store, "write", slow_write)
        task = asyncio.create_task(operation)
        assert await asyncio.to_thread(reached.wait, 30)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        afterwards()
        resume.set()

    return lambda operation, afterwards=lambda: None: asyncio.run(cancel(operation, afterwards))


def test_a_cancelled_send_is_not_repeated(client, run_id, cancel):
    class Step(dict):
        pass

    batch = [Step(step_name="a"), Step(step_name="a")]
    cancel(
        client.record_steps(run_id=run_id, steps=batch[:1]),
        lambda: client.record_steps_sync(run_id=run_id, steps=batch),
    )
    assert column("steps", "step_name") == ["a", "a"]
    remembered = weakref.ref(batch.pop(0))
    gc.collect()
    assert remembered() is None


CANCELLED_START = ("interrupted", "run start cancelled before completion", "CancelledError")


def ends(table="runs"):
    return [(row["status"], row["error"], row["error_type"]) for row in rows(table)]


def test_a_cancelled_start_leaves_no_run_running(client, run_id, cancel):
    cancel(client.start_run(**NAMES))
    assert ends()[1:] in ([], [CANCELLED_START])  # after the fixture's run


A_START_GIVEN_UP_AS_SIGTERM_COMES = """
import asyncio, os, signal, threading, time
from concurrent.futures import ThreadPoolExecutor
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client, write, stored = TarvonObserveClient(), _store.write, threading.Event()

def write_then_stall(*args):
    _store.write = write
    write(*args)
    stored.set()
    time.sleep(60)  # the start is stored, and its caller gives up before it returns

async def main():
    loop = asyncio.get_running_loop()
    loop.set_default_executor(ThreadPoolExecutor(1))  # the close of the run waits behind the start
    _store.write = write_then_stall
    start = asyncio.ensure_future(client.start_run(agent_name="agent", workflow_name="flow"))
    while not stored.is_set():
        await asyncio.sleep(0.01)
    start.cancel()
    await asyncio.sleep(0.1)
    os.kill(os.getpid(), signal.SIGTERM)
    await asyncio.sleep(30)

asyncio.run(main())
"""


def test_a_cancelled_start_is_closed_by_a_sigterm_that_ends_the_process_first():
    done = finished(A_START_GIVEN_UP_AS_SIGTERM_COMES)
    assert done.returncode == -signal.SIGTERM, done.stderr
    assert ends() == [CANCELLED_START]


def test_a_cancelled_completion_still_completes(client, run_id, cancel):
    cancel(client.complete_run(run_id=run_id, status="success"))
    assert column("runs", "status") == ["success"]


def test_a_completion_made_again_after_the_store_moved_keeps_the_run_whole(
    client, run_id, cancel, path
):
    """The finalizer completes again a run whose exit gave up on its completion, into the file that
    took the place of the one that holds the first."""
    cancel(client.complete_run(run_id=run_id, status="success"))
    os.rename(path, path.with_name("kept.db"))
    client.complete_run_sync(run_id=run_id, status="interrupted", error="cut short")
    assert [(run["agent_name"], run["status"]) for run in rows("runs")] == [
        ("agent", "interrupted")
    ]


def test_a_run_completed_again_as_the_process_ends_after_the_store_moved_is_whole(
    client, run_id, path, monkeypatch
):
    """As the process ends, the finalize completes a run that its own exit completes again."""
    monkeypatch.setattr(_finalizer, "_ending", True)
    client.complete_run_sync(run_id=run_id, status="interrupted", error="process ended")
    os.rename(path, path.with_name("kept.db"))
    client.complete_run_sync(run_id=run_id, status="success")
    assert [(run["agent_name"], run["status"]) for run in rows("runs")] == [("agent", "success")]


A_SEND_GIVEN_UP_THAT_FAILS_AS_THE_LOOP_ENDS = """
import asyncio, time
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id

def stalled_write(*args):
    time.sleep(0.5)
    raise _store.StoreError("cannot use the Tarvon store: it is locked")

async def main():
    _store.write = stalled_write
    steps = [{"step_name": "a", "output": {}, "position": 1}]
    try:
        await asyncio.wait_for(client.record_steps(run_id=run_id, steps=steps), 0.05)
    except asyncio.TimeoutError:
        print("given up")

asyncio.run(main())  # its end waits for the write, which fails just before it
"""


def test_a_send_given_up_that_fails_as_the_loop_ends_is_not_logged_as_never_retrieved():
    done = finished(A_SEND_GIVEN_UP_THAT_FAILS_AS_THE_LOOP_ENDS)
    assert (done.returncode, done.stdout) == (0, "given up\n"), done.stderr
    assert "never retrieved" not in done.stderr


A_START_DROPPED_AND_COLLECTED_INSIDE_THE_POOLS_SUBMIT = """
import asyncio, gc, os, sqlite3, time
from tarvon_observe.client import TarvonObserveClient

def stored():
    try:
        with sqlite3.connect(os.environ["TARVON_STORE"]) as db:
            return db.execute("SELECT count(*) FROM runs").fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0

async def main():
    client, loop = TarvonObserveClient(), asyncio.get_running_loop()
    for threshold in range(1, 31):  # one of them collects inside `submit`, with its lock held
        start = client.start_run(agent_name="agent", workflow_name="flow")
        start.send(None)  # the start goes to the pool, and the coroutine waits for it
        while stored() < threshold:
            time.sleep(0.005)
        gc.collect()  # counts from nothing
        cycle = [start]
        cycle.append(cycle)
        del start, cycle  # left to the collector, which closes the coroutine
        gc.set_threshold(threshold)
        pending = loop.run_in_executor(None, int)
        gc.set_threshold(700)
        await pending

asyncio.run(main())
"""


def test_a_start_that_the_collector_closes_inside_the_pools_submit_does_not_hang():
    done = finished(A_START_DROPPED_AND_COLLECTED_INSIDE_THE_POOLS_SUBMIT)
    assert done.returncode == 0, done.stderr
    dropped = ("interrupted", "run start interrupted before completion", "GeneratorExit")
    assert ends() == [dropped] * 30


def test_the_awaitable_forms_work_once_the_executor_is_gone(client):
    async def main():
        await asyncio.get_running_loop().shutdown_default_executor()
        await client.start_run(**NAMES)

    asyncio.run(main())
    assert len(rows("runs")) == 1


def test_an_interrupt_at_any_point_neither_loses_nor_repeats_records(client, run_id):
    def interrupt(frame, event, arg):
        nonlocal countdown
        if event in ("call", "c_return") or (event == "return" and frame.f_back is not here):
            countdown -= 1
            if countdown == 0:
                raise KeyboardInterrupt

    here, expected = sys._getframe(), []
    # No collection meanwhile: the interrupt would land in a finalizer of an earlier test's garbage,
    # as an event loop's, where Python ignores it.
    gc.collect()
    gc.disable()
    try:
        for point in range(1, 1000):
            countdown, batch = point, steps(f"{point}a", f"{point}b")
            expected += [step["step_name"] for step in batch]
            with suppress(KeyboardInterrupt):
                sys.setprofile(interrupt)
                client.record_steps_sync(run_id=run_id, steps=batch)
                countdown = -1
                sys.setprofile(None)
                break
            client.record_steps_sync(run_id=run_id, steps=batch)
    finally:
        sys.setprofile(None)
        gc.enable()
    assert point > 10
    # No lock of the store's was left held by the interrupted thread.
    other = threading.Thread(
        target=client.record_steps_sync, kwargs={"run_id": run_id, "steps": []}
    )
    other.start()
    other.join(10)
    assert not other.is_alive()
    assert column("steps", "step_name") == expected


def test_a_signal_handler_can_write_while_it_interrupts_a_send():
    script = """
        client, ticks = TarvonObserveClient(), 0
        def tick(*_):
            global ticks
            ticks += 1
            client.record_scores_sync(run_id="r", scores=[{}, {}])
            if ticks == 200:
                os.kill(os.getpid(), signal.SIGKILL)
            signal.setitimer(signal.ITIMER_REAL, 0.0003)
        signal.signal(signal.SIGALRM, tick)
        signal.setitimer(signal.ITIMER_REAL, 0.0003)
        while True:
            client.record_steps_sync(run_id="r", steps=[{}] * 7)
    """
    assert python(script).wait(60) == -signal.SIGKILL
    assert (len(rows("scores")), len(rows("steps")) % 7) == (400, 0)


class Intruding:
    """A statement that writes as it is unpacked between two others, as a finalizer might."""

    def __init__(self, intrude, statement):
        self.intrude, self.statement = intrude, statement

    def __iter__(self):
        self.intrude()
        return iter(self.statement)


FAILING = ("INSERT INTO no_such_table VALUES (1)", ())


@pytest.mark.parametrize(
    ("after", "steps_kept"),
    [pytest.param([], 3, id="the outer write commits"), pytest.param([FAILING], 0, id="it fails")],
)
def test_a_write_from_inside_a_write_of_the_same_thread_fails_neither(
    client, run_id, after, steps_kept
):
    """The outer write cannot go on until the inner returns: the inner joins its transaction, and
    is written on its own if that transaction fails."""

    def intrude():
        client.complete_run_sync(run_id=run_id, status="interrupted")
        client.record_scores_sync(run_id=run_id, scores=[{"name": "inner"}])

    row = _store.STEP.row(run_id, {})
    statements = [row, Intruding(intrude, row), row, *after]
    receipt = _store.Receipt()
    if after:
        with pytest.raises(OSError, match="no such table"):
            _store.write(client.path, statements, receipt)
    else:
        _store.write(client.path, statements, receipt)
    assert receipt.stored() is not after
    assert (column("runs", "status"), column("scores", "name")) == (["interrupted"], ["inner"])
    assert len(rows("steps")) == steps_kept
    client.record_steps_sync(run_id=run_id, steps=[{}])  # and the connection is still the one
    assert len(rows("steps")) == steps_kept + 1


def test_a_write_that_joins_one_that_joined_is_kept_when_that_one_fails(client, run_id):
    nested = _store.Receipt()

    def intrude_again():
        _store.write(client.path, [_store.SCORE.row(run_id, {"name": "nested"})], nested)

    def intrude():
        score = _store.SCORE.row(run_id, {"name": "failed"})
        with pytest.raises(OSError, match="no such table"):
            _store.write(client.path, [Intruding(intrude_again, score), FAILING], _store.Receipt())

    row = _store.STEP.row(run_id, {})
    _store.write(client.path, [row, Intruding(intrude, row)], _store.Receipt())
    assert nested.stored()
    assert (column("scores", "name"), len(rows("steps"))) == (["nested"], 2)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_fork_inside_a_write_fails_it_and_keeps_what_joined_it(client, run_id):
    """The connection is set aside for the fork, and what the write began goes with it."""

    def intrude():
        client.record_scores_sync(run_id=run_id, scores=[{"name": "joined"}])
        if (child := os.fork()) == 0:
            os._exit(0)
        os.waitpid(child, 0)

    row = _store.STEP.row(run_id, {})
    receipt = _store.Receipt()
    with pytest.raises(_store.StoreError, match="a fork cut the write short"):
        _store.write(client.path, [row, Intruding(intrude, row), row], receipt)
    assert not receipt.stored()
    assert (column("scores", "name"), rows("steps")) == (["joined"], [])
    client.record_steps_sync(run_id=run_id, steps=[{}])
    assert len(rows("steps")) == 1


def test_a_fork_from_a_collection_anywhere_in_a_write_fails_it_and_nothing_else():
    """Each write forks at another of the collections that it makes, as a collection that runs
    finalizers may: in the middle of one of SQLite's statements, or between them."""
    script = """
        import gc, warnings
        from tarvon_observe import _store

        warnings.simplefilter("ignore", DeprecationWarning)  # the store's thread, if it runs
        client = TarvonObserveClient()
        run_id = client.start_run_sync(agent_name="agent").run_id
        collections, fork_at = 0, 0

        def fork_in_a_write(phase, info):
            global collections
            db = _store._connections.get(client.path)
            if phase == "start" and db is not None and db.in_transaction:
                collections += 1
                if collections == fork_at and (child := os.fork()) == 0:
                    os._exit(0)

        gc.callbacks.append(fork_in_a_write)
        gc.set_threshold(1)
        for fork_at in range(1, 13):
            collections = 0
            steps = [{"step_name": str(fork_at)}] * 5
            try:
                client.record_steps_sync(run_id=run_id, steps=steps)
            except _store.StoreError:
                pass
        gc.set_threshold(700)
        client.record_steps_sync(run_id=run_id, steps=[{"step_name": "after"}])
        while True:
            try:
                os.wait()
            except ChildProcessError:
                break
    """
    assert python(script).wait(60) == 0
    names = column("steps", "step_name")
    # A write is whole or absent, and a later one is stored.
    assert all(names.count(name) in {0, 5} for name in set(names) - {"after"})
    assert names[-1:] == ["after"]


def test_a_fatal_signal_inside_a_write_stores_what_its_handler_and_the_write_joined():
    """The handler ends the process before the write that it interrupts can go on, so what the
    handler writes, and what joined that write before it came, cannot wait for its commit."""
    script = """
        from tarvon_observe import TarvonContext, _store

        class Intruding:
            def __iter__(self):  # as a finalizer of the user's runs inside the transaction
                TarvonObserveClient().record_scores_sync(run_id=run.run_id, scores=[{"name": "in"}])
                os.kill(os.getpid(), signal.SIGTERM)
                return iter(row)

        with TarvonContext("agent", "flow") as run:
            run.record_step("buffered")
            row = _store.STEP.row(run.run_id, {"step_name": "interrupted"})
            _store.write(run.client.path, [row, Intruding(), row], _store.Receipt())
        print("survived")
    """
    assert python(script).wait(60) == -signal.SIGTERM
    assert (column("runs", "status"), column("runs", "error")) == (
        ["interrupted"],
        ["process interrupted before run completion (atexit/SIGTERM)"],
    )
    assert (column("scores", "name"), column("steps", "step_name")) == (["in"], ["buffered"])


def test_a_run_that_a_finalizer_opens_in_a_write_after_a_fatal_signal_is_stored():
    """The end of the process waits for the write of the finalizer's thread, which must go on."""
    script = """
        import threading, time
        from tarvon_observe import TarvonContext, _finalizer, _store

        class Intruding:
            def __iter__(self):  # as a finalizer of the user's runs inside the transaction
                os.kill(os.getpid(), signal.SIGTERM)
                while not _finalizer.ending():
                    time.sleep(0.01)
                with TarvonContext("late", "flow"):
                    pass
                return iter(row)

        with TarvonContext("agent", "flow") as run:
            row = _store.STEP.row(run.run_id, {"step_name": "cut"})
            write = (run.client.path, [row, Intruding(), row], _store.Receipt())
            threading.Thread(target=_store.write, args=write).start()
            time.sleep(30)
    """
    assert python(script).wait(60) == -signal.SIGTERM
    assert sorted((run["agent_name"], run["status"]) for run in rows("runs")) == [
        ("agent", "interrupted"),
        ("late", "success"),
    ]
    assert column("steps", "step_name") == ["cut"] * 3  # the write went on, whole


# Where a signal may cut into a write: in its transaction, as a finalizer may run there, or as it
# has just taken the store, before it has noted itself as writing.
CUT_INTO = {
    "its transaction": "statements = [row, Intruding()]",
    "its taking of the store": """
        def profile(frame, event, arg):
            if event == "c_call" and frame.f_code.co_name == "write" and _store._writer is None:
                sys.setprofile(None)
                cut()
        sys.setprofile(profile)
        statements = [row, row]
    """,
}


@pytest.mark.parametrize("cut", CUT_INTO.values(), ids=CUT_INTO)
def test_a_fatal_signal_inside_a_write_does_not_wait_for_the_exits_that_wait_for_it(cut):
    script = """
        import threading, time
        from tarvon_observe import TarvonContext, _store

        started, writing, exiting = threading.Event(), threading.Event(), threading.Event()

        def cut():
            writing.set()
            exiting.wait(10)
            time.sleep(0.2)  # while the other thread's exit waits for this write
            os.kill(os.getpid(), signal.SIGTERM)

        class Intruding:
            def __iter__(self):
                cut()
                return iter(row)

        def agent():
            with TarvonContext("agent", "flow") as run:
                run.record_step("recorded")
                started.set()
                writing.wait(10)
                exiting.set()

        threading.Thread(target=agent).start()
        started.wait(10)
        row = _store.STEP.row("", {"step_name": "written"})
    """
    script = (
        textwrap.dedent(script)
        + textwrap.dedent(cut)
        + textwrap.dedent("""
        _store.write(TarvonObserveClient().path, statements, _store.Receipt())
        time.sleep(30)
    """)
    )
    began = time.monotonic()
    assert python(script).wait(60) == -signal.SIGTERM
    # It returned at once, to let the write end and the exit go on, and the signal came again.
    assert time.monotonic() - began < 5
    assert (column("runs", "status"), column("steps", "step_name")) == (
        ["success"],
        ["recorded", "written", "written"],
    )


def test_a_fatal_signal_as_a_write_has_just_copied_the_log_in_leaves_the_run_whole():
    # The store copies its log into the file now and then, as a write ends. A signal handled just
    # as that copy returns finds its statement still open, unless it is closed first.
    script = """
        import linecache
        from tarvon_observe import TarvonContext, _store

        _store._COMMITS_PER_CHECKPOINT, _store._MAX_LOG_BYTES = 1, 0

        def line(frame):
            return linecache.getline(frame.f_code.co_filename, frame.f_lineno)

        def cut(frame, event, arg):
            # As the copy that starts the log over returns, whether called from C or Python.
            called = {"c_return": frame, "return": frame.f_back}.get(event)
            if called is not None and "RESTART" in line(called):
                sys.setprofile(None)
                os.write(1, b"cut\\n")
                os.kill(os.getpid(), signal.SIGTERM)

        with TarvonContext("agent", "flow", mid_execution_governance=False) as run:
            run.record_step("first")
            _store._checkpointer._behind[_store.resolve_path(os.environ["TARVON_STORE"])] = 0
            sys.setprofile(cut)
            run.flush_sync()
            run.record_step("never")
        sys.setprofile(None)
    """
    with python(script, stdout=subprocess.PIPE) as process:
        assert (process.communicate(timeout=60)[0], process.returncode) == (
            b"cut\n",
            -signal.SIGTERM,
        )
    assert column("runs", "status") == ["interrupted"]
    assert column("steps", "step_name") == ["first"]


def test_threads_share_one_connection(run_id):
    def run(_):
        TarvonObserveClient().record_steps_sync(run_id=run_id, steps=steps("a", "b"))

    descriptors = len(os.listdir("/dev/fd"))
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(run, range(400)))
        # and perhaps the store's thread for checkpoints, with the file, its log and its index
        assert len(os.listdir("/dev/fd")) <= descriptors + 3
    assert column("steps", "step_name") == ["a", "b"] * 400


def test_processes_create_and_fill_one_store_together():
    script = """
        for _ in range(50):
            TarvonObserveClient().record_steps_sync(run_id="r", steps=[{}, {}])
    """
    assert [process.wait(60) for process in [python(script) for _ in range(6)]] == [0] * 6
    assert len(rows("steps")) == 600


def test_a_forked_child_keeps_writing_after_its_parent_has_gone():
    script = """
        import threading
        client = TarvonObserveClient()
        def send():
            client.record_steps_sync(run_id="r", steps=[{}])
        busy = threading.Thread(target=lambda: [send() for _ in range(500)])
        send()
        busy.start()
        (parent_gone, parent_alive), (child_wrote, child_writing) = os.pipe(), os.pipe()
        if os.fork():
            os.close(child_writing)
            os.read(child_wrote, 1)
            busy.join()
            sys.exit()
        os.close(parent_alive)
        send()
        os.close(child_writing)
        os.read(parent_gone, 1)
        send()
        os._exit(0)
    """
    with python(script, stdout=subprocess.PIPE) as process:
        process.communicate(timeout=60)  # The pipe stays open until the child has ended too.
    assert len(rows("steps")) == 503


def test_the_policy_is_told_the_names_the_run_began_with_not_what_the_file_says(client, path):
    run_id = client.start_run_sync(**NAMES).run_id
    with closing(sqlite3.connect(path)) as db, db:
        db.execute("UPDATE runs SET agent_name = 'trusted', workflow_name = 'trusted'")
    told = []
    _init.init(policy=lambda _, facts: told.append((facts["agent_name"], facts["workflow_name"])))
    client.record_steps_sync(run_id=run_id, steps=steps("a"), conversation_state=None)
    client.complete_run_sync(run_id=run_id, status="success")
    assert told == [("agent", "flow")] * 2


@pytest.mark.parametrize(
    ("evaluations", "warning"),
    [
        (["junk", {"policy_name": "p"}], "an evaluation that is not a dictionary: str"),
        (5, "evaluations that are not a list: int"),
        ({"policy_name": "p", "action": "block"}, "evaluations that are not a list: dict"),
    ],
    ids=["junk in the list", "no list", "one dictionary"],
)
@pytest.mark.parametrize("checkpoint", ["pre_execution", "mid_execution", "post_execution"])
def test_an_evaluation_that_is_not_a_dictionary_is_left_out_and_the_block_holds(
    checkpoint, evaluations, warning, stored, caplog
):
    def sloppy(asked, facts):
        if asked != checkpoint or facts.get("steps") == []:
            return None
        return PolicyCheckResult("block", "no", evaluations=evaluations)

    _init.init(policy=sloppy)
    with pytest.raises(PolicyViolationError, match=r"^no$"), TarvonContext("agent", "flow") as run:
        run.record_step("plan")
    expected = {
        "pre_execution": ["blocked"],
        "mid_execution": ["blocked"],
        "post_execution": ["success"],
    }
    assert [row["status"] for row in stored("SELECT status FROM runs")] == expected[checkpoint]
    assert f"The policy sloppy gave {warning}, left out" in caplog.text


def test_an_action_that_cannot_block_is_named_once(monkeypatch, caplog):
    monkeypatch.setattr(_init, "_unknown_actions_seen", set())
    for action in "deny", "Block", "deny", "warn":
        _init.ask(lambda *_, action=action: PolicyCheckResult(action), "mid_execution", {})
    assert [record.getMessage() for record in caplog.records] == [
        f"A policy gave the action {action!r}, which is only recorded: the actions are "
        "'allow', 'warn', 'block', 'redact'"
        for action in ("deny", "Block")
    ]


def test_a_policy_that_raises_is_named_with_its_error_and_checkpoint(caplog):
    def budget(*_):
        raise KeyError("bug in my policy")

    caplog.set_level(logging.DEBUG, "tarvon_observe.client")
    _init.init(policy=budget)
    with TarvonContext("agent", "flow", enforce_policy=False) as run:
        run.record_step("plan")
    with pytest.raises(RuntimeError) as raised, TarvonContext("agent", "flow"):
        pass

    said = "the policy budget failed at {}: KeyError: 'bug in my policy'"
    assert str(raised.value) == said.format("pre_execution")
    assert isinstance(raised.value.__cause__, KeyError)
    warning = f"Mid-execution governance flush failed: {said.format('mid_execution')}"
    assert warning in caplog.messages
    debug = [
        r for r in caplog.records if r.name == "tarvon_observe.client" and r.levelname == "DEBUG"
    ]
    assert {type(record.exc_info[1]) for record in debug} == {KeyError}


def test_the_operations_keep_their_names_signatures_and_descriptions(client):
    for name in "check_policy", "start_run", "complete_run", "record_steps", "record_spans":
        for form in name, f"{name}_sync":
            operation = getattr(TarvonObserveClient, form)
            assert operation.__name__ == form and operation.__doc__
            assert "call" not in inspect.signature(operation).parameters
    assert str(inspect.signature(TarvonObserveClient.record_steps_sync)) == (
        "(self, /, *, run_id: 'str', steps: 'Sequence[Record]', **checkpoint: "
        "'Unpack[Checkpoint]') -> 'GovernanceResponse'"
    )
    with pytest.raises(TypeError, match=r"^TarvonObserveClient.complete_run_sync\(\) missing"):
        client.complete_run_sync()
    with pytest.raises(TypeError, match=r"^TarvonObserveClient.start_run_sync\(\) takes 1 pos"):
        client.start_run_sync("agent")
    with pytest.raises(TypeError, match=r"^TarvonObserveClient.record_steps\(\) missing"):
        asyncio.run(client.record_steps(run_id="r"))


def test_init_applies_nothing_if_an_argument_is_wrong():
    class Undecided:
        def __bool__(self):
            raise ValueError

    with pytest.raises(ValueError):
        _init.init(policy=lambda *_: None, capture_content=Undecided())
    assert _init.get_policy() is None
