"""The finalizer, in real processes that end in every way."""

import re
import subprocess
import sys
import textwrap
import time
from signal import SIGINT, SIGTERM

import pytest

from support import run_script

PRELUDE = """
import os, sys, threading, time
from signal import SIGINT, SIGTERM, SIG_DFL, SIG_IGN, default_int_handler, raise_signal, signal
from signal import pthread_kill
signal(SIGINT, default_int_handler)
from tarvon_observe._finalizer import register, unregister

def say(word):
    os.write(1, f"{word} ".encode())

def busy_after_sigterm():  # takes the signal, as the kernel may have it do, and goes on
    time.sleep(0.2)  # once the main thread waits
    pthread_kill(threading.get_ident(), SIGTERM)
    while True:
        time.sleep(0.01)

class Run:
    def __init__(self, name, meanwhile=lambda: None):
        self.name, self.meanwhile = name, meanwhile
        register(self)

    def _emergency_finalize(self):
        self.meanwhile()
        say(self.name)
"""

# name: (script, what it prints, its exit status)
ENDINGS = {
    "exit": ("Run('outer'); unregister(Run('closed')); Run('inner')", "inner outer", 0),
    "sigterm": (
        "Run('outer'); Run('inner'); raise_signal(SIGTERM); say('alive')",
        "inner outer",
        -SIGTERM,
    ),
    "ctrl-c unwinds first": (
        """
        Run('run')
        try: raise_signal(SIGINT)
        finally: say('unwound')
        """,
        "unwound run",
        -SIGINT,
    ),
    "fatal sigint": ("signal(SIGINT, SIG_DFL); Run('run'); raise_signal(SIGINT)", "run", -SIGINT),
    "ignored signal": (
        "signal(SIGTERM, SIG_IGN); Run('run'); raise_signal(SIGTERM); say('alive')",
        "alive run",
        0,
    ),
    "application's handler": (
        "signal(SIGTERM, lambda *_: say('app')); Run('run'); raise_signal(SIGTERM); say('alive')",
        "app alive run",
        0,
    ),
    "application's handler that chains": (
        """
        Run('run')
        previous = signal(SIGTERM, lambda *args: (previous(*args), say('app')))
        raise_signal(SIGTERM)
        """,
        "app run",
        0,
    ),
    "asyncio's handler, then none": (
        """
        import asyncio
        async def main():
            stop = asyncio.Event()
            asyncio.get_running_loop().add_signal_handler(SIGTERM, stop.set)
            Run('first')
            raise_signal(SIGTERM)
            await stop.wait()
            say('stopped')
        asyncio.run(main())
        Run('second')
        raise_signal(SIGTERM)
        """,
        "stopped second first",
        -SIGTERM,
    ),
    "asyncio's handler, as a hand-off to its pool holds the signal back": (
        """
        import asyncio
        from tarvon_observe._finalizer import signals_held
        async def main():
            asyncio.get_running_loop().add_signal_handler(SIGTERM, lambda: say('handled'))
            with signals_held():
                raise_signal(SIGTERM)
            await asyncio.sleep(0.1)
            say('once')
        asyncio.run(main())
        """,
        "handled once",
        0,
    ),
    "runs on other threads only": (
        """
        thread = threading.Thread(target=Run, args=['run']); thread.start(); thread.join()
        raise_signal(SIGTERM)
        """,
        "run",
        -SIGTERM,
    ),
    # The kernel gives a signal sent to the process to any thread that takes it, and Python runs
    # the handler on the main thread only, once it runs Python again.
    "sigterm that another thread takes while the main one sleeps": (
        """
        Run('run')
        threading.Thread(target=busy_after_sigterm, daemon=True).start()
        time.sleep(600)
        """,
        "run",
        -SIGTERM,
    ),
    "sigterm that another thread takes while the main one waits for a lock": (
        """
        Run('run')
        lock = threading.Lock(); lock.acquire()
        threading.Thread(target=busy_after_sigterm, daemon=True).start()
        lock.acquire()
        """,
        "run",
        -SIGTERM,
    ),
    # Our handler set again, by the program putting it back or by the package claiming it anew,
    # is Python's alone at first: the next start stands in front of it once more, on any thread.
    "sigterm that another thread takes once the program put our handler back": (
        """
        previous = signal(SIGTERM, lambda signum, frame: None); signal(SIGTERM, previous)
        threading.Thread(target=lambda: (Run('run'), busy_after_sigterm()), daemon=True).start()
        time.sleep(600)
        """,
        "run",
        -SIGTERM,
    ),
    "sigterm that another thread takes once the package claimed the signal again": (
        """
        signal(SIGTERM, SIG_DFL)
        Run('run')
        threading.Thread(target=busy_after_sigterm, daemon=True).start()
        time.sleep(600)
        """,
        "run",
        -SIGTERM,
    ),
    # A native handler set in front of ours since, which passes the signal on to what it replaced:
    # the next start must not stand in front of it in turn.
    "sigterm through a native handler that passes it on to ours": (
        """
        import faulthandler
        Run('first')
        faulthandler.register(SIGTERM, chain=True, file=open(os.devnull, 'w'))
        Run('second')
        raise_signal(SIGTERM)
        """,
        "second first",
        -SIGTERM,
    ),
    "sigterm that another thread takes with no run open": (
        """
        threading.Thread(target=busy_after_sigterm, daemon=True).start()
        time.sleep(600)
        """,
        "",
        -SIGTERM,
    ),
    "a thread cannot claim the signal": (
        """
        signal(SIGTERM, SIG_DFL)
        threading.Thread(target=lambda: (Run('run'), say('registered'))).start()
        """,
        "registered run",
        0,
    ),
    "failing runs": ("Run('outer'); Run('a', lambda: 1 / 0); Run('b', lambda: 1 / 0)", "outer", 0),
    "ctrl-c waits for the finalize": (
        """
        Run('outer'); Run('inner', lambda: raise_signal(SIGINT))
        try: raise_signal(SIGTERM)
        finally: say('unwound')
        """,
        "inner outer",
        -SIGTERM,
    ),
    "ctrl-c during exit takes effect afterwards": (
        "Run('outer'); Run('inner', lambda: raise_signal(SIGINT))",
        "inner outer",
        0,
    ),
    "second signal": (
        """
        signal(SIGINT, SIG_DFL)
        Run('outer'); Run('inner', lambda: raise_signal(SIGINT))
        raise_signal(SIGTERM)
        """,
        "inner outer",
        -SIGTERM,
    ),
    "signal during exit": (
        "Run('outer'); Run('inner', lambda: raise_signal(SIGTERM))",
        "inner outer",
        -SIGTERM,
    ),
    "an interrupt as the finalize begins": (
        """
        import tarvon_observe._finalizer as finalizer
        real = finalizer._hold_signals
        def interrupted(*_):
            finalizer._hold_signals = real
            raise KeyboardInterrupt
        finalizer._hold_signals = interrupted
        Run('run')
        try: finalizer._finalize_all()
        except KeyboardInterrupt: say('interrupted')
        """,
        "interrupted run",
        0,
    ),
    "a signal held as the finalize at exit begins, with no run open": (
        """
        import tarvon_observe._finalizer as finalizer
        real = finalizer._finalize_all
        def signalled():
            finalizer._finalize_all = real
            raise_signal(SIGTERM)
            real()
        finalizer._finalize_all = signalled
        signal(SIGTERM, lambda *_: say('app'))
        """,
        "app",
        0,
    ),
    "ctrl-c held by a hold inside another": (
        """
        from tarvon_observe._finalizer import signals_held
        try:
            with signals_held():
                with signals_held():
                    raise_signal(SIGINT); say('inner')
                say('outer')
            say('never')
        except KeyboardInterrupt: say('interrupted')
        """,
        "inner outer interrupted",
        0,
    ),
    "handler set while ctrl-c is held": (
        """
        from tarvon_observe._finalizer import signals_held
        with signals_held():
            raise_signal(SIGINT); say('held')
            signal(SIGINT, lambda *_: say('app'))
        raise_signal(SIGINT); say('alive')
        """,
        "held app app alive",
        0,
    ),
    "forked child": (
        """
        Run('parent')
        if os.fork(): os.wait()
        else: Run('child')
        """,
        "child parent",
        0,
    ),
    "child terminated at birth": (
        """
        Run('parent')
        for _ in range(20):
            if (child := os.fork()) == 0:
                time.sleep(2); say('survived'); os._exit(0)
            os.kill(child, SIGTERM); os.wait()
        raise_signal(SIGTERM)
        """,
        "parent",
        -SIGTERM,
    ),
}


