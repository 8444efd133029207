"""Recording LLM calls: their records, their cost, and the pairing of duplicate reports."""

import logging
from unittest.mock import Mock, call

import pytest

import tarvon_observe
from records import column, span
from support import ordered
from tarvon_observe import PolicyViolationError

CALL = {"model": "claude-x", "tokens_in": 10, "tokens_out": 5}
ADDRESS = "ann@example.com"


def fixed_attributes(**changes):
    return {
        "model": "claude-x",
        "gen_ai.provider.name": "anthropic",
        "tokens_in": 10,
        "tokens_out": 5,
        "total_tokens": 15,
        "cost": 2.0,
        "task": None,
        "tarvon.context.message_count": 0,
        "tarvon.context.user_turns": 0,
        "tarvon.context.tokens_used": 0,
        "tarvon.context.utilization_pct": 0.0,
        **changes,
    }


def totals(run):
    return run._total_tokens_in, run._total_tokens_out, run._total_cost, run._total_llm_calls


def test_a_bare_call(idle):
    idle.record_llm_call(**CALL, cost=2, config={}, prompt_variables={}, ttft_ms=1, chunk_count=1)

    record = {**CALL, "cost": 2.0, "task": "", "prompt_preview": "", "response_preview": ""}
    assert ordered(idle._llm_calls) == ordered([record])
    assert ordered(idle._spans) == ordered(
        [span("chat claude-x", "llm", attributes=fixed_attributes())]
    )
    assert idle._steps == []


def test_a_call_with_everything(idle, mirrors):
    config, variables = {"temperature": 0}, {"topic": "tides"}
    idle.update_conversation_state(
        user_turns=1, message_count=2, tokens_in_context=3, context_utilization_pct=12.25
    )
    idle.record_llm_call(
        **CALL,
        cost=2.0,
        task="Re-EMBED",
        prompt_preview="ask",
        response_preview="answer",
        duration_ms=12.7,
        provider="acme",
        framework="loom",
        prompt_hash="abc",
        config=config,
        prompt_variables=variables,
        is_streaming=1,
        ttft_ms=0,
        chunk_count=3.9,
    )

    previews = {"prompt_preview": "ask", "response_preview": "answer"}
    record = {**CALL, "cost": 2.0, "task": "Re-EMBED", **previews, "prompt_hash": "abc"}
    assert ordered(idle._llm_calls) == ordered([record])
    attributes = fixed_attributes(task="Re-EMBED") | {
        "gen_ai.provider.name": "acme",
        "tarvon.context.message_count": 2,
        "tarvon.context.user_turns": 1,
        "tarvon.context.tokens_used": 3,
        "tarvon.context.utilization_pct": 12.25,
        "tarvon.framework": "loom",
        "gen_ai.is_streaming": True,
        "gen_ai.server.time_to_first_token_ms": 0,
        "gen_ai.stream.chunk_count": 3,
        "tarvon.prompt.hash": "abc",
        "tarvon.prompt.variables": variables,
        "tarvon.llm.config": config,
    }
    expected = span(
        "embedding claude-x",
        "llm",
        duration_ms=12,
        attributes=attributes,
        input_data={"prompt_preview": "ask"},
        output_data={"response_preview": "answer"},
    )
    assert ordered(idle._spans) == ordered([expected])
    assert idle._spans[0]["attributes"]["tarvon.llm.config"] is config
    assert idle._spans[0]["attributes"]["tarvon.prompt.variables"] is variables

    keywords = {
        "model": "claude-x",
        "provider_name": "acme",
        "tokens_in": 10,
        "tokens_out": 5,
        "cost": 2.0,
        "task": "Re-EMBED",
        "capture_content": False,
        "input_messages": "ask",
        "output_messages": "answer",
    }
    assert mirrors.mock_calls == [call.llm(**keywords), call.llm().end()]
    assert ordered(mirrors.llm.call_args.kwargs) == ordered(keywords)


def test_only_a_cost_of_zero_is_estimated(idle, monkeypatch):
    estimate = Mock(return_value=3)
    monkeypatch.setattr("tarvon_observe.context.estimate_cost", estimate)
    idle.record_llm_call(**CALL)
    idle.record_llm_call(**CALL, cost=-0.5)

    estimate.assert_called_once_with("claude-x", 10, 5)
    assert ordered(column(idle._llm_calls, "cost")) == ordered([3.0, -0.5])
    assert totals(idle) == (20, 10, 2.5, 2)


