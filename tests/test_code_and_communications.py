"""Code executions and communications: signals that also stand in the trace and in the log."""

import asyncio
import logging
from types import SimpleNamespace

import pytest

import records
from support import ordered, run_bounded, verdict, wide_text
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext
from tarvon_observe import context as module

LONG = wide_text(5000)
REQUIRED = {
    "record_code_execution": {"language": "sh", "code": "ls"},
    "record_communication": {"channel": "sms"},
}
each_recorder = pytest.mark.parametrize("name", REQUIRED)


@pytest.fixture
def lines(caplog):
    """Gives the level and text of the lines that these two recorders wrote."""
    caplog.set_level(logging.INFO, "tarvon_observe.context")
    return lambda: [
        (record.levelname, record.getMessage())
        for record in caplog.records
        if record.getMessage().startswith(("Code execution", "Communication"))
    ]


def mirrored(otel, name, tool_type, prefix):
    (span,) = otel.spans()
    assert span.attributes["gen_ai.tool.name"] == name
    assert span.attributes["gen_ai.tool.type"] == tool_type
    assert span.status.is_unset
    return [
        (key.removeprefix(prefix), value)
        for key, value in span.attributes.items()
        if key.startswith(prefix)
    ]


def test_a_code_execution_in_full(otel, run, lines):
    output, error = "o" + LONG, "e" + LONG
    run._log_steps = run._log_tool_calls = False
    run.record_code_execution(
        language="py",
        code=LONG,
        execution_time=1.2349,
        output_size_kb=3.9,
        output=output,
        error=error,
        paths=["/etc"],
        packages=["six"],
    )

    execution = {
        "language": "py",
        "code": LONG,
        "execution_time": 1.2349,
        "output_size_kb": 3,
        "paths": ["/etc"],
        "packages": ["six"],
    }
    summary = {
        "_kind": "code_execution",
        "language": "py",
        "code_preview": LONG[:500],
        "output_preview": output[:500],
        "error": error[:500],
        "packages": ["six"],
    }
    span = records.span(
        "code_exec:py",
        "tool",
        status="error",
        duration_ms=1234,
        start_offset_ms=run._spans[0]["start_offset_ms"],
        attributes={"tool_type": "code_execution", "language": "py", "code_length": 5000},
        input_data={"language": "py", "code": LONG[:2000], "packages": ["six"], "paths": ["/etc"]},
        output_data={
            "output": output[:2000],
            "error": error[:500],
            "execution_time": 1.2349,
            "output_size_kb": 3,
        },
    )
    assert ordered(run._build_conversation_state()) == ordered({"code_executions": [execution]})
    assert ordered(run._steps) == ordered(
        [{"step_name": "code_exec:py", "output": summary, "position": 1}]
    )
    assert ordered(run._spans) == ordered([span])
    assert mirrored(otel, "code_exec:py", "code_execution", "tarvon.code.") == [
        ("language", "py"),
        ("length", 5000),
        ("preview", LONG[:500]),
        ("output_preview", output[:500]),
        ("error", error[:500]),
    ]
    assert lines() == [("INFO", f"Code execution: py (5000 bytes) | {error[:100]}")]


def test_a_code_execution_by_default(otel, run, lines):
    run.record_code_execution(language="sh", code="")

    assert ordered(list(run._code_executions[0].values())) == ordered(["sh", "", 0.0, 0, [], []])
    assert list(run._steps[0]["output"].values()) == ["code_execution", "sh", "", "", "", []]
    (span,) = run._spans
    assert (span["status"], span["duration_ms"], span["output_data"]) == ("ok", None, None)
    assert mirrored(otel, "code_exec:sh", "code_execution", "tarvon.code.") == [
        ("language", "sh"),
        ("length", 0),
        ("preview", ""),
    ]
    assert lines() == [("INFO", "Code execution: sh (0 bytes)")]


@pytest.mark.parametrize(("given", "status"), [("output", "ok"), ("error", "error")])
def test_output_or_error_alone(given, status, run):
    run.record_code_execution(language="sh", code="ls", execution_time=0.0004, **{given: "x"})
    (span,) = run._spans
    empty = {"output": None, "error": None, "execution_time": 0.0004, "output_size_kb": 0}
    assert (span["status"], span["duration_ms"]) == (status, 0)
    assert span["output_data"] == {**empty, given: "x"}


@pytest.fixture
def under_review(client):
    """Makes a run in which a policy asks for code to be reviewed."""
    evaluation = {"category": "code-execution", "metadata": {"require_review": True}}
    client.answers["check_policy"] = PolicyCheckResult(evaluations=[evaluation])
    return lambda reviewer: TarvonContext("agent", client=client, on_policy_block=reviewer)


def test_the_reviewer_is_asked_every_time_and_before_anything_is_recorded(under_review):
    asked = []

    def reviewer(request):
        asked.append((request, len(context._code_executions), context._lock.locked()))
        return True

    with under_review(reviewer) as context:
        for _ in range(2):
            context.record_code_execution(language="py", code=LONG)

    assert [seen for _, *seen in asked] == [[0, False], [1, False]]
    assert len(context._code_executions) == 2
    request = asked[0][0]
    text = f"Code execution review required.\nLanguage: py\nCode:\n{LONG[:1000]}"
    assert (type(request), str(request)) == (PolicyViolationError, text)
    assert request.result == PolicyCheckResult(
        "block", text, {"action_type": "code_execution", "language": "py"}
    )