@pytest.mark.parametrize(("script", "output", "status"), ENDINGS.values(), ids=ENDINGS)
def test_ending(script, output, status):
    process = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (process.stdout.strip(), process.returncode) == (output, status), process.stderr


# A pool's worker that is told to stop as it starts, or a service stopped as it starts: SIGTERM
# comes while the extension is being loaded, after the package's handler is in.
SIGTERM_WHILE_THE_EXTENSION_LOADS = """
import signal, sys

class Signalling:
    def find_spec(self, name, path=None, target=None):
        if "tarvon_observe.context" in sys.modules and "tarvon_observe._finalizer" in sys.modules:
            sys.meta_path.remove(self)
            signal.raise_signal(signal.SIGTERM)

sys.meta_path.insert(0, Signalling())
import tarvon_observe
print("alive")
"""


def test_sigterm_while_the_extension_loads_ends_the_process_by_it_quietly():
    process = run_script(SIGTERM_WHILE_THE_EXTENSION_LOADS, timeout=60)
    assert (process.returncode, process.stdout, process.stderr) == (-SIGTERM, "", "")


# A server that loads the agent's code as a request comes in, on a thread of its own: only the
# main thread can set the handler, and it does as it next runs Python.
IMPORTED_ON_ANOTHER_THREAD = """
import os, threading, time
from signal import SIGTERM, SIG_DFL, getsignal

def serve():
    from tarvon_observe._finalizer import register

    class Run:
        def _emergency_finalize(self):
            os.write(1, b"run")

    register(Run())
    deadline = time.monotonic() + 10
    while getsignal(SIGTERM) == SIG_DFL and time.monotonic() < deadline:
        time.sleep(0.01)
    os.kill(os.getpid(), SIGTERM)
    time.sleep(600)

threading.Thread(target=serve, daemon=True).start()
while True:
    time.sleep(0.01)
"""


