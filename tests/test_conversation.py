"""Messages, questions put to a person, and the markers for pausing and resuming."""

import asyncio
import builtins
import gc
import io
import sys
import weakref
from types import SimpleNamespace

import pytest

import records
from support import ordered, raising, verdict, wide_text
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext
from tarvon_observe import context as module
from tarvon_observe.decisions.local_eval import redact_value

LONG = wide_text(600)
EMAIL = "ada@example.com"
SCRUBBED = redact_value(EMAIL)
INTERACTIVE = {"io.direction": "interactive", "io.channel": "terminal"}


@pytest.fixture
def clock(monkeypatch):
    """The module's monotonic clock, which moves only when its `seconds` are changed."""
    clock = SimpleNamespace(seconds=1.0, time=module.time.time, monotonic=lambda: clock.seconds)
    monkeypatch.setattr(module, "time", clock)
    return clock


@pytest.fixture
def chat(clock, client):
    """A run that started two seconds ago, whose records stay in its buffers."""
    with TarvonContext("agent", client=client, mid_execution_governance=False) as context:
        clock.seconds += 2
        yield context


def io_span(name, **fields):
    return records.span(name, "io", **{"start_offset_ms": 2000, **fields})


def io_step(name, kind, preview, position=1):
    return records.step(f"io:{name}", {"_kind": kind, "preview": preview}, position)


def assert_buffered(run, steps, spans):
    assert ordered(run._steps) == ordered(steps)
    assert ordered(run._spans) == ordered(spans)


def test_a_user_message_is_scrubbed_and_stands_first(chat):
    cleaned = f"{SCRUBBED} {LONG}"
    chat.record_user_message(f"{EMAIL} {LONG}", metadata={"from": EMAIL})

    span = io_span(
        "user_message",
        position=0,
        start_offset_ms=0,
        attributes={"io.direction": "inbound", "from": EMAIL},
        input_data={"content": cleaned},
    )
    assert_buffered(chat, [io_step("user_message", "user_message", cleaned[:500], 0)], [span])
    assert (chat._step_counter, chat.conversation_turns, chat.message_count) == (0, 1, 1)


def test_an_agent_response_is_stored_as_it_was_said(chat):
    said = f"{EMAIL} {LONG}"
    chat.record_agent_response(said, metadata={"via": "web", "io.direction": "both"})

    span = io_span(
        "agent_response",
        attributes={"io.direction": "both", "via": "web"},
        output_data={"content": said},
    )
    assert_buffered(chat, [io_step("agent_response", "agent_response", said[:500])], [span])
    state = chat._build_conversation_state()
    assert (state["user_turns"], state["message_count"], state["assistant_turns"]) == (0, 1, 1)


@pytest.mark.parametrize(
    ("given", "content"),
    [({}, ""), ({"message": "b"}, "b"), ({"content": "a", "message": "b"}, "a")],
)
def test_message_is_another_name_for_content(given, content, chat):
    chat.record_user_message(**given)
    assert chat._spans[0]["input_data"] == {"content": content}


def test_only_the_users_words_are_redacted(client):
    client.answers["check_policy"] = PolicyCheckResult(
        "redact", redacted_inputs={"q": "call [REDACTED:name]"}
    )
    # Scrubbing first would break up the text that the policy redacted.
    with TarvonContext("agent", inputs={"q": f"call Ada {EMAIL}"}, client=client) as context:
        context.record_user_message(f"I am Ada {EMAIL}")
        context.record_agent_response(f"Hi Ada {EMAIL}")
    previews = [step["output"]["preview"] for step in client.arrived("record_steps")]
    assert previews == ["I am [REDACTED:name]", f"Hi Ada {EMAIL}"]


def test_redaction_may_record_and_its_failure_changes_nothing(chat):
    def redact(text):
        chat.record_emitted_signal(signal_name="redacting")
        raise LookupError(text)

    chat._content_redact_fn = redact
    with pytest.raises(LookupError):
        chat.record_user_message("hi")
    assert chat._build_conversation_state() == {"emitted_signals": ["redacting"]}
    assert_buffered(chat, [], [])


@pytest.mark.parametrize("name", ["record_user_message", "record_agent_response"])
def test_messages_are_judged_and_still_recorded_once_blocked(name, governed, client):
    client.answers["record_steps"] = verdict("block", reason="rude")
    for _ in range(2):
        with pytest.raises(PolicyViolationError, match="rude"):
            getattr(governed, name)("words")
    assert client.only("record_steps")["conversation_state"]["message_count"] == 1
    assert len(governed._spans) == governed.message_count == 2


def test_an_interaction_in_full(chat):
    reply = f"{EMAIL} {LONG}"
    chat.record_human_interaction(EMAIL, reply, "slack", "ok", 12.5, {"n": 1, "io.channel": "dm"})

    span = io_span(
        "human_turn:ok",
        duration_ms=12,
        attributes={**INTERACTIVE, "io.channel": "dm", "io.action": "ok", "n": 1},
        input_data={"prompt": EMAIL},
        output_data={"response": reply},
    )
    assert_buffered(chat, [io_step("human_turn:ok", "human_interaction", reply[:500])], [span])


