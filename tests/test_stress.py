"""Runs under load and under attack. Nothing may crash, hang, or lose or repeat a record."""

import asyncio
import contextvars
import gc
import itertools
import logging
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref
from array import array
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import UPLOADS, FakeClient, run_script
from tarvon_observe import RunInfo, TarvonContext, TarvonObserveClient, _store, context
from tarvon_observe.instrumentors._context_var import _current_context

PRELUDE = """
import asyncio, contextvars, gc, itertools, os, sys, threading, time
from tarvon_observe import *

class Sink:
    '''A control plane that keeps nothing. Each call takes as long as `meanwhile` does.'''

    config = None
    ids = itertools.count()

    def __init__(self, meanwhile=lambda name: None):
        self.meanwhile = meanwhile

    def answer(self, name):
        self.meanwhile(name)
        if name.startswith("start_run"):
            return RunInfo(f"run-{next(self.ids)}", f"flow-{next(self.ids)}")
        return PolicyCheckResult() if name.startswith("check_policy") else None

    def __getattr__(self, name):
        async def awaitable(**_):
            await asyncio.sleep(0)
            return self.answer(name)
        return (lambda **_: self.answer(name)) if name.endswith("_sync") else awaitable

def spawn(work, *arguments):
    thread = threading.Thread(target=work, args=arguments, daemon=True)
    thread.start()
    return thread
"""


def script(source, **constants):
    assignments = "".join(f"{name} = {value!r}\n" for name, value in constants.items())
    return PRELUDE + assignments + textwrap.dedent(source)


def succeeds(source, **constants):
    process = run_script(script(source, **constants), timeout=280)
    assert process.returncode == 0, process.stderr
    return process


def in_parallel(work, items, workers=4):
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(work, items))


def tally(records, key):
    """How often each name occurs, leaving out the steps that only ask for a verdict."""
    return Counter(record[key] for record in records if record[key] != "__governance_check")


@pytest.fixture
def restless_threads():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.parametrize("governed", [False, True])
def test_threads_record_while_others_flush_to_a_failing_client(
    governed, size, restless_threads, monkeypatch, caplog
):
    monkeypatch.setattr("tarvon_observe.context._MAX_SPANS_PER_RUN", 0)
    caplog.set_level(logging.ERROR, "tarvon_observe.context")
    events, sends, recorded = size(400, 10_000), itertools.count(), threading.Event()

    def unreliable(**_):
        time.sleep(0)
        if next(sends) % 5 == 0 and not run._finalized:
            raise ConnectionError

    def record(thread):
        for number in range(0, events, 4):
            name = f"{thread}.{number}"
            run.record_step(name)
            run.record_llm_call(model=name, tokens_in=1, tokens_out=2, cost=0.5)
            run.record_score(name, 1)
            run._otel_spans.append({"name": f"captured {name}"})

    def keep_flushing(flush):
        while not recorded.wait(0.0002):
            flush()

    client = FakeClient(**dict.fromkeys(UPLOADS, unreliable))
    run = TarvonContext("agent", client=client, mid_execution_governance=governed)
    run._eager_flush = True
    with run, ThreadPoolExecutor(2) as pool:
        flushes = run.flush_sync, lambda: asyncio.run(run.flush())
        flushers = [pool.submit(keep_flushing, flush) for flush in flushes]
        try:
            in_parallel(record, range(8), workers=8)
        finally:
            recorded.set()
        for flusher in flushers:
            flusher.result()

    names = [f"{thread}.{number}" for thread in range(8) for number in range(0, events, 4)]
    assert tally(client.arrived("record_steps"), "step_name") == Counter(names)
    assert tally(client.arrived("record_llm_calls"), "model") == Counter(names)
    assert tally(client.arrived("record_scores"), "name") == Counter(names)
    spans = client.arrived("record_spans")
    assert tally(spans, "name") == Counter(
        ["agent.default", *(kind + name for kind in ("", "chat ", "captured ") for name in names)]
    )
    assert sorted(span["position"] for span in spans) == list(range(len(spans)))
    assert (run._total_tokens_out, run._total_cost) == (2 * len(names), len(names) / 2)


def test_tasks_cancelled_at_every_suspension_point(size):
    turns = 24  # of the event loop: more than an agent needs
    environment = dict(os.environ)

    def start(agent_name, **_):
        return RunInfo(agent_name, f"flow of {agent_name}")

    async def agent(number, client):
        try:
            async with TarvonContext(f"outer {number}", client=client) as outer:
                for _ in range(number % 7):  # so that positions differ from run to run
                    outer.record_step("padding")
                container = outer.enter_span("container")
                outer.record_score("score", 1)
                await outer.flush()
                outer.record_step("leaf")
                async with TarvonContext(f"inner {number}", mid_execution_governance=False) as run:
                    run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0)
                    run.record_tool_call(name="tool")
                    await run.check_governance()
                    assert _current_context.get() is run
                outer.exit_span(container)
        finally:
            assert (_current_context.get(), context._PARENT_STACK.get()) == (None, ())

    async def main():
        tasks = [asyncio.create_task(agent(*each)) for each in enumerate(clients)]
        for turn in range(turns):
            await asyncio.sleep(0)
            for task in tasks[turn::turns]:
                task.cancel()
        await asyncio.wait(tasks)
        return [task.cancelled() or task.result() for task in tasks]

    clients = [FakeClient(start_run=start) for _ in range(size(120, 1000))]
    cancelled = asyncio.run(main())

    assert cancelled[0] and not cancelled[turns - 1]
    assert dict(os.environ) == environment
    for number, client in enumerate(clients):
        outer, inner = f"outer {number}", f"inner {number}"
        for keywords in client.calls("start_run")[1:]:
            assert keywords["parent_workflow_id"] == f"flow of {outer}"
        for operation in UPLOADS:
            assert len(set(map(id, client.arrived(operation)))) == len(client.arrived(operation))

        completed = [keywords["run_id"] for keywords in client.calls("complete_run")]
        assert completed in ([], [inner], [outer], [inner, outer])
        assert cancelled[number] or completed == [inner, outer]
        if inner in completed:
            assert len(client.arrived("record_llm_calls")) == 1
        if outer in completed:
            spans = client.arrived("record_spans")
            assert len(client.arrived("record_scores")) == 1
            assert tally(spans, "name")["container"] == 1
            assert tally(spans, "name")["padding"] == number % 7
            for span in spans:
                inside = span["name"] == "leaf" or "child_run_id" in span["attributes"]
                assert span["parent_position"] == (number % 7 + 1 if inside else None)