def test_sigterm_after_the_package_was_first_imported_on_another_thread_finalizes_the_runs():
    process = run_script(IMPORTED_ON_ANOTHER_THREAD, timeout=60)
    assert (process.stdout, process.returncode) == ("run", -SIGTERM), process.stderr


LATE_RUN = """
import os, threading, time
from signal import SIGTERM, raise_signal
from tarvon_observe import TarvonContext
from tarvon_observe.client import TarvonObserveClient

class Client(TarvonObserveClient):
    def complete_run_sync(self, **end):  # where a finalizer of the user's may run, and open a run
        time.sleep(pause)
        with TarvonContext("late", "flow"):
            pass
        return super().complete_run_sync(**end)
"""

# Where the end of the process waits for the thread that starts the run: waiting there in turn for
# the end would never end.
LATE_RUNS = {
    "by the finalize, on the main thread": (
        """
        TarvonContext("outer", "flow", client=Client()).__enter__()
        raise_signal(SIGTERM)
        """,
        0,
        {"outer": "interrupted", "late": "success"},
    ),
    "inside an exit on another thread": (
        """
        def worker():
            with TarvonContext("worker", "flow", client=Client()):
                pass
        threading.Thread(target=worker).start()
        time.sleep(0.1)
        raise_signal(SIGTERM)  # as the exit's completion waits
        """,
        0.3,
        {"worker": "success", "late": "success"},
    ),
}


@pytest.mark.parametrize(("script", "pause", "runs"), LATE_RUNS.values(), ids=LATE_RUNS)
def test_a_run_that_a_finalizer_opens_where_the_end_waits_for_it_is_stored(
    stored, script, pause, runs
):
    program = f"pause = {pause}\n{LATE_RUN}\n{textwrap.dedent(script)}\ntime.sleep(60)"
    process = subprocess.run([sys.executable, "-c", program], timeout=60, capture_output=True)
    assert process.returncode == -SIGTERM, process.stderr
    found = stored("SELECT agent_name, status FROM runs")
    assert {row["agent_name"]: row["status"] for row in found} == runs


# Many tasks of one loop are in their exits, all on the main thread, as SIGTERM comes: the end of
# each lets the next end the process, and each must be waited for once, not once more for every one
# that ended before it.
EXITS_OF_MANY_TASKS = """
import asyncio, sys, time
from signal import SIGTERM, raise_signal
import tarvon_observe
from tarvon_observe import TarvonContext

def slow_at_exit(checkpoint, facts):
    if checkpoint == "post_execution":
        time.sleep(0.1)

tarvon_observe.init(policy=slow_at_exit)
tasks = int(sys.argv[1])
left = [tasks]

async def agent(number):
    async with TarvonContext("agent", inputs={"number": number}) as run:
        run.record_step("work")
        left[0] -= 1
        if not left[0]:
            asyncio.get_running_loop().call_later(0.05, raise_signal, SIGTERM)

async def main():
    await asyncio.gather(*map(agent, range(tasks)))
    await asyncio.sleep(60)

asyncio.run(main())
"""


