"""What recording costs, as ratios to other ways of doing the same work. Run it with `make bench`.

The two sides of a row take turns in one process with the collector on, and the median round of each
is reported. Unless a row says otherwise there is no tracer provider, logging is at WARNING, mid-run
governance is off, scrubbing and the gates are on, and the client does nothing.

Words given on the command line select the rows that contain them.
"""

import gc
import json
import logging
import os
import platform
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
import tracemalloc
from contextlib import ExitStack, closing, contextmanager
from contextvars import ContextVar
from functools import partial
from itertools import cycle, islice, repeat
from pathlib import Path
from pydoc_data.topics import topics

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExporter, SpanExportResult
from tarvon_observe.context import _safe_json_payload

from tarvon_observe import PolicyCheckResult, RunInfo, TarvonContext, _store
from tarvon_observe.decisions.local_eval import redact_value

ROUNDS = 21

# English with some code and numbers in it, as a chat has: Python's own reference manual.
PROSE = " ".join(" ".join(topics[name] for name in sorted(topics)).split())

# Texts that keep starting something that looks like a secret.
HOSTILE = ["sk-", "eyJ", "1", "1.", "1 ", "1-", ":", "a:", "@", "a@a.", "Bearer ", "-----BEGIN "]
HOSTILE += [
    "xoxe.",
    "ops_eyJ",
    "AKIA",
    "A3-ABCDEF-",
    "hooks.slack.com/services/",
    "a.webhook.office.com/",
]


class IdleClient:
    config = None

    def check_policy_sync(self, **_):
        return ALLOWED

    def start_run_sync(self, **_):
        return STARTED

    def _ignore(self, **_):
        return None

    complete_run_sync = record_llm_calls_sync = record_steps_sync = _ignore
    record_scores_sync = record_spans_sync = _ignore


ALLOWED, STARTED, IDLE = PolicyCheckResult(), RunInfo("run", "workflow"), IdleClient()
SDK = TracerProvider(shutdown_on_exit=False)
TRACER = SDK.get_tracer("benchmark")


class Discarding(SpanExporter):
    def export(self, spans):
        return SpanExportResult.SUCCESS


BATCHED = TracerProvider(shutdown_on_exit=False)
BATCHED.add_span_processor(BatchSpanProcessor(Discarding()))
PARENTS = ContextVar("parents", default=())


class BareRecorder:
    """The least that Python can do to make the same two records: no mirror span, log or check."""

    def __init__(self):
        self.lock = threading.Lock()
        self.position = 0
        self.start_ms = time.monotonic() * 1000
        self.steps = []
        self.spans = []

    def record_step(self, step_name, output=None, *, kind="chain", attributes=None):
        parents = PARENTS.get()
        with self.lock:
            self.position += 1
            self.steps.append(
                {"step_name": step_name, "output": output or {}, "position": self.position}
            )
            self.spans.append(
                {
                    "name": step_name,
                    "kind": kind,
                    "status": "ok",
                    "duration_ms": None,
                    "position": self.position,
                    "start_offset_ms": int(time.monotonic() * 1000 - self.start_ms),
                    "parent_position": parents[-1] if parents else None,
                    "attributes": attributes or {},
                    "input_data": None,
                    "output_data": output or None,
                }
            )


def idle_run():
    return TarvonContext("agent", client=IDLE, mid_execution_governance=False)


def seconds_each(action, times):
    gc.collect()
    start = time.perf_counter()
    for _ in repeat(None, times):
        action()
    return (time.perf_counter() - start) / times


def compare(ours, theirs, times=2000):
    """Each side is a context manager that sets a round up and yields the action to be timed."""
    rounds = ([], [])
    for _ in range(ROUNDS):
        for side, results in zip((ours, theirs), rounds, strict=True):
            with side() as action:
                results.append(seconds_each(action, times))
    return tuple(statistics.median(results) * 1e6 for results in rounds)


@contextmanager
def just(action):
    yield action


def in_run(action, new_run=idle_run):
    @contextmanager
    def side():
        with new_run() as run:
            yield partial(action, run)

    return side


def step(recorder):
    recorder.record_step("plan")