def test_a_flush_that_nobody_awaits_and_that_would_outlast_the_exit():
    class SlowToFail(FakeClient):
        async def record_steps(self, **keywords):
            if self.awaited.count("record_steps") == 0:
                self.awaited.append("record_steps")
                for _ in range(50):
                    await asyncio.sleep(0)
                raise ConnectionError
            self.record_steps_sync(**keywords)

    async def main():
        async with TarvonContext("agent", client=client, mid_execution_governance=False) as run:
            run.record_step("step")
            flush = asyncio.create_task(run.flush())
            while "record_steps" not in client.awaited:
                await asyncio.sleep(0)
        flush.cancel()

    client = SlowToFail()
    asyncio.run(main())
    assert tally(client.arrived("record_steps"), "step_name") == {"step": 1}


def test_the_interpreter_exits_under_daemon_threads(size):
    source = """
        class Slow:
            def model_dump(self): time.sleep(0.0002)
            def __del__(self): time.sleep(0.0002)

        def work(run):
            run.record_step("step", {"dies in a flush": Slow()})
            run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0)
            run.set_result({"converted": Slow()})
            with run.pause(), session_scope("session"):
                time.sleep(0.0002)

        def blocking(client):
            with TarvonContext("agent", client=client) as run:
                work(run)
                run.flush_sync()

        async def awaitable(client):
            async with TarvonContext("agent", client=client) as run:
                work(run)
                await run.flush()

        def hold_the_lock():
            with contended._lock:
                time.sleep(0.002)

        def repeat(job):
            job()
            under_way.release()
            while True:
                job()
                time.sleep(0)

        sink = Sink(lambda _: time.sleep(0.0002))
        shared = TarvonContext("shared", client=sink).__enter__()
        contended = TarvonContext("contended", client=sink)
        jobs = [
            lambda: work(shared),
            shared.flush_sync,
            lambda: asyncio.run(shared.flush()),
            hold_the_lock,
            lambda: contended.record_step("waiting"),
            lambda: blocking(sink),
            lambda: asyncio.run(awaitable(sink)),
            lambda: blocking(TarvonObserveClient()),
        ]
        under_way = threading.Semaphore(0)
        for job in jobs:
            spawn(repeat, job)
        for job in jobs:
            under_way.acquire()
        time.sleep(delay)

        # Shutdown lingers here, so that each thread comes to ask for the GIL.
        class Linger:
            def __del__(self, sleep=time.sleep): sleep(0.06)
        sys.lingering = Linger()
    """
    in_parallel(lambda n: succeeds(source, delay=n % 20 / 1000), range(size(6, 200)))


def test_the_interpreter_exits_while_an_allocation_is_collecting():
    source = """
        class Garbage:
            def __init__(self): self.cycle = self
            def __del__(self):
                collecting.set()
                while True: time.sleep(0.001)

        def job():
            gc.collect()
            Garbage()
            # Not 0, which would turn collection off: the count falls as other objects are freed.
            gc.set_threshold(max(gc.get_count()[0] + allocations, 1))
            kept = []
            while True: kept.append(run.human_turn())

        class Linger:
            def __del__(self, sleep=time.sleep): sleep(0.06)

        run, collecting, sys.lingering = TarvonContext("agent"), threading.Event(), Linger()
        spawn(job)
        collecting.wait()
    """
    # Each round has the collection start at a different one of the operation's allocations.
    in_parallel(lambda count: succeeds(source, allocations=count), range(12))


RECORDS_A_STEP = 'recorder.record_step("collected")'


def records_when_collecting(records=RECORDS_A_STEP):
    """A callback of the collector's that makes the recording `records` on `recorder`, one
    collection at a time."""
    return f"""
        inside = []
        def record(phase, info):
            if phase == "stop" and not inside:
                inside.append(True)
                try:
                    {records}
                finally:
                    inside.clear()
        gc.callbacks.append(record)
    """


def succeeds_where_freed_memory_shows(*parts):
    """Runs the parts of a script with freed memory overwritten, so that reading it shows; a
    sanitizer's allocator is kept."""
    source = "".join(map(textwrap.dedent, parts))
    env = {**os.environ, "PYTHONMALLOC": os.environ.get("PYTHONMALLOC", "debug")}
    process = run_script(script(source), env=env, timeout=280)
    assert process.returncode == 0, process.stderr
    assert "failed" not in process.stderr