@pytest.mark.parametrize("tasks", [1, 60])
def test_exits_of_many_tasks_under_way_as_sigterm_comes_end_and_the_process_dies(stored, tasks):
    process = subprocess.run(
        [sys.executable, "-c", EXITS_OF_MANY_TASKS, str(tasks)],
        timeout=30,
        capture_output=True,
        text=True,
    )
    assert process.returncode == -SIGTERM, process.stderr[-2000:]
    assert stored("SELECT status, count(*) AS runs FROM runs GROUP BY status") == [
        {"status": "success", "runs": tasks}
    ]
    assert stored("SELECT count(*) AS steps FROM steps") == [{"steps": tasks}]


# A thread's start is under way as the finalize comes to its run, and ends while the finalize
# completes the main thread's: the finalize must come back for it.
START_THAT_ENDS_MEANWHILE = """
import threading
from signal import SIGTERM, raise_signal
from tarvon_observe import TarvonContext
from tarvon_observe.client import TarvonObserveClient

starting, go, entered = threading.Event(), threading.Event(), threading.Event()

class Client(TarvonObserveClient):
    def start_run_sync(self, **start):
        if start["agent_name"] == "worker":
            starting.set()
            go.wait(10)
        return super().start_run_sync(**start)

    def complete_run_sync(self, **end):
        go.set()
        entered.wait(10)
        return super().complete_run_sync(**end)

def worker():
    with TarvonContext("worker", "flow", client=Client()):
        entered.set()
        threading.Event().wait()

TarvonContext("main", "flow", client=Client()).__enter__()
threading.Thread(target=worker, daemon=True).start()
starting.wait(10)
"""


@pytest.mark.parametrize(
    ("ending", "status"), [("", 0), ("raise_signal(SIGTERM)", -SIGTERM)], ids=["exit", "sigterm"]
)
def test_a_run_whose_start_ends_while_the_finalize_completes_another_is_completed(
    stored, ending, status
):
    program = START_THAT_ENDS_MEANWHILE + ending
    process = subprocess.run([sys.executable, "-c", program], timeout=60, capture_output=True)
    assert process.returncode == status, process.stderr
    found = stored("SELECT agent_name, status FROM runs")
    assert {row["agent_name"]: row["status"] for row in found} == {
        "main": "interrupted",
        "worker": "interrupted",
    }


# Two exits wait, the newer held by nothing but `holder`. A collection made while the marks are read
# lets it go, which ends its mark there and then: the first, second or third of them, at each step.
MARKS_READ_AS_ONE_ENDS = """
import asyncio, gc, itertools, sys, weakref
sys.path.insert(0, "tests")
from support import FakeClient
from tarvon_observe import TarvonContext
import tarvon_observe.context as extension

loop = asyncio.new_event_loop()

class Keepsake:
    pass

class Waiting(FakeClient):
    def __getattr__(self, name):
        if name != "complete_run":
            return super().__getattr__(name)
        async def complete_run(**_):
            await asyncio.Future(loop=loop)
        return complete_run

def waiting_exit():
    run = TarvonContext(agent_name="agent", client=Waiting())
    loop.run_until_complete(run.__aenter__())
    exit = run.__aexit__(None, None, None).__await__()
    next(exit)
    return run, exit

def let_go_at(nth):
    collections = itertools.count(1)
    return lambda phase, _: phase == "start" and next(collections) == nth and holder.clear()

for threshold, nth, made in itertools.product(range(4), range(1, 4), range(3)):
    older, kept_exit = waiting_exit()
    newer, exit = waiting_exit()
    holder = [exit]
    del exit
    keepsake = Keepsake()
    gc.collect()
    padding = [[] for _ in range(made)]  # so that a collection starts at each step in turn
    gc.callbacks.append(let_go_at(nth))
    gc.set_threshold(threshold)
    if sys.argv[1] == "read":
        outcome = any(run is older for run, _ in extension._marks_under_way())
    else:
        extension._keep_with_mark(newer, keepsake)
    ref = weakref.ref(keepsake)
    del keepsake
    gc.set_threshold(700)
    gc.callbacks.clear()
    if sys.argv[1] == "keep":
        holder.clear()
        outcome = ref() is None  # let go as its mark ended, whenever that was
    print(outcome, end=" ")
    del kept_exit, holder
"""


@pytest.mark.parametrize("use", ["read", "keep"])
def test_the_marks_stay_whole_while_a_collection_ends_one_as_they_are_used(use):
    process = subprocess.run(
        [sys.executable, "-c", MARKS_READ_AS_ONE_ENDS, use],
        timeout=60,
        capture_output=True,
        text=True,
    )
    assert (process.returncode, set(process.stdout.split())) == (0, {"True"}), process.stderr