def test_an_interaction_by_default(chat):
    chat.record_human_interaction()
    step = io_step("human_turn", "human_interaction", "")
    assert_buffered(chat, [step], [io_span("human_turn", attributes=INTERACTIVE)])


@pytest.mark.parametrize(("elapsed", "whole"), [(0, 0), (2.5, 2), (3.5, 4), (2**53 + 1, 2**53 + 1)])
def test_the_wait_is_rounded_half_to_even(elapsed, whole, chat):
    chat.record_human_interaction(elapsed_ms=elapsed)
    assert ordered(chat._spans[0]["duration_ms"]) == ordered(whole)


def test_waiting_for_people_is_neither_judged_nor_counted(governed, client, monkeypatch):
    monkeypatch.setattr(builtins, "input", lambda _: "y")
    governed._governance_blocked = True
    with governed.pause(), governed.human_turn():
        governed.input()
        governed.record_human_interaction()
    governed.mark_resumed()
    assert (governed._step_counter, governed._build_conversation_state()) == (5, None)
    assert client.calls("record_steps") == []


def test_input_uses_the_built_in_of_the_moment_and_records_the_plain_prompt(
    chat, clock, monkeypatch
):
    prompt, shown = " \x1b[1;31mGo\x1b[m\x1b[2K? \x1b[0m", []

    def ask(text):
        shown.append(text)
        clock.seconds += 0.1875
        return " y "

    monkeypatch.setattr(builtins, "input", ask)
    assert chat.input(prompt) == " y "

    assert shown == [prompt]
    span = io_span(
        "human_turn:input",
        duration_ms=188,
        start_offset_ms=2187,
        attributes={**INTERACTIVE, "io.action": "input"},
        input_data={"prompt": "Go\x1b[2K?"},
        output_data={"response": " y "},
    )
    assert_buffered(chat, [io_step("human_turn:input", "human_interaction", " y ")], [span])