def test_a_collection_that_records_while_a_send_sets_its_mark():
    # The collector's callback makes a send of its own while the send that the collection
    # interrupted is marking itself.
    run = """
        recorder = TarvonContext("agent", client=Sink()).__enter__()
    """
    steps = """
        # Each round has the collection start at a different one of the send's allocations.
        for allocations in range(1, 60):
            for _ in range(3):
                gc.set_threshold(max(gc.get_count()[0] + allocations, 1))
                recorder.record_step("step")
        gc.callbacks.remove(record)
        recorder.__exit__(None, None, None)
    """
    succeeds_where_freed_memory_shows(run, records_when_collecting(), steps)


@pytest.mark.parametrize("traced", [False, True])
def test_a_collection_that_records_while_a_run_is_entered_or_left(traced):
    # Entering and leaving a run sets and resets which run is current, and with a provider makes its
    # span current too. The collector's callback records on another run, whose send marks itself;
    # that client allocates meanwhile, so that the variables freed under the interrupted call are
    # soon overwritten.
    provider = """
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        trace.set_tracer_provider(TracerProvider())
    """
    outer = """
        keep = []
        def busy(name):
            keep.extend(tuple(range(size)) for size in range(4, 60))
        recorder = TarvonContext("outer", client=Sink(busy)).__enter__()
        for variable in [contextvars.ContextVar(f"v{i}") for i in range(40)]:
            variable.set(1)  # enough variables that each change copies inner nodes
    """
    runs = """
        for threshold in (1, 2, 3, 5):
            gc.set_threshold(threshold)
            for _ in range(60):
                with TarvonContext("inner", client=Sink()):
                    pass
                del keep[:]
        gc.set_threshold(700)
        gc.callbacks.remove(record)
        recorder.__exit__(None, None, None)
    """
    succeeds_where_freed_memory_shows(
        provider if traced else "", outer, records_when_collecting(), runs
    )


# A recording made from inside a collection that interrupted the program's own change of a context
# variable, in the middle of copying the nodes of a map of 40 variables. The recording must replace
# no variable of the program's context, which would free the map under that change. name: (what
# goes before the run, governed, on a thread of its own, the recording)
COLLECTED_DURING_A_SET = {
    # The send that the step triggers marks itself as made mid-run.
    "governed": ("", True, False, RECORDS_A_STEP),
    # A marker span is opened and closed at once, which pushes it on the parent stack meanwhile.
    "a prompt use": ("", False, False, 'recorder.record_prompt_use(name="greeting")'),
    "a memory recall": ("", False, False, 'recorder.record_memory_recall(query="name")'),
    # The SDK's processor makes a context current while it ends the step's span.
    "a simple processor": (
        """
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(InMemorySpanExporter()))
        trace.set_tracer_provider(provider)
        """,
        False,
        False,
        RECORDS_A_STEP,
    ),
    # A thread with no current span has the run's span made current to start the step's under it.
    "a thread of its own": (
        """
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        trace.set_tracer_provider(TracerProvider())
        """,
        False,
        True,
        RECORDS_A_STEP,
    ),
}


@pytest.mark.parametrize(
    ("before", "governed", "threaded", "records"),
    COLLECTED_DURING_A_SET.values(),
    ids=COLLECTED_DURING_A_SET,
)
def test_a_collection_that_records_while_the_program_sets_a_context_variable(
    before, governed, threaded, records
):
    run = f"""
        recorder = TarvonContext(
            "agent", client=Sink(), mid_execution_governance={governed}
        ).__enter__()
    """
    sets = f"""
        variables = [contextvars.ContextVar(f"v{{i}}") for i in range(40)]
        def set_variables():
            for threshold in (1, 2, 3, 5, 8):
                gc.set_threshold(threshold)
                for value in range(60):
                    for variable in variables:
                        variable.set(value)
            gc.set_threshold(700)
        if {threaded}:
            spawn(set_variables).join()
        else:
            set_variables()
        gc.callbacks.remove(record)
        recorder.__exit__(None, None, None)
    """
    parts = before, run, records_when_collecting(records), sets
    in_parallel(lambda _: succeeds_where_freed_memory_shows(*parts), range(3), workers=3)


@pytest.mark.parametrize("finalizer", [False, True], ids=["a callback", "a finalizer"])
def test_a_run_entered_from_a_collection_while_the_program_sets_a_context_variable(finalizer):
    # Entering and leaving a run sets which run is current in the context whose map the
    # interrupted change is still copying; the run must be current inside its block all the same.
    collected = """
        from tarvon_observe.instrumentors._context_var import _current_context
        entered = []  # whether each run was current inside its block
        def enter_a_run():
            with TarvonContext("inner", client=Sink()) as inner:
                entered.append(_current_context.get() is inner)
                inner.record_step("inside")
        class Cyclic:
            def __init__(self):
                self.me = self
            def __del__(self):
                enter_a_run()
    """
    sets = f"""
        variables = [contextvars.ContextVar(f"v{{i}}") for i in range(40)]
        for variable in variables:
            variable.set(0)
        for allocations in range(1, 12):
            for value in range(20):
                for variable in variables:
                    if {finalizer}:
                        Cyclic()
                    gc.set_threshold(max(gc.get_count()[0] + allocations, 1))
                    variable.set(value)
        gc.set_threshold(700)
        gc.collect()  # at least once, where collections wait for the next instruction
        if not {finalizer}:
            gc.callbacks.remove(record)
        assert entered and all(entered)
        assert _current_context.get() is None
    """
    callback = "" if finalizer else records_when_collecting("enter_a_run()")
    in_parallel(
        lambda _: succeeds_where_freed_memory_shows(collected, callback, sets), range(3), workers=3
    )