# Runs that finalizers open in the collection that the interpreter makes as it ends, when the
# package's own threads are first asked for: the store's copy of its log, or the tracing flush.
RUNS_FROM_THE_LAST_COLLECTION = """
import gc, sys
from tarvon_observe import TarvonContext, _store

if sys.argv[1] == "a copy of the log falls due":
    _store._COMMITS_PER_CHECKPOINT = 16
    with TarvonContext("first"):
        pass
else:
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    trace.set_tracer_provider(TracerProvider())

class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        with TarvonContext("collected") as run:
            run.record_step("step")

gc.set_threshold(100_000)  # left for the interpreter's last collection
for _ in range(40):
    Cycle()
"""


@pytest.mark.parametrize("first", ["a copy of the log falls due", "the tracing flush"])
def test_runs_that_finalizers_open_as_the_interpreter_ends_are_stored_and_the_process_ends(
    stored, first
):
    """No thread of the package's starts then: before 3.12 it never runs, and the start waits."""
    process = run_script(RUNS_FROM_THE_LAST_COLLECTION, args=[first], timeout=30)
    assert process.returncode == 0, process.stderr[-2000:]
    runs = stored("SELECT status FROM runs WHERE agent_name = 'collected'")
    assert runs == [{"status": "success"}] * 40
    assert stored("SELECT count(*) AS steps FROM steps") == [{"steps": 40}]


# An object that a module's globals hold is let go only after the interpreter has emptied
# `sys.modules`, and so is every cycle once the collector is off: its finalizer's run can find no
# module by name. The store may have to be opened again then, since the end closes it, or for the
# first time.
RUNS_AFTER_THE_MODULES_ARE_LET_GO = """
import atexit, gc, sys

def reopen():
    with TarvonContext("reopens"):
        pass

if sys.argv[1] == "the store opened again at the end":
    atexit.register(reopen)  # before the package's own handler, so that it comes after it
from tarvon_observe import TarvonContext

HOW = sys.argv[2]  # the interpreter's end clears `sys.argv` first
kept = []

class Agent:
    def __del__(self):
        run = TarvonContext("let go", mid_execution_governance=HOW == "governed")
        run.__enter__()
        for position in range(5):
            run.record_step(f"step {position}")
        if HOW == "left open":
            kept.append(run)
        else:
            run.__exit__(None, None, None)

if sys.argv[1] == "the store opened before":
    with TarvonContext("first"):
        pass
gc.disable()
agent = Agent()
"""


@pytest.mark.parametrize(
    "store", ["never opened", "the store opened before", "the store opened again at the end"]
)
@pytest.mark.parametrize(
    ("how", "status", "steps", "spans"),
    [
        ("governed", "success", 5, 6),
        ("ungoverned", "success", 5, 6),
        # completed at its start, as any run that starts once the end has finalized the runs
        ("left open", "interrupted", 0, 0),
    ],
)
def test_runs_that_finalizers_open_once_the_modules_are_let_go_are_stored_and_ended(
    stored, store, how, status, steps, spans
):
    process = run_script(RUNS_AFTER_THE_MODULES_ARE_LET_GO, args=[store, how], timeout=30)
    assert process.returncode == 0, process.stderr[-2000:]
    assert "Error" not in process.stderr, process.stderr[-2000:]
    runs = stored(
        "SELECT status, (SELECT count(*) FROM steps WHERE steps.run_id = runs.run_id) AS steps,"
        " (SELECT count(*) FROM spans WHERE spans.run_id = runs.run_id) AS spans"
        " FROM runs WHERE agent_name = 'let go'"
    )
    assert runs == [{"status": status, "steps": steps, "spans": spans}]


# Finalizers in the interpreter's last collection that open runs which ask for an answer from
# elsewhere, which the package waits for on a thread of its own.
ANSWERS_ASKED_FOR_IN_THE_LAST_COLLECTION = """
import gc, sys
import tarvon_observe
from tarvon_observe import PolicyCheckResult, TarvonContext

def blocked_at_entry(checkpoint, facts):
    return PolicyCheckResult("block", "ask first") if checkpoint == "pre_execution" else None

async def approve(error):
    return True

if sys.argv[1] == "an asynchronous approval":
    tarvon_observe.init(policy=blocked_at_entry, on_policy_block=approve)

class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        try:
            with TarvonContext("collected") as run:
                run.remember_semantic(slot_name="facts", content="the moon")
        except RuntimeError as error:
            print(type(error).__name__, flush=True)

with TarvonContext("first"):  # approved, and the store made
    pass
gc.set_threshold(100_000)
for _ in range(3):
    Cycle()
"""