def test_input_records_an_empty_line_but_not_the_end_or_an_interrupt(chat, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n"))
    assert chat.input("Sure? ", action="confirm") == ""
    assert capsys.readouterr().out == "Sure? "
    with pytest.raises(EOFError):
        chat.input("More? ")
    monkeypatch.setattr(builtins, "input", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        chat.input("More? ")

    assert chat._steps == [io_step("human_turn:confirm", "human_interaction", "Sure?")]
    assert (chat._step_counter, [span["output_data"] for span in chat._spans]) == (1, [None])


def test_a_turn_is_timed_from_entry_and_keeps_the_last_reply(chat, clock):
    turn = chat.human_turn("Review", "github", metadata={"pr": 7})
    assert (type(turn), turn._ctx, turn._response, turn._start) == (
        module.HumanTurn,
        chat,
        None,
        0.0,
    )
    clock.seconds += 1
    with turn as entered:
        assert entered is turn
        turn.set_response("no")
        turn.set_response("yes")
        clock.seconds += 0.0625
        assert chat._spans == []

    span = io_span(
        "human_turn",
        duration_ms=62,
        start_offset_ms=3062,
        attributes={**INTERACTIVE, "io.channel": "github", "pr": 7},
        input_data={"prompt": "Review"},
        output_data={"response": "yes"},
    )
    assert_buffered(chat, [io_step("human_turn", "human_interaction", "yes")], [span])


def test_a_turn_reports_to_whatever_it_was_given(clock):
    calls = []
    recorder = SimpleNamespace(record_human_interaction=lambda **keywords: calls.append(keywords))
    with module.HumanTurn(recorder, "p", "c", "a", None):
        pass
    exchange = {"prompt": "p", "response": "", "channel": "c", "action": "a"}
    assert ordered(calls) == ordered([{**exchange, "elapsed_ms": 0, "metadata": {}}])


@pytest.mark.parametrize("scope", ["human_turn", "pause"])
def test_a_scope_kept_on_its_run_is_collected_with_it(scope, client):
    context = TarvonContext("agent", client=client)
    context.waiting = getattr(context, scope)()
    reference = weakref.ref(context)
    del context
    gc.collect()
    assert reference() is None


def test_a_pause_is_the_parent_of_what_happens_in_it(chat, clock):
    scope = chat.pause(EMAIL, ticket=42, queue="review")
    assert chat._spans == []
    with scope as nothing:
        assert nothing is None
        assert (chat._spans[0]["duration_ms"], chat._spans[0]["output_data"]) == (None, None)
        clock.seconds += 1.5
        chat.record_user_message()
        chat.record_human_interaction()
        chat.mark_resumed()
    chat.record_agent_response("after")

    paused = io_span(
        "paused",
        duration_ms=1500,
        attributes={
            "_phase": "pause_marker",
            "pause_reason": EMAIL,
            "pause.ticket": 42,
            "pause.queue": "review",
        },
        input_data={"reason": SCRUBBED},
        output_data={"reason": SCRUBBED},
    )
    assert ordered(chat._spans[0]) == ordered(paused)
    assert [span["parent_position"] for span in chat._spans[1:]] == [1, 1, 1, None]


@pytest.mark.parametrize("keyword", ["metadata", "kwargs", "action"])
def test_any_other_keyword_of_a_pause_is_an_attribute(keyword, chat):
    with chat.pause(**{keyword: {"a": 1}}):
        pass
    assert chat._spans[0]["attributes"] == {
        "_phase": "pause_marker",
        "pause_reason": "awaiting_user",
        f"pause.{keyword}": {"a": 1},
    }


@pytest.mark.parametrize("scope", ["human_turn", "pause"])
@pytest.mark.parametrize("kind", [ValueError, StopIteration, GeneratorExit, KeyboardInterrupt])
def test_a_wait_that_fails_is_recorded_and_the_error_goes_on(scope, kind, chat, clock):
    error = kind("lost")
    with pytest.raises(kind) as caught, getattr(chat, scope)():
        clock.seconds += 1
        raise error

    assert (caught.value, error.__context__) == (error, None)
    (span,) = chat._spans
    assert (span["status"], span["duration_ms"], "events" in span) == ("ok", 1000, False)
    assert chat._current_step_position is None


def test_tasks_wait_side_by_side_and_may_be_cancelled(chat):
    async def ask(name, reply):
        with chat.pause(name), chat.human_turn(action=name) as turn:
            turn.set_response(await reply)

    async def main():
        replies = {name: asyncio.Future() for name in "ab"}
        first, second = (asyncio.create_task(ask(*each)) for each in replies.items())
        await asyncio.sleep(0)
        chat.record_agent_response("meanwhile")
        replies["b"].set_result("yes")
        await second
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first

    asyncio.run(main())
    assert [
        (span["name"], span["parent_position"], span["output_data"]) for span in chat._spans
    ] == [
        ("paused", None, {"reason": "a"}),
        ("paused", None, {"reason": "b"}),
        ("agent_response", None, {"content": "meanwhile"}),
        ("human_turn:b", 2, {"response": "yes"}),
        ("human_turn:a", 1, None),
    ]


def test_markers_swallow_their_own_failures_but_not_an_interrupt(chat, monkeypatch):
    def fail(_):
        raise failure

    failure = ValueError()
    with chat.pause("cannot close"):
        monkeypatch.setattr(module, "_safe_json_payload", fail)
    with pytest.raises(ZeroDivisionError), chat.pause("cannot open"):
        raise ZeroDivisionError
    chat.mark_resumed(from_run_id="r")
    assert [span["input_data"] for span in chat._spans] == [{"reason": "cannot close"}]
    assert chat._current_step_position is None

    failure = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt), chat.pause():
        pass
    with pytest.raises(KeyboardInterrupt):
        chat.mark_resumed(from_run_id="r")
    monkeypatch.undo()


@pytest.mark.parametrize(
    ("payload", "kept"),
    [(None, None), (0, "0"), ("", ""), (LONG, LONG[:500]), (EMAIL, SCRUBBED)],
    ids=["none", "zero", "empty", "long", "personal"],
)
@pytest.mark.parametrize("origin", ["", "run-7"])
def test_a_resumption(origin, payload, kept, chat):
    chat.mark_resumed(from_run_id=origin, payload=payload)
    span = io_span(
        "resumed",
        duration_ms=0,
        attributes={"_phase": "post_resume", **({"resumed_from_run_id": origin} if origin else {})},
        input_data={"from_run_id": origin} if origin else None,
        output_data=None if kept is None else {"payload": kept},
    )
    assert_buffered(chat, [], [span])


def test_a_resumptions_payload_is_converted_before_its_span_opens(chat):
    class Unprintable:
        def __str__(self):
            chat.record_agent_response("converting")
            raise ValueError

    chat.mark_resumed(payload=Unprintable())
    assert [(span["name"], span["position"]) for span in chat._spans] == [("agent_response", 1)]
    assert (chat._step_counter, chat._current_step_position) == (1, None)


BAD_CALLS = {
    "message by position": lambda run: run.record_user_message("a", "b"),
    "message of none": lambda run: run.record_user_message(None),
    "response without content": lambda run: run.record_agent_response(),
    "response metadata by position": lambda run: run.record_agent_response("a", {}),
    "wait as text": lambda run: run.record_human_interaction(elapsed_ms="5"),
    "input action by position": lambda run: run.input("p", "a"),
    "turn without metadata": lambda run: module.HumanTurn(run, "p", "c", "a"),
    "turn reply of none": lambda run: run.human_turn().set_response(None),
    "reason not text": lambda run: run.pause(5),
    "reason given twice": lambda run: run.pause("a", reason="b"),
    "origin by position": lambda run: run.mark_resumed("run-7"),
}


@pytest.mark.parametrize("call", BAD_CALLS)
def test_bad_arguments_record_nothing(call, chat):
    with pytest.raises(TypeError):
        BAD_CALLS[call](chat)
    assert_buffered(chat, [], [])


def test_a_wait_that_cannot_be_rounded_takes_no_position(chat):
    with pytest.raises(ValueError):
        chat.record_human_interaction(elapsed_ms=float("nan"))
    assert chat._step_counter == 0