@pytest.mark.parametrize(
    ("reviewer", "raised", "text"),
    [
        (lambda _: False, PolicyViolationError, r"^Code execution denied by reviewer \(py\)$"),
        (lambda _: 1 / 0, ZeroDivisionError, "division"),
    ],
)
def test_without_approval_nothing_is_recorded_and_the_run_goes_on(
    reviewer, raised, text, under_review, otel, client, lines
):
    with under_review(reviewer) as context:
        spans_before = otel.spans()
        with pytest.raises(raised, match=text):
            context.record_code_execution(language="py", code="wipe()")

        assert (context._code_executions, context._steps, context._spans) == ([], [], [])
        assert (context._step_counter, otel.spans(), lines()) == (0, spans_before, [])
        assert client.calls("record_steps") == []
        context.record_network_request(url="a.example")
    assert client.only("complete_run")["status"] == "success"


def test_an_asynchronous_reviewer_inside_async_with_fails_at_once(under_review):
    async def main():
        answers = asyncio.Queue()  # of the loop that the review would block

        async def reviewer(_):
            return await answers.get()

        async with under_review(reviewer) as context:
            with pytest.raises(RuntimeError, match=r"plain handler.*outside `async with`"):
                context.record_code_execution(language="py", code="wipe()")
            assert context._code_executions == []

    run_bounded(main())


def test_review_takes_both_a_policy_and_a_handler(under_review, client):
    unasked = TarvonContext("agent", client=client, on_policy_block=lambda _: False)
    unasked.record_code_execution(language="sh", code="ls")
    with under_review(None) as unanswered:
        unanswered.record_code_execution(language="sh", code="ls")
    assert len(unasked._code_executions) == len(unanswered._code_executions) == 1


def test_a_communication_in_full(otel, run, lines):
    message = {"channel": "email", "recipient": "ada@example.com", "body": LONG, "subject": "Hi"}
    run._log_steps = run._log_tool_calls = False
    run.record_communication(**message, metadata={"thread": 7})

    address = {"channel": "email", "recipient": "ada@example.com"}
    summary = {"_kind": "communication", **address, "preview": LONG[:500]}
    span = records.span(
        "comm:email",
        "tool",
        duration_ms=0,
        start_offset_ms=run._spans[0]["start_offset_ms"],
        attributes={"io.direction": "outbound", "io.channel": "email"},
        input_data={**address, "subject": "Hi", "body": LONG[:2000]},
    )
    assert ordered(run._build_conversation_state()) == ordered(
        {"communications": [{**message, "metadata": {"thread": 7}}]}
    )
    assert ordered(run._steps) == ordered(
        [{"step_name": "comm:email", "output": summary, "position": 1}]
    )
    assert ordered(run._spans) == ordered([span])
    assert mirrored(otel, "comm:email", "communication", "tarvon.comm.") == [
        *address.items(),
        ("body_preview", LONG[:500]),
        ("subject", "Hi"),
    ]
    assert lines() == [("INFO", f"Communication: email → ada@example.com ({LONG[:100]})")]


def test_a_communication_by_default(otel, run, lines):
    run.record_communication(channel="sms", metadata={})
    assert run._communications == [{"channel": "sms", "recipient": "", "body": "", "subject": ""}]
    assert mirrored(otel, "comm:sms", "communication", "tarvon.comm.") == [("channel", "sms")]
    assert lines() == [("INFO", "Communication: sms → broadcast (empty)")]


@each_recorder
def test_a_block_comes_after_the_records_and_the_line(name, otel, governed, client, lines):
    client.answers["record_steps"] = verdict("block", reason="not that")
    container = governed.enter_span("outer")
    with pytest.raises(PolicyViolationError, match="not that"):
        getattr(governed, name)(**REQUIRED[name], _skip_otel="yes")
    governed.exit_span(container)

    span = governed._spans[1]
    assert (span["position"], span["parent_position"]) == (2, 1)
    assert [step["position"] for step in client.only("record_steps")["steps"]] == [2]
    assert len(lines()) == 1
    assert [span for span in otel.spans() if "gen_ai.tool.name" in span.attributes] == []


@each_recorder
@pytest.mark.parametrize("failing", ["start", "set_attribute", "end"])
def test_a_failing_mirror_is_ended_and_ignored(name, failing, governed, client, lines, monkeypatch):
    reached = []

    def stage(label):
        def call(*_, **__):
            reached.append(label)
            if label == failing:
                raise RuntimeError(label)
            return SimpleNamespace(set_attribute=stage("set_attribute"), end=stage("end"))

        return call

    monkeypatch.setattr(module, "start_tool_span", stage("start"))
    getattr(governed, name)(**REQUIRED[name])

    assert failing in reached
    assert reached.count("end") == (failing != "start")
    assert len(lines()) == len(client.calls("record_steps")) == 1


@pytest.mark.parametrize(
    ("name", "bad", "raised"),
    [
        ("record_code_execution", {"code": None}, TypeError),
        ("record_code_execution", {"paths": ("a",)}, TypeError),
        ("record_code_execution", {"execution_time": "1"}, TypeError),
        ("record_code_execution", {"execution_time": float("inf")}, OverflowError),
        ("record_code_execution", {"execution_time": float("nan")}, ValueError),
        ("record_communication", {"recipient": None}, TypeError),
        ("record_communication", {"metadata": []}, TypeError),
    ],
)
def test_bad_arguments_record_nothing(name, bad, raised, run, lines):
    with pytest.raises(TypeError, match=name):
        getattr(run, name)(*REQUIRED[name].values())
    with pytest.raises(raised):
        getattr(run, name)(**{**REQUIRED[name], **bad})
    assert (run._step_counter, run._build_conversation_state(), lines()) == (0, None, [])