def sdk_span():
    TRACER.start_span("step plan", attributes={"step.name": "plan", "step.position": 1}).end()


def against_sdk_span(action):
    return compare(in_run(action), partial(just, sdk_span))


def steps_against_bare_python():
    @contextmanager
    def ours():
        with idle_run() as run:
            yield partial(run.record_step, "plan")

    return compare(ours, lambda: just(partial(BareRecorder().record_step, "plan")))


def tool_calls():
    return against_sdk_span(
        lambda run: run.record_tool_call(
            name="search", input={"query": "weather in Oslo"}, output="4 °C", duration_ms=120
        )
    )


def containers():
    return against_sdk_span(lambda run: run.exit_span(run.enter_span("node", kind="tool")))


def llm_calls(cost):
    chance = random.Random(0)
    reports = cycle(
        [
            (PROSE[at : at + 200], PROSE[at + 200 : at + 400], chance.randrange(1, 100_000))
            for at in range(0, 400 * 500, 400)
        ]
    )

    def call(run):
        prompt, response, tokens = next(reports)
        run.record_llm_call(
            model="gpt-4o",
            tokens_in=tokens,
            tokens_out=250,
            cost=cost,
            prompt_preview=prompt,
            response_preview=response,
        )

    return against_sdk_span(call)


def chat_history():
    roles = cycle(["user", "assistant"])
    history = [
        {"role": next(roles), "content": PROSE[at : at + 480]} for at in range(0, 128 * 480, 480)
    ]
    ours, theirs = partial(_safe_json_payload, history), partial(json.dumps, history)
    return compare(partial(just, ours), partial(just, theirs), times=50)


def empty_runs():
    def empty_run():
        with idle_run():
            pass

    return compare(partial(just, empty_run), partial(just, sdk_span))


def empty_runs_with_a_batch_processor():
    """Exit flushes the provider, which the bare trace leaves to the processor's own thread."""

    @contextmanager
    def installed():
        trace._TRACER_PROVIDER = BATCHED  # for this row only, as `set_tracer_provider` is for good
        try:
            yield empty_run
        finally:
            trace._TRACER_PROVIDER = None

    def empty_run():
        with idle_run():
            pass

    tracer = BATCHED.get_tracer("benchmark")
    attributes = {  # those of a run's span
        "gen_ai.operation.name": "invoke_agent",
        "gen_ai.agent.name": "agent",
        "tarvon.workflow.name": "agent",
        "tarvon.run.id": "0" * 32,
    }

    def bare_trace():
        with tracer.start_as_current_span("invoke_agent agent", attributes=attributes):
            pass

    return compare(installed, partial(just, bare_trace), times=500)


def steps_into_the_store():
    with tempfile.TemporaryDirectory() as folder:
        os.environ["TARVON_STORE"] = str(Path(folder, "observe.db"))
        with closing(sqlite3.connect(Path(folder, "bare.db"), isolation_level=None)) as db:
            db.executescript(
                "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                "CREATE TABLE steps (run_id, recorded_at, step_name, output, position)"
            )
            row = ("0" * 32, time.time(), "plan", "{}", 1)
            commit = partial(db.execute, "INSERT INTO steps VALUES (?, ?, ?, ?, ?)", row)
            ours = in_run(step, partial(TarvonContext, "agent"))
            return compare(ours, partial(after_our_checkpoints, commit), times=1000)


@contextmanager
def after_our_checkpoints(action):
    """The store's thread copies its log while the agent goes on. Its disk writes would slow the
    other side of a row if they were still under way."""
    with _store._Checkpointer.busy:
        yield action


def steps_into_a_full_disk(backlog=4000):
    """Each step is judged with all that the full store could not take, and that waits."""

    @contextmanager
    def full():
        with TarvonContext("agent") as run:
            db = _store._connections[_store.resolve_path(os.environ["TARVON_STORE"])]
            db.execute("PRAGMA max_page_count = 1")  # at least what it has: it cannot grow
            for _ in range(backlog):
                step(run)
            yield partial(step, run)
            db.execute("PRAGMA max_page_count = 4294967294")  # so that exit can deliver

    context_log = logging.getLogger("tarvon_observe.context")
    with tempfile.TemporaryDirectory() as folder:
        os.environ["TARVON_STORE"] = str(Path(folder, "observe.db"))
        context_log.setLevel(logging.ERROR)  # one warning a step, which would fill the screen
        try:
            return compare(full, in_run(step, partial(TarvonContext, "agent")), times=1000)
        finally:
            context_log.setLevel(logging.NOTSET)