def test_what_collections_hold_goes_with_the_thread_that_ran_them():
    # Each collection keeps the variables that were current as it began, however many threads end.
    variable = contextvars.ContextVar("value")
    alive = []

    def work():
        value = Value()
        alive.append(weakref.ref(value))
        variable.set(value)
        del value
        gc.collect()

    for _ in range(3):
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    gc.collect()
    assert [value() for value in alive] == [None, None, None]


def test_a_collection_in_which_nothing_records_keeps_no_variable_past_its_end():
    # A quiet thread keeps what a collection held until it changes a variable of ours again.
    variable = contextvars.ContextVar("value")

    def set_and_collect():
        value = Value()
        alive = weakref.ref(value)
        variable.set(value)
        del value
        gc.collect()
        variable.set(None)
        return alive() is None

    assert contextvars.Context().run(set_and_collect)


class Value:
    pass


def test_a_run_that_is_left_during_shutdown_does_not_wait_for_a_dead_writer(stored):
    succeeds("""
        import atexit, types
        from tarvon_observe import _finalizer, _store

        def agent():
            with TarvonContext("agent") as run:
                run.record_step("step")
                yield

        def write_for_ever():
            with _store._lock:
                writing.set()
                threading.Event().wait()

        holder = sys.modules["holder"] = types.ModuleType("holder")
        holder.suspended = agent()
        next(holder.suspended)
        del holder

        atexit._run_exitfuncs()
        writing = threading.Event()
        spawn(write_for_ever)
        writing.wait()
    """)
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "step"}]


# name: (threads, governed, flushing, the most records that can be in mid-send at once)
BUSY_RUNS = {
    "buffering": (3, False, False, 0),
    "flushing": (1, False, True, 1),
    "governed": (1, True, False, 1),
    "governed threads": (3, True, False, 9),
}


@pytest.mark.parametrize(
    ("threads", "governed", "flushing", "in_doubt"), BUSY_RUNS.values(), ids=BUSY_RUNS
)
def test_sigterm_at_a_random_moment(threads, governed, flushing, in_doubt, size, stored, tmp_path):
    source = """
        import mmap
        with open(progress, "r+b") as file:
            recorded = memoryview(mmap.mmap(file.fileno(), 0)).cast("q")

        def record(thread):
            for number in itertools.count():
                run.record_step(f"{thread}.{number}")
                run.record_score(f"{thread}.{number}", 1)
                if not run._finalized:
                    recorded[thread] = number + 1
                if flushing:
                    run.flush_sync()
                if number == 5 and thread == 0:
                    os.write(1, f"{run.run_id}\\n".encode())
                if threads > 1:
                    time.sleep(0.0001)

        with TarvonContext("agent", mid_execution_governance=governed) as run:
            for thread in range(1, threads):
                spawn(record, thread)
            record(0)
    """

    def terminate(seed):
        progress = tmp_path / f"progress-{seed}"
        progress.write_bytes(bytes(8 * threads))
        program = script(
            source, progress=str(progress), threads=threads, governed=governed, flushing=flushing
        )
        with subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE) as process:
            try:
                run_id = process.stdout.readline().decode().strip()
                time.sleep(random.Random(seed).uniform(0, 0.03))
                process.terminate()
                assert process.wait(120) == -signal.SIGTERM
            finally:
                process.kill()
        return run_id, array("q", progress.read_bytes())

    for run_id, counts in in_parallel(terminate, range(size(2, 25)), workers=2):
        (row,) = stored("SELECT status FROM runs WHERE run_id = ?", run_id)
        assert row["status"] == "interrupted"
        recorded = {f"{thread}.{n}" for thread, count in enumerate(counts) for n in range(count)}
        missing = 0
        for table, key in ("steps", "step_name"), ("scores", "name"), ("spans", "name"):
            names = tally(stored(f"SELECT {key} FROM {table} WHERE run_id = ?", run_id), key)
            assert set(names.values()) == {1}
            missing += len(recorded - set(names))
        assert missing <= in_doubt


def stored_once_and_completed(stored):
    """Every run that started is completed, and no record of it is stored twice."""
    assert stored("SELECT run_id FROM runs WHERE status = 'running'") == []
    for table, key in ("steps", "step_name"), ("scores", "name"), ("spans", "position"):
        repeated = f"SELECT run_id FROM {table} GROUP BY run_id, {key} HAVING count(*) > 1"
        assert stored(repeated) == []
    return stored("SELECT count(*) AS n FROM runs")[0]["n"]


def test_exits_cancelled_at_random_moments(size, stored):
    source = """
        import random
        chance = random.Random(seed)

        async def agent():
            async with TarvonContext("agent", mid_execution_governance=False) as run:
                run.record_step("step")
                run.record_score("score", 1)

        async def main():
            for _ in range(runs):
                try:
                    await asyncio.wait_for(agent(), chance.uniform(0, 0.004))
                except asyncio.TimeoutError:
                    pass

        asyncio.run(main())
    """
    in_parallel(lambda seed: succeeds(source, seed=seed, runs=size(100, 1000)), range(4))
    assert stored_once_and_completed(stored) > 0


