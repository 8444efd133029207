"""The argument rules that every operation shares: numbers, typed list items, wrong calls."""

import json
import uuid
from decimal import Decimal
from fractions import Fraction
from ipaddress import IPv4Address
from numbers import Real
from pathlib import Path

import pytest

from tarvon_observe import TarvonContext


class TextWithNumber(str):
    def __int__(self):
        return 7


class OnlyInt:
    def __int__(self):
        return 7

    def __float__(self):
        return 7.0


class OnlyIndex:
    def __index__(self):
        return 7


@Real.register
class RegisteredReal:
    def __int__(self):
        return 7

    def __float__(self):
        return 7.5

    def __trunc__(self):
        return 7


# Whole-number parameters: each stores where it can be read back.
WHOLE = {
    "records": (
        lambda run, value: run.record_data_access(source="db", records=value),
        lambda run: run._data_accesses[-1]["records"],
    ),
    "tokens_in": (
        lambda run, value: run.record_llm_call(model="m", tokens_in=value, tokens_out=0, cost=1.0),
        lambda run: run._llm_calls[-1]["tokens_in"],
    ),
    "duration_ms": (
        lambda run, value: run.record_tool_call(name="t", duration_ms=value),
        lambda run: run._spans[-1]["duration_ms"],
    ),
    "user_turns": (
        lambda run, value: run.update_conversation_state(user_turns=value, message_count=1),
        lambda run: run.conversation_turns,
    ),
    "files_changed": (
        lambda run, value: run.record_scope_impact(files_changed=value),
        lambda run: run._scope_impacts["files_changed"],
    ),
}

ACCEPTED = [(7, 7), (True, 1), (7.9, 7), (-7.9, -7), (Decimal("7.5"), 7), (Fraction(15, 2), 7)]
ACCEPTED += [(RegisteredReal(), 7)]
REFUSED = [
    ("7", "str"),
    (TextWithNumber("x"), "TextWithNumber"),
    (IPv4Address("1.2.3.4"), "IPv4Address"),
    (uuid.UUID(int=2**100), "UUID"),
    (OnlyInt(), "OnlyInt"),
    (OnlyIndex(), "OnlyIndex"),
    (1j, "complex"),
    (b"7", "bytes"),
]


@pytest.mark.parametrize("parameter", WHOLE)
@pytest.mark.parametrize(("given", "stored"), ACCEPTED, ids=repr)
def test_a_whole_number_parameter_takes_any_real_number_and_cuts_it(parameter, given, stored):
    record, read = WHOLE[parameter]
    run = TarvonContext("agent", mid_execution_governance=False)
    record(run, given)
    assert (type(read(run)), read(run)) == (int, stored)


@pytest.mark.parametrize("parameter", WHOLE)
@pytest.mark.parametrize(("given", "kind"), REFUSED, ids=repr)
def test_a_whole_number_parameter_refuses_what_only_converts_to_one(parameter, given, kind):
    record, _ = WHOLE[parameter]
    run = TarvonContext("agent", mid_execution_governance=False)
    before = (run._step_counter, run.conversation_turns, dict(run._scope_impacts))
    with pytest.raises(TypeError, match=rf"\(\): {parameter} must be int( or None)?, not {kind}$"):
        record(run, given)
    assert (run._data_accesses, run._llm_calls, run._spans) == ([], [], [])
    assert (run._step_counter, run.conversation_turns, dict(run._scope_impacts)) == before


AMOUNTS = [(7, 7.0), (True, 1.0), (-7.9, -7.9), (Decimal("7.5"), 7.5), (Fraction(15, 2), 7.5)]


@pytest.mark.parametrize(("given", "stored"), [*AMOUNTS, (RegisteredReal(), 7.5)], ids=repr)
def test_an_amount_takes_any_real_number_as_a_float(given, stored):
    run = TarvonContext("agent", mid_execution_governance=False)
    run.record_scope_impact(transaction_total=given)
    total = run._scope_impacts["transaction_total"]
    assert (type(total), total) == (float, stored)


@pytest.mark.parametrize(("given", "kind"), REFUSED, ids=repr)
def test_an_amount_refuses_what_only_converts_to_one(given, kind):
    run = TarvonContext("agent", mid_execution_governance=False)
    with pytest.raises(TypeError, match=rf"transaction_total must be float, not {kind}$"):
        run.record_scope_impact(transaction_total=given)
    assert run._scope_impacts["transaction_total"] == 0.0


class Unclassifiable:
    """Raises when asked for its class, as checking whether it is a number does."""

    def __init__(self, error):
        self.error = error

    @property
    def __class__(self):
        raise self.error