@pytest.mark.parametrize(
    ("capture", "given", "input_data", "output_data"),
    [
        (False, {"full_messages": ["m"], "full_response": "r"}, None, None),
        (True, {"full_messages": [], "full_response": ""}, None, None),
        (
            True,
            {"full_messages": [{1j}], "full_response": "r"},
            {"full_messages": ["<unserializable: set>"]},
            {"full_response": "r"},
        ),
        (
            True,
            {"prompt_preview": "p", "full_messages": []}
            | {"response_preview": "q", "full_response": ""},
            {"prompt_preview": "p", "full_messages": []},
            {"response_preview": "q"},
        ),
    ],
)
def test_full_content_is_kept_only_when_captured(idle, capture, given, input_data, output_data):
    tarvon_observe.init(capture_content=capture)
    idle.record_llm_call(**CALL, **given)

    (record,) = idle._spans
    assert ordered([record["input_data"], record["output_data"]]) == ordered(
        [input_data, output_data]
    )


def test_content_is_cleaned_everywhere_but_at_the_gate(idle, mirrors, gate):
    tarvon_observe.init(capture_content=True)
    idle._setup_content_redaction({"q": "is Zorba in"}, {"q": "is [REDACTED:name] in"})
    text = f"Zorba at {ADDRESS}"
    idle.record_llm_call(**CALL, prompt_preview=text, response_preview=text)
    idle.record_llm_call(**CALL, full_messages=[text], full_response=text, response_preview="q")

    preview = idle._llm_calls[0]["prompt_preview"]
    assert preview.startswith("[REDACTED:name] at ")
    assert idle._llm_calls[0]["response_preview"] == preview
    assert ADDRESS not in repr([idle._llm_calls, idle._spans, mirrors.mock_calls])
    assert [each.args[1]["text"] for each in gate.call_args_list] == [preview, text]


@pytest.mark.parametrize(
    ("reports", "recorded"),
    [("AM", "A"), ("AAMMM", "AAM"), ("MAM", "MA"), ("AXM", "AX")],
)
def test_each_automatic_report_cancels_one_later_manual_one(idle, mirrors, reports, recorded):
    """A is automatic, M is the same call reported by hand, and X is a different call."""
    for kind in reports:
        report = CALL | {"tokens_out": 6} if kind == "X" else CALL
        idle.record_llm_call(**report, cost=1.0, task=kind, _auto_instrumented=kind == "A")

    assert column(idle._llm_calls, "task") == list(recorded)
    assert column(idle._spans, "position") == list(range(1, len(recorded) + 1))
    assert totals(idle)[2:] == (len(recorded), len(recorded))
    assert mirrors.llm.call_count == len(recorded.replace("A", ""))


def test_a_cancelled_report_is_not_judged(governed, gate):
    gate.return_value.is_block = True
    with pytest.raises(PolicyViolationError, match=r"^gated$"):
        governed.record_llm_call(**CALL, _auto_instrumented=True)

    governed.record_llm_call(**CALL)
    assert len(governed._llm_calls) == 1


def test_the_log_line(idle, caplog):
    caplog.set_level(logging.INFO, "tarvon_observe.context")
    idle.record_llm_call(**CALL, cost=0.00004)
    idle.record_llm_call(**CALL, cost=1.5, task="100%s", provider="acme", _auto_instrumented=True)
    idle._log_steps = False
    idle.record_llm_call(**CALL | {"model": "quiet"})

    assert [(level, text) for _, level, text in caplog.record_tuples] == [
        (logging.INFO, "LLM call: claude-x (anthropic) 10+5 tokens $0.0000"),
        (logging.INFO, "LLM call: claude-x (acme) 10+5 tokens $1.5000 task=100%s"),
    ]


def test_a_message_may_record_while_it_is_converted(idle):
    class Message:
        def model_dump(self):
            idle.record_step("dumped")
            return {"role": "user"}

    tarvon_observe.init(capture_content=True)
    idle.record_llm_call(**CALL, full_messages=[Message()])

    assert column(idle._spans, "name") == ["dumped", "chat claude-x"]
    assert idle._spans[1]["input_data"] == {"full_messages": [{"role": "user"}]}


def test_a_call_that_fails_records_nothing(idle):
    tarvon_observe.init(capture_content=True)
    endless = []
    endless.append(endless)
    with pytest.raises(RecursionError):
        idle.record_llm_call(**CALL, full_messages=endless)
    for wrong in {"model": None}, {"tokens_in": "1"}, {"cost": None}, {"full_messages": "hi"}:
        with pytest.raises(TypeError):
            idle.record_llm_call(**CALL | wrong)
    with pytest.raises(TypeError):
        idle.record_llm_call(*CALL.values())

    assert (idle._llm_calls, idle._spans, idle._step_counter) == ([], [], 0)
    assert totals(idle) == (0, 0, 0.0, 0)