# (phase, the longest delay from its start): an interrupt that comes later lands in a later phase.
CTRL_C_PHASES = {"entry": 0.008, "body": 0.003, "exit": 0.003}


# Before 3.11, Ctrl-C in `asyncio.run` is a KeyboardInterrupt wherever the loop is, even between
# taking a task's wake-up from its queue and running it: that task then waits for ever, and so does
# the run's cancellation of it. Later versions cancel the main task instead, and the same trials
# show that no hang of ours hides behind this one.
LOST_WAKEUP = sys.version_info < (3, 11)


def test_ctrl_c_at_a_random_moment(size, stored, tmp_path):
    source = """
        import faulthandler, mmap, random, signal
        faulthandler.dump_traceback_later(30, exit=True)  # shows where a hang is
        # As Python itself does, unless the process was started with SIGINT ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.setswitchinterval(1e-5)  # so that the interrupting thread fires on time
        with open(progress, "r+b") as file:
            recorded = memoryview(mmap.mmap(file.fileno(), 0)).cast("q")
        started = threading.Event()

        def interrupt():
            started.wait()
            time.sleep(random.Random(seed).uniform(0, longest))
            os.kill(os.getpid(), signal.SIGINT)

        def record(run, number):
            run.record_step("step", {"number": number})
            run.record_llm_call(model="m", tokens_in=number, tokens_out=1, cost=0.5)
            recorded[0] = number + 1

        def blocking():
            with TarvonContext(f"agent {seed}", mid_execution_governance=governed) as run:
                if phase == "body":
                    started.set()
                for number in range(steps):
                    record(run, number)
                if phase == "exit":
                    started.set()

        async def awaitable():
            async with TarvonContext(f"agent {seed}", mid_execution_governance=governed) as run:
                if phase == "body":
                    started.set()
                for number in range(steps):
                    record(run, number)
                    await asyncio.sleep(0)
                if phase == "exit":
                    started.set()

        spawn(interrupt)
        if phase == "entry":
            started.set()
        blocking() if form == "with" else asyncio.run(awaitable())
        time.sleep(longest)  # the interrupt comes, if it is still to come
    """

    def interrupted(seed):
        phase, longest = list(CTRL_C_PHASES.items())[seed % 3]
        form, governed = ("with", "async with")[seed // 3 % 2], seed // 6 % 2 == 1
        progress = tmp_path / f"progress-{seed}"
        progress.write_bytes(bytes(8))
        program = script(
            source,
            seed=seed,
            phase=phase,
            longest=longest,
            form=form,
            governed=governed,
            steps=10,
            progress=str(progress),
        )
        done = run_script(program, timeout=120)
        if LOST_WAKEUP and "in _cancel_all_tasks" in done.stderr:
            return seed, None
        # Python's own asyncio ends so when the interrupt comes as its loop starts or stops. So
        # does its threading when it comes inside a condition's lock as the loop starts the thread
        # that shuts its executor down, after the run: a lock is then released twice, or never,
        # and the watchdog above ends the hang.
        quirks = ("asyncio.exceptions.CancelledError\n", "Future completed.\n")
        torn = "in shutdown_default_executor" in done.stderr and (
            done.stderr.endswith("RuntimeError: release unlocked lock\n")
            or "in shutdown_default_executor" in done.stderr.partition("KeyboardInterrupt")[0]
        )
        assert done.returncode in (0, -signal.SIGINT) or done.stderr.endswith(quirks) or torn, (
            done.stderr
        )
        return seed, array("q", progress.read_bytes())[0]

    for seed, count in in_parallel(interrupted, range(size(12, 1200))):
        if count is None:
            continue
        runs = stored("SELECT run_id, status FROM runs WHERE agent_name = ?", f"agent {seed}")
        assert len(runs) == 1 if count else len(runs) <= 1, seed
        for run in runs:
            assert run["status"] in {"success", "error", "interrupted"}, seed
            for table, number in (
                ("steps", "json_extract(output, '$.number')"),
                ("llm_calls", "tokens_in"),
            ):
                rows = stored(f"SELECT {number} AS n FROM {table} WHERE run_id = ?", run["run_id"])
                numbers = Counter(row["n"] for row in rows)
                assert set(numbers.values()) <= {1}, (seed, table)
                assert set(range(count)) <= set(numbers), (seed, table)


def terminate_at_random(program, seed, latest=0.05):
    """Sends SIGTERM to the program at a random moment after it writes its first line."""
    with subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE) as process:
        try:
            process.stdout.readline()
            time.sleep(random.Random(seed).uniform(0, latest))
            process.terminate()
            assert process.wait(60) == -signal.SIGTERM
        finally:
            process.kill()


def none_left_running(stored):
    assert stored("SELECT run_id FROM runs WHERE status = 'running'") == []
    # And a run that was let finish has every step.
    short = """
        SELECT run_id FROM runs LEFT JOIN steps USING (run_id)
        WHERE status = 'success' GROUP BY run_id HAVING count(steps.run_id) != 5
    """
    assert stored(short) == []
    return stored("SELECT count(*) AS n FROM runs")[0]["n"]


AGENT = """
    def agent(name):
        with TarvonContext(name, mid_execution_governance=governed) as run:
            for step in range(5):
                run.record_step(f"{name}.{step}")

    async def awaitable_agent(name):
        async with TarvonContext(name, mid_execution_governance=governed) as run:
            for step in range(5):
                run.record_step(f"{name}.{step}")

    def agents(thread):
        for number in itertools.count():
            agent(f"{thread}.{number}")
"""