def test_a_value_whose_check_fails_is_refused_unless_the_check_was_interrupted():
    run = TarvonContext("agent", mid_execution_governance=False)
    with pytest.raises(TypeError, match=r"records must be int, not Unclassifiable$"):
        run.record_data_access(source="db", records=Unclassifiable(ValueError()))
    for call in (
        lambda: run.record_data_access(source="db", records=Unclassifiable(KeyboardInterrupt())),
        lambda: run.record_grounding(grounding_scores=[1, Unclassifiable(KeyboardInterrupt())]),
    ):
        with pytest.raises(KeyboardInterrupt):
            call()
    assert (run._data_accesses, run._grounding_data, run._steps) == ([], [], [])


# Every list parameter whose items have a type: a call with the list, and what it would record.
TYPED_LISTS = {
    "grounding_scores": (lambda run, items: run.record_grounding(grounding_scores=items), "float"),
    "scores": (
        lambda run, items: run.record_retrieval(query="q", documents=[], scores=items),
        "float",
    ),
    "documents": (lambda run, items: run.record_retrieval(query="q", documents=items), "dict"),
    "options": (lambda run, items: run.record_decision(name="n", options=items, chosen="a"), "str"),
    "evidence": (
        lambda run, items: run.record_reasoning(step="s", thought="t", evidence=items),
        "str",
    ),
    "memory_items": (lambda run, items: run.set_memory_state(memory_items=items), "dict"),
    "content_embedding": (
        lambda run, items: run.remember_semantic(
            slot_name="s", content="c", content_embedding=items
        ),
        "float",
    ),
}

GOOD_ITEMS = {"str": ["a", "b"], "float": [0.5, 1, True, Decimal("0.2")], "dict": [{}, {"a": 1}]}
BAD_ITEMS = {
    "str": [(["a", 1], "int"), (["a", "b", None], "None"), ([b"a"], "bytes")],
    "float": [
        ([0.5, "0.5"], "str"),
        ([None], "None"),
        ([1, IPv4Address("1.2.3.4")], "IPv4Address"),
    ],
    "dict": [([{}, 1], "int"), ([{}, {}, "x"], "str"), ([[("a", 1)]], "list")],
}


def recorded(run):
    return (
        run._step_counter,
        run._steps,
        run._spans,
        run._grounding_data,
        run._code_executions,
        dict(run._memory_state),
        run.client.log,
    )


@pytest.mark.parametrize("parameter", TYPED_LISTS)
def test_a_list_whose_items_have_a_type_refuses_a_wrong_item_before_anything_is_recorded(
    parameter, client
):
    record, kind = TYPED_LISTS[parameter]
    with TarvonContext("agent", client=client, mid_execution_governance=False) as run:
        before = recorded(run)
        for items, wrong in BAD_ITEMS[kind]:
            position = len(items) - 1
            message = rf"\(\): {parameter}\[{position}\] must be {kind}, not {wrong}$"
            with pytest.raises(TypeError, match=message):
                record(run, items)
            assert recorded(run) == before
        with pytest.raises(
            TypeError, match=rf"\(\): {parameter} must be list( or None)?, not tuple$"
        ):
            record(run, tuple(GOOD_ITEMS[kind]))
        assert recorded(run) == before

        record(run, GOOD_ITEMS[kind])
        assert recorded(run) != before


# The paths and packages of a code execution and the citations and claims of a grounding take any
# item, and the store keeps one that JSON cannot carry as its text.
ANY_ITEMS = [Path("/tmp/x"), 1, None, "a"]
STORED_ITEMS = ["/tmp/x", 1, None, "a"]


def test_lists_of_evidence_take_any_item_and_are_stored_with_it(stored):
    with TarvonContext("agent", mid_execution_governance=False) as run:
        with pytest.raises(TypeError, match=r"packages must be list or None, not tuple$"):
            run.record_code_execution(language="py", code="1", packages=tuple(ANY_ITEMS))
        with pytest.raises(TypeError, match=r"citations must be list or None, not tuple$"):
            run.record_grounding(citations=tuple(ANY_ITEMS))
        run.record_code_execution(language="py", code="1", paths=ANY_ITEMS, packages=ANY_ITEMS)
        run.record_grounding(citations=ANY_ITEMS, unsupported_claims=ANY_ITEMS)
        state = run._build_conversation_state()

    [execution] = state["code_executions"]
    [grounding] = state["grounding_data"]
    assert execution["paths"] is execution["packages"] is ANY_ITEMS
    assert grounding == {"citations": ANY_ITEMS, "unsupported_claims": ANY_ITEMS}
    [row] = stored("SELECT state FROM conversation_states")
    state = json.loads(row["state"])
    assert [state["code_executions"][0][key] for key in ["paths", "packages"]] == 2 * [STORED_ITEMS]
    assert state["grounding_data"] == [
        {"citations": STORED_ITEMS, "unsupported_claims": STORED_ITEMS}
    ]
    spans = stored("SELECT input_data FROM spans WHERE name = 'code_exec:py'")
    steps = [json.loads(row["output"]) for row in stored("SELECT output FROM steps")]
    assert json.loads(spans[0]["input_data"])["paths"] == STORED_ITEMS
    assert (steps[0]["packages"], steps[1]["citation_count"]) == (STORED_ITEMS, 4)
    scores = stored("SELECT name, numeric_value FROM scores")
    assert scores == [
        {"name": "citation_count", "numeric_value": 4.0},
        {"name": "unsupported_claims", "numeric_value": 4.0},
    ]