@pytest.mark.parametrize(
    ("asked", "printed", "runs"),
    [
        ("an asynchronous approval", ["RuntimeError"] * 3, []),
        ("an embedding", [], [{"status": "success"}] * 3),
    ],
)
def test_answers_asked_for_as_the_interpreter_ends_fail_and_the_process_ends(
    stored, monkeypatch, asked, printed, runs
):
    """No thread can wait for them then: before 3.12 its start would wait for ever."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")  # never reached
    process = subprocess.run(
        [sys.executable, "-c", ANSWERS_ASKED_FOR_IN_THE_LAST_COLLECTION, asked],
        timeout=30,
        capture_output=True,
        text=True,
    )
    assert (process.returncode, process.stdout.split()) == (0, printed), process.stderr[-2000:]
    assert "never awaited" not in process.stderr
    assert stored("SELECT status FROM runs WHERE agent_name = 'collected'") == runs
    assert stored("SELECT count(*) AS facts FROM semantic_facts") == [{"facts": 0}]


# The process's first run is made on a daemon thread, which the interpreter's end stops wherever it
# is: here, inside any import of the package's that the run makes, or inside the load of the price
# list for its first call. Runs that finalizers open in the last collection then make the same
# calls.
FIRST_RUN_STOPPED_IN_AN_IMPORT = """
import gc, importlib.util, sys, threading
from tarvon_observe import TarvonContext

class Stopped:
    def find_spec(self, name, path=None, target=None):
        if name.startswith(sys.argv[1]) and threading.current_thread() is worker:
            if sys.argv[1] == "tarvon_observe":
                threading.Event().wait()
            return importlib.util.spec_from_loader(name, self)  # stopped in the module's body

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        threading.Event().wait()

def use(run):
    run.record_llm_call(model="gpt-4o", tokens_in=1, tokens_out=1, prompt_preview="hi")
    run.record_step("step")
    run.set_result({"answer": "a@example.com"})

def work():
    with TarvonContext("worker") as run:
        use(run)

class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        with TarvonContext("collected") as run:
            use(run)

sys.meta_path.insert(0, Stopped())
worker = threading.Thread(target=work, daemon=True)
worker.start()
worker.join(1)
gc.set_threshold(100_000)  # left for the interpreter's last collection
for _ in range(5):
    Cycle()
"""


@pytest.mark.parametrize("stopped_in", ["tarvon_observe", "genai_prices"])
def test_runs_of_the_last_collection_do_not_wait_for_an_import_of_a_thread_stopped_in_it(
    stored, stopped_in
):
    process = run_script(FIRST_RUN_STOPPED_IN_AN_IMPORT, args=[stopped_in], timeout=30)
    assert process.returncode == 0, process.stderr[-2000:]
    runs = stored("SELECT agent_name, status FROM runs WHERE agent_name = 'collected'")
    assert runs == [{"agent_name": "collected", "status": "success"}] * 5


# The price list loaded, then a thread stopped in the load of a module of its own, and finalizers
# that price calls in the interpreter's last collection.
PRICED_WHILE_A_THREAD_IS_STOPPED_IN_ANOTHER_LOAD = """
import gc, importlib.util, sys, threading
from tarvon_observe import TarvonContext