def with_agents(source):
    return textwrap.dedent(AGENT) + textwrap.dedent(source)


def test_sigterm_at_a_random_moment_of_runs_one_after_another(size, stored):
    source = """
        os.write(1, b"ready\\n")
        for number in itertools.count():
            if form == "with":
                agent(str(number))
            else:
                asyncio.run(awaitable_agent(str(number)))
    """

    def terminate(seed):
        form, governed = ("with", "async with")[seed % 2], seed // 2 % 2 == 1
        terminate_at_random(script(with_agents(source), form=form, governed=governed), seed)

    in_parallel(terminate, range(size(12, 120)))
    assert none_left_running(stored) > 0


def test_runs_that_daemon_threads_enter_as_the_interpreter_exits_are_ended(size, stored):
    source = """
        for thread in range(6):
            spawn(agents, thread)
        time.sleep(delay)
    """
    in_parallel(
        lambda seed: succeeds(with_agents(source), delay=seed % 5 / 200, governed=seed % 2 == 1),
        range(size(6, 60)),
    )
    assert none_left_running(stored) > 0


def test_runs_that_busy_threads_enter_after_sigterm_are_ended(size, stored):
    source = """
        for thread in range(4):
            spawn(agents, thread)
        os.write(1, b"ready\\n")
        time.sleep(600)
    """

    def terminate(seed):
        terminate_at_random(script(with_agents(source), governed=seed % 2 == 1), seed)

    in_parallel(terminate, range(size(6, 60)))
    assert none_left_running(stored) > 0


# Eight tasks that loop `async with`: some task's start or exit is always waiting for a send,
# which the end waits for.
CONCURRENT_TASKS = """
    async def agents_of(task):
        for number in itertools.count():
            await awaitable_agent(f"{task}.{number}")

    async def concurrent_agents():
        await asyncio.gather(*(agents_of(task) for task in range(8)))
"""


def test_runs_that_concurrent_tasks_enter_as_the_interpreter_exits_are_ended(size, stored):
    source = """
        spawn(asyncio.run, concurrent_agents())
        time.sleep(delay)
    """

    def exits(seed):
        program = script(
            with_agents(CONCURRENT_TASKS) + textwrap.dedent(source),
            delay=seed % 5 / 20,
            governed=seed % 2 == 1,
        )
        done = run_script(program, timeout=60)
        assert done.returncode == 0, done.stderr

    in_parallel(exits, range(size(4, 40)))
    assert none_left_running(stored) > 0


def test_runs_that_concurrent_tasks_enter_after_sigterm_are_ended(size, stored):
    source = """
        os.write(1, b"ready\\n")
        asyncio.run(concurrent_agents())
    """

    def terminate(seed):
        program = script(
            with_agents(CONCURRENT_TASKS) + textwrap.dedent(source), governed=seed % 2 == 1
        )
        terminate_at_random(program, seed)

    in_parallel(terminate, range(size(4, 40)))
    assert none_left_running(stored) > 0


def test_a_second_signal_waits_until_the_run_is_delivered(size, stored):
    steps = size(20_000, 200_000)
    source = """
        with TarvonContext("agent", mid_execution_governance=False) as run:
            for number in range(steps):
                run.record_step(str(number))
            os.write(1, b"recorded\\n")
            time.sleep(600)
    """
    program = script(source, steps=steps)
    with subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE) as process:
        try:
            assert process.stdout.readline() == b"recorded\n"
            process.terminate()
            time.sleep(0.05)  # The delivery takes longer, whatever the machine.
            process.send_signal(signal.SIGINT)
            assert process.wait(120) == -signal.SIGTERM
        finally:
            process.kill()
    assert stored("SELECT status FROM runs") == [{"status": "interrupted"}]
    assert stored("SELECT count(DISTINCT step_name) AS n, count(*) AS rows FROM steps") == [
        {"n": steps, "rows": steps}
    ]


def test_forked_children_send_only_their_own_records(size, stored):
    children = size(5, 100)
    source = """
        import contextlib, sqlite3

        def keep_busy():
            while True:
                run.flush_sync()
                if wanted.acquire(timeout=0.0005):
                    with run._lock:
                        held.release()
                        forked.acquire()

        def in_a_child(number):
            wanted.release()
            held.acquire()
            if os.fork() == 0:
                spawn(run.record_step, f"child {number}").join()
                return True
            forked.release()
            assert os.wait()[1] == 0

        wanted, held, forked = (threading.Semaphore(0) for _ in range(3))
        with TarvonContext("agent", mid_execution_governance=False) as run:
            spawn(keep_busy)
            for number in range(children):
                run.record_step(f"parent {number}")
                if in_a_child(number):
                    break
            else:
                with contextlib.closing(sqlite3.connect(run.client.path)) as db:
                    assert db.execute("SELECT status FROM runs").fetchall() == [("running",)]
    """
    succeeds(source, children=children)
    names = Counter(f"{who} {number}" for who in ("parent", "child") for number in range(children))
    assert tally(stored("SELECT step_name FROM steps"), "step_name") == names
    assert tally(stored("SELECT name FROM spans"), "name") == {**names, "agent.default": 1}
    assert stored("SELECT status FROM runs") == [{"status": "success"}]