# CPython's own rule: an edit costs 2 and a change of case 1, and the closest name is offered only
# when no more than a third of the characters involved need changing.
@pytest.mark.parametrize(
    ("keyword", "suggested"),
    [
        ("tool", None),
        ("statu", "status"),
        ("tool_typ", "tool_type"),
        ("tool_types", "tool_type"),
        ("Status", "status"),
        ("STATUS", None),
        ("nmae", None),
        ("durationms", "duration_ms"),
        ("st\u00e4tus", "status"),
        ("stat\ud800us", None),
        ("skip_otel", "_skip_otel"),
        ("x", None),
        ("a" * 60 + "status", None),
    ],
)
def test_a_misspelt_keyword_is_offered_the_closest_name_only_when_it_is_close(keyword, suggested):
    run = TarvonContext("agent", mid_execution_governance=False)
    with pytest.raises(TypeError) as refused:
        run.record_tool_call(name="x", **{keyword: 1})
    hint = f" (did you mean '{suggested}'?)" if suggested else ""
    assert str(refused.value) == (
        f"record_tool_call() got an unexpected keyword argument '{keyword}'{hint}"
    )


def wrong_calls(run):
    """Calls that no operation takes, and what Python itself would say of each."""
    return [
        (
            lambda: run.record_tool_call(name="x", inputs={}),
            "record_tool_call() got an unexpected keyword argument 'inputs' "
            "(did you mean 'input'?)",
        ),
        (
            lambda: run.record_llm_call(model="m", tokens_in="900", tokens_out=1),
            "record_llm_call(): tokens_in must be int, not str",
        ),
        (
            lambda: run.record_llm_call(model="m"),
            "record_llm_call() missing 2 required keyword-only arguments: 'tokens_in' and "
            "'tokens_out'",
        ),
        (
            lambda: run.record_retry(),
            "record_retry() missing 2 required keyword-only arguments: 'attempt' and 'reason'",
        ),
        (
            lambda: run.record_domain_intent(),
            "record_domain_intent() missing 2 required keyword-only arguments: 'domain_name' and "
            "'action_name'",
        ),
        (
            lambda: run.record_code_execution(),
            "record_code_execution() missing 2 required keyword-only arguments: 'language' and "
            "'code'",
        ),
        (
            lambda: run.record_tool_call("x"),
            "record_tool_call() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: run.record_tool_call("x", name="y"),
            "record_tool_call() takes 1 positional argument but 2 positional arguments "
            "(and 1 keyword-only argument) were given",
        ),
        (
            lambda: run.record_step(),
            "record_step() missing 1 required positional argument: 'step_name'",
        ),
        (
            lambda: run.record_step("a", {}, "chain"),
            "record_step() takes from 2 to 3 positional arguments but 4 were given",
        ),
        (
            lambda: run.record_step("a", step_name="b"),
            "record_step() got multiple values for argument 'step_name'",
        ),
        (lambda: run.record_step("a", kind=None), "record_step(): kind must be str, not None"),
        (lambda: run.set_tag("k", 1), "set_tag(): value must be str, not int"),
        (
            lambda: run.record_pending_action(kind="k", tool="t", args=[]),
            "record_pending_action(): args must be dict or None, not list",
        ),
        (lambda: run.flush(wait=True), "flush() got an unexpected keyword argument 'wait'"),
        (
            lambda: run.check_policy(1),
            "check_policy() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: run.__aexit__(None),
            "__aexit__() missing 2 required positional arguments: 'exc_val' and 'exc_tb'",
        ),
        (
            lambda: TarvonContext(agent_nam="x"),
            "TarvonContext.__init__() got an unexpected keyword argument 'agent_nam' "
            "(did you mean 'agent_name'?)",
        ),
        (
            lambda: TarvonContext("a", metadata=[1]),
            "TarvonContext.__init__(): metadata must be dict or None, not list",
        ),
        (
            lambda: run.pause(1, 2),
            "pause() takes from 1 to 2 positional arguments but 3 were given",
        ),
    ]


def test_a_call_that_no_operation_takes_is_refused_in_pythons_own_words(client):
    with TarvonContext("agent", client=client, mid_execution_governance=False) as run:
        for call, message in wrong_calls(run):
            with pytest.raises(TypeError) as refused:
                call()
            assert str(refused.value) == message
        assert (run._step_counter, run._llm_calls, run._spans) == (0, [], [])