class Stopped:
    def find_spec(self, name, path=None, target=None):
        if name == "plugin":
            return importlib.util.spec_from_loader(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        threading.Event().wait()

class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        with TarvonContext("collected") as run:
            run.record_llm_call(model="gpt-4o-mini", tokens_in=1000, tokens_out=1000)

with TarvonContext("first") as run:
    run.record_llm_call(model="gpt-4o", tokens_in=1000, tokens_out=1000)
sys.meta_path.insert(0, Stopped())
worker = threading.Thread(target=__import__, args=("plugin",), daemon=True)
worker.start()
worker.join(0.5)
gc.set_threshold(100_000)  # left for the interpreter's last collection
for _ in range(3):
    Cycle()
"""


def test_a_price_list_loaded_already_prices_the_calls_of_the_last_collection(stored):
    """Only a load can wait for a thread that the end stopped: one of an unrelated module leaves
    the calls priced once the price list is in."""
    process = run_script(PRICED_WHILE_A_THREAD_IS_STOPPED_IN_ANOTHER_LOAD, timeout=30)
    assert process.returncode == 0, process.stderr[-2000:]
    costs = stored("SELECT cost FROM llm_calls WHERE model = 'gpt-4o-mini'")
    assert len(costs) == 3
    assert all(row["cost"] > 0 for row in costs)


# Runs whose client could not take their steps at exit, and whose every send times out once the
# process ends, as a service does that went away with the network.
UNREACHABLE_AT_THE_END = """
import os, re, sys, time
from signal import SIGTERM
from tarvon_observe import TarvonContext, _finalizer
from tarvon_observe.client import TarvonObserveClient

_finalizer._PATIENCE_S = 2.0  # as the wait for another client's sends, shortened
ending = False

class Unreachable(TarvonObserveClient):
    def record_steps_sync(self, **records):
        if ending:
            time.sleep(1)
        raise ConnectionError("unreachable")

client = Unreachable()
for number in range(15):
    with TarvonContext("agent", client=client, mid_execution_governance=False) as run:
        run.record_step("step")
ending = True
if sys.argv[1] == "SIGTERM":
    os.kill(os.getpid(), SIGTERM)
    time.sleep(60)
"""


@pytest.mark.parametrize(("end", "status"), [("interpreter exit", 0), ("SIGTERM", -SIGTERM)])
def test_what_another_client_could_not_take_at_exit_is_tried_again_for_a_while_only(
    stored, end, status
):
    """Each exit's steps are tried again as the process ends, but the sends of a client other than
    the package's own share the wait that the end gives such a client, and what they leave is
    named as lost."""
    began = time.monotonic()
    process = run_script(UNREACHABLE_AT_THE_END, args=[end], timeout=60)
    took = time.monotonic() - began
    assert process.returncode == status, process.stderr[-2000:]
    # Fifteen sends of a second each, one after another, kept the process for fifteen seconds.
    assert took < 8
    lost = re.findall(r"Lost as the process ended, for run \w+: 1 step\n", process.stderr)
    assert len(lost) == 15
    assert stored("SELECT status FROM runs") == [{"status": "success"}] * 15


# A run forks, and its child records into the run that it inherited until SIGTERM ends it. The
# client fails in the child only where the case says.
CHILD_IN_AN_INHERITED_RUN = """
import multiprocessing, os, sys, time
from signal import SIGKILL, SIGTERM
from tarvon_observe import TarvonContext, TarvonObserveClient

STEPS = 6
parent = os.getpid()

class Client(TarvonObserveClient):
    def record_steps_sync(self, **records):
        if (os.getpid() != parent and failing_in_the_child) or failing_for_now:
            raise ConnectionError("unreachable")
        return super().record_steps_sync(**records)

    def complete_run_sync(self, **end):
        if os.getpid() != parent:
            os.write(2, b"completed by the child\\n")
        return super().complete_run_sync(**end)

def record(number):
    run.record_step(f"child {number}")
    if flushed and number % 3 == 1:  # the middle step of each worker's half
        run.flush_sync()
    return number

def recorded(numbers):
    for number in numbers:
        record(number)
    os.write(told, b"+")
    while True:  # in short sleeps, so that a signal that comes just before one is not put off
        time.sleep(0.05)

def forked():
    if (child := os.fork()) == 0:
        try:
            recorded(range(0 if sys.argv[2] == "idle" else STEPS))
        finally:
            os._exit(1)
    os.read(ready, 1)
    os.kill(child, SIGTERM)
    for _ in range(1000):
        if (ended := os.waitpid(child, os.WNOHANG))[0]:
            return [os.waitstatus_to_exitcode(ended[1])]
        time.sleep(0.01)
    os.kill(child, SIGKILL)
    return ["still alive"]

def pooled():
    # Each worker records its half and waits, until the pool's exit terminates it.
    with multiprocessing.get_context("fork").Pool(2) as pool:
        workers = list(pool._pool)
        halves = [range(STEPS // 2), range(STEPS // 2, STEPS)]
        pool.map_async(recorded, halves, chunksize=1)
        os.read(ready, 1), os.read(ready, 1)
    pool.join()
    return sorted({worker.exitcode for worker in workers})

failing_in_the_child = sys.argv[2] == "failing"
flushed = sys.argv[2] == "flushed"
ready, told = os.pipe()
# What an earlier exit could not store is the parent's to send as it ends, and never the child's.
failing_for_now = True
with TarvonContext("earlier", client=Client(), mid_execution_governance=False) as earlier:
    earlier.record_step("left over")
failing_for_now = False
with TarvonContext("parent", client=Client(), mid_execution_governance=False) as run:
    run.record_step("parent")
    ended = forked() if sys.argv[1] == "fork" else pooled()
print(*ended)
"""

# name: (how the child is made, what its client does, the steps and the spans that the child
# stores, what is warned of)
CHILDREN_IN_AN_INHERITED_RUN = {
    "forked, at rest": ("fork", "", (6, 6), None),
    "forked, after a flush": ("fork", "flushed", (6, 6), None),
    "a fork pool, terminated": ("pool", "", (6, 6), None),
    "a fork pool, terminated after a flush": ("pool", "flushed", (6, 6), None),
    "forked, recording nothing": ("fork", "idle", (0, 0), None),
    "forked, with steps that fail in the child": ("fork", "failing", (0, 6), "6 steps"),
}


@pytest.mark.parametrize(
    ("how", "client", "steps", "lost"),
    CHILDREN_IN_AN_INHERITED_RUN.values(),
    ids=CHILDREN_IN_AN_INHERITED_RUN,
)
def test_what_a_child_records_into_an_inherited_run_outlives_sigterm(
    stored, how, client, steps, lost
):
    """The child's finalize sends what it recorded into its parent's run, once, or names it as lost,
    and leaves the run to its parent, which completes it with its own records."""
    process = run_script(CHILD_IN_AN_INHERITED_RUN, args=[how, client], timeout=60)
    assert (process.returncode, process.stdout) == (0, f"{-SIGTERM}\n"), process.stderr
    warned = re.findall(r"Lost as the process ended, for run \w+: (.*)\n", process.stderr)
    assert warned == ([lost] if lost else [])
    assert "completed by the child" not in process.stderr
    assert stored("SELECT status FROM runs") == [{"status": "success"}] * 2
    for table, name, count in ("steps", "step_name", steps[0]), ("spans", "name", steps[1]):
        rows = stored(f"SELECT {name} FROM {table} WHERE {name} LIKE '%child%' ORDER BY {name}")
        assert [row[name] for row in rows] == [f"child {number}" for number in range(count)]
    for name in "parent", "left over":
        assert stored("SELECT step_name FROM steps WHERE step_name = ?", name) == [
            {"step_name": name}
        ]


# A run is still open as the process ends, and its client refuses, once, what the finalize sends it
# of one kind.
REFUSED_ONCE_AT_THE_END = """
import os, sys, time
from signal import SIGTERM
from tarvon_observe import PolicyViolationError, TarvonContext, TarvonObserveClient

refusing = sys.argv[2]

class Client(TarvonObserveClient):
    def record_steps_sync(self, **records):
        refuse("steps")
        return super().record_steps_sync(**records)

    def record_spans_sync(self, **records):
        refuse("spans")
        return super().record_spans_sync(**records)

    def complete_run_sync(self, **end):
        refuse("completion")
        return super().complete_run_sync(**end)

def refuse(kind):
    global refusing
    if kind == refusing:
        refusing = None
        if kind == "completion":
            raise PolicyViolationError("no end without review")
        raise ConnectionError("unreachable for now")

run = TarvonContext("open", client=Client(), mid_execution_governance=False).__enter__()
for number in range(5):
    run.record_step(f"step {number}")
if sys.argv[1] == "SIGTERM":
    os.kill(os.getpid(), SIGTERM)
    time.sleep(60)
"""

INTERRUPTED = (
    "interrupted",
    "process interrupted before run completion (atexit/SIGTERM)",
    "Interrupted",
)

# refused: (how the run is stored, the steps stored, what is named as lost)
REFUSALS = {
    "steps": (INTERRUPTED, 0, ["5 steps"]),
    "spans": (INTERRUPTED, 5, ["5 spans"]),
    "completion": (("blocked", "no end without review", "PolicyViolationError"), 5, []),
}


@pytest.mark.parametrize(("end", "status"), [("interpreter exit", 0), ("SIGTERM", -SIGTERM)])
@pytest.mark.parametrize(
    ("refused", "ending", "steps", "lost"),
    [(refused, *case) for refused, case in REFUSALS.items()],
    ids=REFUSALS,
)
def test_a_refusal_as_the_process_ends_leaves_the_run_completed(
    stored, end, status, refused, ending, steps, lost
):
    """The finalize goes on past a send that fails, to the other kinds and to the completion, and
    names only what it could not send; a completion that a policy refuses is made again, as
    blocked, as exit does."""
    process = run_script(REFUSED_ONCE_AT_THE_END, args=[end, refused], timeout=60)
    assert process.returncode == status, process.stderr[-2000:]
    warned = re.findall(r"Lost as the process ended, for run \w+: (.*)\n", process.stderr)
    assert warned == lost
    assert stored("SELECT status, error, error_type FROM runs") == [
        dict(zip(["status", "error", "error_type"], ending, strict=True))
    ]
    assert stored("SELECT count(*) AS n FROM steps") == [{"n": steps}]