def test_a_child_forked_in_mid_flush_leaves_the_rest_of_it_to_its_parent(stored):
    succeeds("""
        class Forking(TarvonObserveClient):
            def record_scores_sync(self, **keywords):
                super().record_scores_sync(**keywords)
                if os.fork():
                    assert os.wait()[1] == 0

        with TarvonContext("agent", client=Forking(), mid_execution_governance=False) as run:
            run.record_score("score", 1)
            run.record_step("step")
            run.flush_sync()
    """)
    assert tally(stored("SELECT name FROM spans"), "name") == {"step": 1, "agent.default": 1}
    assert stored("SELECT status FROM runs") == [{"status": "success"}]


def test_a_forked_child_keeps_the_spans_captured_in_it(stored):
    succeeds("""
        with TarvonContext("agent") as run:
            run._otel_spans.append({"name": "before"})
            if os.fork():
                assert os.wait()[1] == 0
            else:
                run._otel_spans.append({"name": "in the child"})
    """)
    spans = tally(stored("SELECT name FROM spans"), "name")
    assert spans == {"before": 1, "in the child": 1, "agent.default": 1}


def test_processes_share_one_store(size, stored):
    processes, runs = size(4, 8), size(5, 100)
    source = """
        for _ in range(runs):
            with TarvonContext("agent") as run:
                for number in range(10):
                    run.record_step(str(number))
    """
    in_parallel(lambda _: succeeds(source, runs=runs), range(processes), workers=processes)
    assert tally(stored("SELECT status FROM runs"), "status") == {"success": processes * runs}
    for table in "steps", "spans":
        rows = stored(f"SELECT count(*) AS n FROM {table} WHERE position GROUP BY run_id, position")
        assert tally(rows, "n") == {1: processes * runs * 10}


def test_a_large_batch_is_stored_in_order_by_few_statements(stored):
    # Each statement gives up the GIL. At one a record, busy threads starve the end of a run.
    client, statements = TarvonObserveClient(), []
    client.start_run_sync()
    _store._connections[client.path].set_trace_callback(statements.append)
    client.record_spans_sync(run_id="run", spans=[{"position": n} for n in range(2077)])
    assert [row["position"] for row in stored("SELECT position FROM spans")] == list(range(2077))
    assert len(statements) < 50


CELLS = [
    *(None, 0, -(1 << 63), 1 << 63, 1 << 70, 2.5, True, "plain", "é", "lone \ud800"),
    *({"a": [1]}, {"b": "é", "c": 1}, {"d": "lone \ud800"}),
]


@pytest.mark.parametrize(
    "numbered", [True, False], ids=["shared cells bound once", "each row its own"]
)
def test_a_batch_stores_each_value_as_a_single_record_would(stored, monkeypatch, numbered):
    if numbered and not _store._NUMBERED_PLACEHOLDERS:
        pytest.skip("this Python warns of numbered placeholders bound from a sequence")
    monkeypatch.setattr(_store, "_NUMBERED_PLACEHOLDERS", numbered)
    client = TarvonObserveClient()
    names = [column.split()[0] for column in _store.SPAN.columns[2:]]
    mixed = [dict.fromkeys(names, value) for value in CELLS]  # every column holds every kind
    alike = [[dict.fromkeys(names, value)] * 2 for value in CELLS]  # a column holds one value
    equal = [[dict.fromkeys(names, 1), dict.fromkeys(names, other)] for other in (1.0, True)]
    for key, batches in ("mixed", [mixed]), ("alike", alike), ("equal", equal):
        for batch in batches:
            _store.write(client.path, _store.SPAN.rows(key, batch), _store.Receipt())
            for record in batch:
                _store.write(client.path, [_store.SPAN.row("one by one", record)], _store.Receipt())
    columns = ", ".join(f"quote({name}) AS {name}" for name in names)  # 1 and 1.0 apart
    one_by_one = stored(f"SELECT {columns} FROM spans WHERE run_id = 'one by one' ORDER BY rowid")
    batched = stored(f"SELECT {columns} FROM spans WHERE run_id != 'one by one' ORDER BY rowid")
    assert batched == one_by_one
    assert len(batched) == 3 * len(CELLS) + 4


def test_a_store_that_cannot_be_created_fails_the_entry(within, tmp_path, monkeypatch):
    (tmp_path / "file").touch()  # Permissions would not stop root.
    monkeypatch.setenv("TARVON_STORE", str(tmp_path / "file" / "observe.db"))
    environment = dict(os.environ)
    with pytest.raises(OSError, match="cannot use the Tarvon store"):
        within(TarvonContext("agent"), lambda _: pytest.fail("the block ran"))
    assert dict(os.environ) == environment


def test_a_disk_that_is_full_for_a_while_costs_no_record(stored):
    process = succeeds("""
        import resource
        limits = resource.getrlimit(resource.RLIMIT_FSIZE)
        with TarvonContext("agent") as run:
            for number in range(30):
                room = 0 if number // 10 == 1 else limits[0]
                resource.setrlimit(resource.RLIMIT_FSIZE, (room, limits[1]))
                run.record_step(str(number))
                run.flush_sync()
        with TarvonContext("never completed") as run:
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, limits[1]))
            run.record_step("never stored")
    """)
    assert "Mid-execution governance flush failed: cannot use the Tarvon store" in process.stderr
    assert "Failed to flush observe context: cannot use the Tarvon store" in process.stderr
    assert [row["position"] for row in stored("SELECT position FROM steps")] == list(range(1, 31))
    assert [row["status"] for row in stored("SELECT status FROM runs")] == ["success", "running"]


