"""Spans that enclose other records: `enter_span` and `exit_span`."""

import asyncio
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import pytest

from support import Unprintable, ordered, raising, self_containing
from tarvon_observe import context

KIND = "openinference.span.kind"


def test_a_container_from_open_to_close(monkeypatch, run):
    clock = SimpleNamespace(monotonic=lambda: 2.25)
    run._context_start_ms = 1000.0
    with monkeypatch.context() as patch:
        patch.setattr(context, "time", clock)
        attributes = {"own": 1}
        handle = run.enter_span("search", kind="tool", attributes=attributes, input_data={"q": b""})
        opened = {
            "name": "search",
            "kind": "tool",
            "status": "ok",
            "duration_ms": None,
            "position": 1,
            "start_offset_ms": 1250,
            "parent_position": None,
            "attributes": {"own": 1, KIND: "TOOL"},
            "input_data": {"q": "<unserializable: bytes>"},
            "output_data": None,
        }
        assert ordered(run._spans) == ordered([opened])
        assert list(handle) == ["span", "position", "token", "start_ms"]
        assert attributes == {"own": 1}

        clock.monotonic = lambda: 2.26599
        run.exit_span(handle, output_data={}, status="timeout")
    closed = opened | {"status": "timeout", "duration_ms": 15, "output_data": {}}
    assert ordered(run._spans) == ordered([closed])


@pytest.mark.parametrize(
    ("kind", "given", "expected"),
    [
        ("tool", {KIND: None}, {KIND: None}),
        ("agent", None, {KIND: "AGENT"}),
        ("llm", None, {KIND: "LLM"}),
        ("retrieval", {}, {KIND: "RETRIEVER"}),
        ("embedding", None, {KIND: "EMBEDDING"}),
        ("Tool", None, {}),
    ],
)
def test_kinds(run, kind, given, expected):
    span = run.enter_span("name", kind=kind, attributes=given, input_data={})["span"]
    assert (span["attributes"], span["input_data"]) == (expected, None)
    assert run._tools_used_set == ({"name"} if kind == "tool" else set())


@pytest.mark.parametrize(
    ("closes", "parents"),
    [
        pytest.param([3, 2, 1], [2, 1, None], id="in order"),
        pytest.param([2, 3], [1, 2], id="out of order"),
        pytest.param([3, 3, 3, 3], [2, 1, None, None], id="again and again"),
    ],
)
def test_closing_restores_the_parent(run, closes, parents):
    handles = {position: run.enter_span("span") for position in (1, 2, 3)}
    assert [(span["kind"], span["parent_position"]) for span in run._spans] == [
        ("custom", None),
        ("custom", 1),
        ("custom", 2),
    ]
    for position, parent in zip(closes, parents, strict=True):
        run.exit_span(handles[position])
        assert run._current_step_position == parent


def test_a_second_close_keeps_the_duration_and_the_output(run):
    handle = run.enter_span("span")
    handle["start_ms"] += 1e9
    run.exit_span(handle, output_data={"n": 1}, status="error", exc=OSError("first"))
    handle["start_ms"] = 0
    run.exit_span(handle, exc=OSError("second"))
    span = handle["span"]
    assert (span["status"], span["duration_ms"], span["output_data"]) == ("ok", 0, {"n": 1})
    assert [event["attributes"]["exception.message"] for event in span["events"]] == ["second"]


def test_incomplete_handles(run):
    handle = run.enter_span("span")
    run.exit_span(None)
    run.exit_span({})
    record = {"duration_ms": None}
    run.exit_span({"span": record}, error="e")
    assert record == {"duration_ms": None, "status": "ok", "attributes": {"error": "e"}}
    assert run._current_step_position == 1
    run.exit_span({"token": handle["token"]})
    assert (run._current_step_position, handle["span"]["duration_ms"]) == (None, None)


def test_tasks_inherit_the_open_container_and_threads_do_not(run):
    async def in_task():
        return run.enter_span("task")["span"]["parent_position"]

    outer = run.enter_span("outer")
    assert asyncio.run(in_task()) == 1
    with ThreadPoolExecutor(1) as thread:
        assert thread.submit(run.enter_span, "thread").result()["span"]["parent_position"] is None
        thread.submit(run.exit_span, outer, status="done").result()
        assert thread.submit(context._PARENT_STACK.get).result() == ()
    assert (run._current_step_position, outer["span"]["status"]) == (1, "done")


@pytest.mark.parametrize(
    ("text", "message"), [("", "given"), ("x" * 5000, "x" * 5000)], ids=["empty", "long"]
)
def test_an_exception_at_close(run, text, message):
    handle = run.enter_span("span")
    run.exit_span(handle, error="given", exc=TimeoutError(text))
    span = handle["span"]
    assert span["status"] == "ok"
    assert ordered(span["attributes"]) == ordered(
        {"error": "given", "error.type": "TimeoutError", "error.message": message}
    )
    event = {
        "exception.type": "TimeoutError",
        "exception.message": message,
        "exception.stacktrace": f"TimeoutError: {text}"[:4000] if text else "TimeoutError\n",
    }
    assert ordered(span["events"]) == ordered([{"name": "exception", "attributes": event}])


class Untraceable(Unprintable):
    @property
    def __traceback__(self):
        raise RuntimeError("no traceback")


@pytest.mark.parametrize("fault", ["formatter", "traceback"])
def test_an_exception_that_cannot_be_described_still_closes_the_span(monkeypatch, run, fault):
    if fault == "formatter":
        monkeypatch.setattr(
            context, "_traceback_mod", SimpleNamespace(format_exception=raising(OSError()))
        )
    exception = Unprintable() if fault == "formatter" else Untraceable()
    handle = run.enter_span("span")
    run.exit_span(handle, status="error", exc=exception)
    span = handle["span"]
    assert (span["status"], span["attributes"]["error.type"]) == ("error", type(exception).__name__)
    assert span["attributes"]["error.message"]
    assert span["events"][0]["attributes"]["exception.stacktrace"] == ""


def test_the_callers_own_code_may_record(run):
    class Chatty(Exception):
        def model_dump(self):
            run.record_score("called", 1)
            return "chatty"

        __str__ = model_dump

    handle = run.enter_span("span", input_data={"v": Chatty()})
    run.exit_span(handle, output_data={"v": Chatty()}, exc=Chatty())
    span = handle["span"]
    assert span["input_data"] == span["output_data"] == {"v": "chatty"}
    assert span["attributes"]["error.message"] == "chatty"


def test_a_payload_that_cannot_be_converted_records_nothing(run):
    with pytest.raises(RecursionError):
        run.enter_span("span", kind="tool", input_data=self_containing())
    assert (run._spans, run._step_counter, run._tools_used_set) == ([], 0, set())

    handle = run.enter_span("span")
    before = dict(handle["span"])
    with pytest.raises(RecursionError):
        run.exit_span(handle, output_data=self_containing(), status="error")
    assert (handle["span"], run._current_step_position) == (before, None)


@pytest.mark.parametrize(
    "call",
    [
        lambda run, _: run.enter_span(None),
        lambda run, _: run.enter_span("span", "tool"),
        lambda run, _: run.enter_span("span", input_data=[1]),
        lambda run, handle: run.exit_span(handle, {}),
        lambda run, handle: run.exit_span(handle, error=None),
        lambda run, handle: run.exit_span(handle, exc=OSError),
    ],
)
def test_a_wrong_argument_changes_nothing(run, call):
    handle = run.enter_span("span")
    with pytest.raises(TypeError, match="_span"):
        call(run, handle)
    assert (run._step_counter, run._current_step_position) == (1, 1)