def full_buffers():
    """Every run is kept to the end. Else the small ones alone would write to memory used before."""

    def holding(count):
        run = stack.enter_context(idle_run())
        stack.callback(run.flush_sync)  # or the span cap would cut the run, and say so
        for _ in range(count):
            step(run)
        return just(partial(step, run))

    with ExitStack() as stack, holding(100_000) as into_full:
        return compare(partial(just, into_full), partial(holding, 1000), times=500)


def hostile_text():
    """The pattern with the worst ratio."""

    def one_pattern(pattern):
        large = "".join(islice(cycle(pattern), 1_000_000))
        # Ten distinct texts: a walk converts an object that it meets twice only once.
        small = [large[start : start + 100_000] for start in range(0, 1_000_000, 100_000)]
        sides = (partial(just, partial(redact_value, text)) for text in (large, small))
        return compare(*sides, times=1)

    return max(map(one_pattern, HOSTILE), key=lambda figures: figures[0] / figures[1])


def memory_per_step(count=20_000):
    def bytes_each(recorder):
        tracemalloc.start()
        for _ in range(count):
            step(recorder)
        size, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return size / count

    with idle_run() as run:
        return bytes_each(run), bytes_each(BareRecorder())


def steps_with_the_sdk():
    trace.set_tracer_provider(SDK)  # for good, so this row comes last
    return compare(in_run(step), in_run(lambda run: sdk_span()))


ROWS = [
    ("`record_step`", "a bare Python method", 0.8, "µs", steps_against_bare_python),
    ("`record_tool_call`", "an SDK span", 1 / 8, "µs", tool_calls),
    ("`enter_span` with `exit_span`", "an SDK span", 1 / 8, "µs", containers),
    ("`record_llm_call`, cost given", "an SDK span", 1 / 4, "µs", partial(llm_calls, 0.01)),
    ("`record_llm_call`, cost estimated", "an SDK span", 1, "µs", partial(llm_calls, 0.0)),
    ("making a 64 KB chat history safe", "`json.dumps` of it", 1, "µs", chat_history),
    ("an empty run", "an SDK span", 2, "µs", empty_runs),
    (
        "an empty run, with an SDK batch processor",
        "a bare SDK trace",
        4,
        "µs",
        empty_runs_with_a_batch_processor,
    ),
    ("`record_step`, governed and stored", "a bare SQLite commit", 2, "µs", steps_into_the_store),
    ("a step with 100,000 buffered", "one with 1,000", 1.5, "µs", full_buffers),
    ("a governed step, 4,000 kept by a full disk", "one stored", 1.5, "µs", steps_into_a_full_disk),
    ("scrubbing 1 MB of hostile text", "10 times 100 KB", 1.5, "µs", hostile_text),
    ("memory for a buffered step", "Python literals", 1.1, "B", memory_per_step),
    ("`record_step` with the SDK", "the span made by hand", 1.2, "µs", steps_with_the_sdk),
]


def main(words):
    logging.basicConfig(level=logging.WARNING)
    print(f"CPython {platform.python_version()} on {platform.machine()}\n")
    print("| work | against | ours | theirs | ratio | target |\n|---|---|--:|--:|--:|--:|")
    for work, baseline, target, unit, measure in ROWS:
        if words and not any(word in work for word in words):
            continue
        ours, theirs = measure()
        missed = " (missed)" if ours / theirs > target else ""
        figures = " | ".join(f"{x:,.{2 if x < 100 else 0}f} {unit}" for x in (ours, theirs))
        print(f"| {work} | {baseline} | {figures} | {ours / theirs:.2f} | {target:g}{missed} |")


if __name__ == "__main__":
    main(sys.argv[1:])