# One pass through most of the module, in both forms, with a failure of each kind.
ONE_OF_EVERYTHING = """
import contextlib, logging
logging.disable()

def fail_uploads(name):
    if name.startswith("record_s"):
        raise ConnectionError

def work(run):
    handle = run.enter_span("container", input_data={"to": "someone@example.com"})
    run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0, prompt_preview=run.run_id)
    run.record_tool_call(name="tool", input={"id": run.run_id})
    run.record_score("score", 1)
    run.remember_episodic(slot_name="slot", data=[run.run_id])
    run._otel_spans.append({"name": run.run_id})
    with run.pause(), run.human_turn(), contextlib.suppress(TypeError):
        run.record_step(None)
    run.exit_span(handle, exc=KeyError(run.run_id))
    run.set_result({"run": run})

async def two_runs():
    async with TarvonContext("outer", client=Sink()) as outer:
        work(outer)
        await outer.flush()
        with contextlib.suppress(KeyError), session_scope(generate_session_id()):
            with TarvonContext("inner", client=Sink(fail_uploads)) as inner:
                work(inner)
                inner.flush_sync()
                raise KeyError
"""


def test_memory_stays_flat(size, monkeypatch):
    # Asks the allocator: the resident size moves in pages, and a sanitizer's never goes down.
    monkeypatch.setenv("PYTHONMALLOC", "malloc")
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0")
    runs = size(500, 20_000)
    source = """
        import ctypes
        libc = ctypes.CDLL(None)

        class Statistics(ctypes.Structure):
            _fields_ = [("figures", ctypes.c_size_t * 10)]

        def allocated():
            gc.collect()
            sys._clear_type_cache()
            if sanitized := getattr(libc, "__sanitizer_get_current_allocated_bytes", None):
                sanitized.restype = ctypes.c_size_t
                return sanitized()
            if not hasattr(libc, "mallinfo2"):
                sys.exit()
            libc.mallinfo2.restype = Statistics
            figures = libc.mallinfo2().figures
            return figures[4] + figures[7]  # mapped, and in use on the heap

        async def main():
            for _ in range(5):
                for _ in range(runs // 2):
                    await two_runs()
                print(allocated(), flush=True)

        asyncio.run(main())
    """
    levels = succeeds(ONE_OF_EVERYTHING + textwrap.dedent(source), runs=runs).stdout.split()
    if not levels:
        pytest.skip("this C library does not say how much is allocated")
    # A cache grows now and then. A leak grows every time, by 16 bytes or more for each two runs.
    growth = [int(after) - int(before) for before, after in itertools.pairwise(levels)]
    print(f"bytes left by each {runs} runs: {growth}")
    assert min(growth) < 8 * runs


def test_nothing_is_reported_as_leaked_at_exit():
    source = """
        asyncio.run(two_runs())
        with TarvonContext("on the embedded store") as run:
            work(run)
        TarvonContext("left to the finalizer").__enter__()
    """
    assert succeeds(ONE_OF_EVERYTHING + textwrap.dedent(source)).stderr == ""


def start_flush(run):
    run.flushing = run.flush()
    run.flushing.send(None)


CYCLES = {
    "handler": lambda run: setattr(run, "_on_policy_block", lambda _: run),
    "client": lambda run: setattr(run.client, "run", run),
    "attribute": lambda run: setattr(run, "itself", run),
    "parent": lambda run: setattr(run, "_parent_ctx_ref", run),
    "record": lambda run: run.record_step("step", {"run": run}),
    "signal": lambda run: run.set_memory_state(memory_items=[{"run": run}]),
    "human turn": lambda run: setattr(run, "turn", run.human_turn(metadata={"run": run})),
    "pause": lambda run: setattr(run, "pausing", run.pause()),
    "suspended flush": lambda run: (run.record_step("step"), start_flush(run)),
}


@pytest.mark.parametrize("kind", [TarvonContext, type("Subclass", (TarvonContext,), {})])
@pytest.mark.parametrize("tie", CYCLES.values(), ids=CYCLES)
def test_a_run_in_a_reference_cycle_is_collected(kind, tie):
    # The collector clears weak references even to what it then fails to free.
    marker = FakeClient()
    references = sys.getrefcount(marker)
    with kind("agent", client=FakeClient(), mid_execution_governance=False) as run:
        run.user_group = marker
        tie(run)
    alive = weakref.ref(run)
    del run
    gc.collect()
    assert (alive(), sys.getrefcount(marker)) == (None, references)


@pytest.mark.parametrize("left", [True, False], ids=["ended", "never left"])
def test_a_very_long_chain_of_parents_is_released(left, size):
    source = """
        import weakref
        from tarvon_observe import _finalizer

        def main():
            context, first = contextvars.Context(), None
            for _ in range(length):
                run = context.run(TarvonContext, "agent", client=Sink(), enforce_policy=False)
                context.run(run.__enter__)
                first = first or weakref.ref(run)
                if left:
                    inherited = context.copy()  # as a task that the run spawns would
                    context.run(run.__exit__, None, None, None)
                    context = inherited
            _finalizer._finalize_all()
            assert (first() is None) == left  # a run that has ended is nobody's parent
            run = context = inherited = None
            gc.collect()
            print(first())

        threading.stack_size(256 * 1024)
        spawn(main).join()
    """
    assert succeeds(source, left=left, length=size(5000, 100_000)).stdout == "None\n"
