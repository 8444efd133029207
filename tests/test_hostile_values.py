"""Generated hostile arguments and answers. Each gives a clear exception or a correct record."""

import ast
import asyncio
import contextvars
import inspect
import json
import logging
import math
import os
from collections import OrderedDict, namedtuple
from contextlib import contextmanager, suppress
from decimal import Decimal
from fractions import Fraction
from numbers import Real
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarvon_observe
from support import UPLOADS, FakeClient, run_script
from tarvon_observe import PolicyCheckResult, PolicyViolationError, RunInfo, TarvonContext
from tarvon_observe.instrumentors._context_var import _current_context


class Sabotage(Exception):
    pass


# What a bad value may raise. `SystemError`, or a `RuntimeError` about the lock, is our own fault.
CLEAR = (TypeError, ValueError, OverflowError, RecursionError, AttributeError, Sabotage)


def sabotage(*_):
    raise Sabotage


class Broken:
    __str__ = __bool__ = __float__ = __int__ = __iter__ = __eq__ = model_dump = sabotage
    __hash__ = object.__hash__


class BrokenText(str):
    __str__ = __len__ = __getitem__ = __add__ = lower = strip = sabotage


class BrokenDict(dict):
    items = keys = get = __iter__ = __setitem__ = sabotage


class BrokenList(list):
    __iter__ = __len__ = __getitem__ = sabotage


class Endless:
    def model_dump(self):
        return {"next": Endless()}


class Meddler:
    """Whenever it is read, records into the current run and empties the container it is in."""

    def __init__(self, home):
        self.home = home

    def meddle(self):
        self.home.clear()
        if (run := _current_context.get()) is not None and not run._finalized:
            run.record_score("meddled", 1)
        return 1

    __int__ = model_dump = meddle

    def __float__(self):
        return float(self.meddle())

    def __bool__(self):
        return bool(self.meddle())

    def __str__(self):
        return str(self.meddle())


@Real.register
class MeddlingNumber(Meddler):
    """A real number by registration, whose conversions meddle."""


def meddled_list():
    home = []
    home += [Meddler(home), ["freed"] * 2, Meddler(home)]
    return home


def meddled_dict():
    home = {}
    home.update({Meddler(home): ["freed"] * 2, "id": Meddler(home), "last": ["freed"] * 2})
    return home


def cyclic():
    value = {"items": []}
    value["items"] += [value, value]
    return value


class Abyss(dict):
    def _repr_pretty_(self, printer, _):  # so that a failing example can be shown
        printer.text("...")


def deep():
    value = {}
    for _ in range(10_000):
        value = {"in": [value]}
    return {"deep": Abyss(value)}


def made_by(*factories):
    return st.sampled_from(factories).map(lambda make: make())


WORDS = ["", "block", "error", "tool", "llm", "boolean", "%s %(a)s {0}", "[REDACTED:X]", "a@b.co"]
exact_texts = st.sampled_from(WORDS) | st.text("a.=\0\n\x1b[é漢😀\ud800\udcff", max_size=6)
texts = exact_texts | exact_texts.map(BrokenText) | made_by(lambda: "\udfff😀" * 3000)
numbers = (
    st.integers(-2, 5)
    | st.floats()
    | st.sampled_from([2**63 - 1, -(2**63), 2**63, math.nan, math.inf, 1e308, True])
    | made_by(
        lambda: 10**5000, lambda: Decimal("NaN"), lambda: Fraction(1, 3), lambda: MeddlingNumber([])
    )
)
oddities = st.sampled_from([None, b"\xff", 1j, ..., int]) | made_by(Broken, Endless, set, object)
odd_dicts = made_by(meddled_dict, cyclic, deep, lambda: BrokenDict(a=1))
odd_lists = made_by(meddled_list, lambda: BrokenList([1]))
keys = (
    st.sampled_from(["id", "score", "span", "token", "start_ms", "attributes", "erasure_requests"])
    | exact_texts
    | made_by(Broken, tuple, float, lambda: None)
)
leaves = st.one_of(texts, numbers, oddities, odd_dicts, odd_lists)


def containers_of(items):
    return st.lists(items, max_size=3) | st.tuples(items) | st.dictionaries(keys, items, max_size=3)


anything = leaves | containers_of(leaves | containers_of(leaves))
dicts = st.dictionaries(keys, anything, max_size=3) | odd_dicts

BY_ANNOTATION = {
    "str": texts,
    "int": numbers,
    "float": numbers,
    "bool": st.booleans(),
    "dict": dicts,
    "list": st.lists(anything, max_size=3) | odd_lists,
    "BaseException": made_by(KeyError, type("Mute", (Exception,), {"__str__": sabotage})),
}


def arguments_of(function):
    """Keywords for a native function: mostly of the declared types, so that its body is reached."""
    signature = ast.parse(f"def {function.__doc__.splitlines()[0]}: ...").body[0].args
    defaults = [None] * (len(signature.args) - len(signature.defaults)) + signature.defaults
    required, optional = {}, {}
    for parameter, default in zip(
        signature.args + signature.kwonlyargs, defaults + signature.kw_defaults, strict=True
    ):
        if parameter.arg != "self":
            declared = ast.unparse(parameter.annotation).split("[")[0].split(" ")[0]
            values = BY_ANNOTATION.get(declared, anything)
            (optional if default else required)[parameter.arg] = values
    typed = st.fixed_dictionaries(required, optional=optional)
    strays = st.dictionaries(st.sampled_from([*required, *optional, "stray"]), anything, max_size=1)
    return typed | st.builds(dict.__or__, typed, strays)


@pytest.fixture
def for_all(size, monkeypatch, caplog):
    """`@for_all(*strategies)` runs a check on generated values, the same ones every time."""
    # Log lines go to an ordinary handler. Those of pytest raise for one that cannot be formatted.
    caplog.set_level(logging.DEBUG, "tarvon_observe")
    handler = logging.StreamHandler(SimpleNamespace(write=len))
    monkeypatch.setattr(logging.getLogger("tarvon_observe.context"), "callHandlers", handler.handle)
    monkeypatch.setattr(logging, "raiseExceptions", False)

    def decorator(*strategies, effort=1):
        configure = settings(
            max_examples=effort * size(20, 200),
            derandomize=True,
            database=None,
            deadline=None,
            suppress_health_check=list(HealthCheck),
        )

        def run(check):
            @configure
            @given(st.data())
            def trial(data):
                values = [data.draw(strategy) for strategy in strategies]
                environment, context = dict(os.environ), contextvars.Context()
                context.run(check, *values)
                assert (dict(os.environ), context.get(_current_context)) == (environment, None)

            trial()

        return run

    return decorator


@contextmanager
def bracketed(run):
    """Enters `run` and leaves it, and checks that what happens between costs no other record."""
    with suppress(PolicyViolationError), run:
        with suppress(PolicyViolationError):
            run.record_step("the first")
        with suppress(PolicyViolationError):
            yield
        run.record_step("the last")

    client = run.client
    assert client.only("complete_run")["status"] in ("success", "blocked")
    steps = [s for s in client.arrived("record_steps") if s["step_name"] != "__governance_check"]
    spans = client.arrived("record_spans")
    for records, key in (steps, "step_name"), (spans, "name"):
        names = [record[key] for record in records if type(record[key]) is str]
        assert (names.count("the first"), names.count("the last")) == (1, 1)
        positions = [record["position"] for record in records if record["position"] != 0]
        assert len(set(positions)) == len(positions)
    assert run._total_llm_calls == len(client.arrived("record_llm_calls"))


def carry_out(result):
    """Does with an operation's result what its caller would."""
    if inspect.isawaitable(result):
        asyncio.run(result)
    elif hasattr(result, "__enter__"):
        with result:
            pass


OPERATIONS = [
    name for name, member in vars(TarvonContext).items() if name[0] != "_" and callable(member)
]


@pytest.mark.parametrize("name", OPERATIONS)
def test_an_operation(name, for_all, monkeypatch, otel):
    monkeypatch.setattr("builtins.input", lambda prompt: prompt)
    tarvon_observe.init(capture_content=True)

    @for_all(arguments_of(getattr(TarvonContext, name)), st.booleans())
    def _(keywords, governed):
        run = TarvonContext("agent", client=FakeClient(), mid_execution_governance=governed)
        with bracketed(run):
            for _ in range(2):  # The second may overflow a total, or meet what the first left.
                with suppress(*CLEAR):
                    carry_out(getattr(run, name)(**keywords))


@pytest.mark.parametrize("name", ["session_scope", "remote_parent_scope"])
def test_a_scope(name, for_all):
    @for_all(arguments_of(getattr(tarvon_observe, name)))
    def _(keywords):
        try:
            scope = getattr(tarvon_observe, name)(**keywords)
        except TypeError:
            return
        with scope, bracketed(run := TarvonContext("agent", client=FakeClient())):
            assert run.session_id == str.__str__(keywords.get("session_id", ""))


def test_the_constructor(for_all):
    @for_all(arguments_of(TarvonContext.__init__), effort=5)
    def _(keywords):
        try:
            run = TarvonContext(**{**keywords, "client": FakeClient()})
            run.__enter__()
        except CLEAR:
            return
        with suppress(*CLEAR):
            run.record_erasure_request(subject_id="someone")
        run.__exit__(None, None, None)
        assert run.client.only("complete_run")["status"] == "success"


def test_closing_a_real_container_or_human_turn(for_all):
    @for_all(arguments_of(TarvonContext.exit_span), anything, effort=3)
    def _(keywords, response):
        with bracketed(run := TarvonContext("agent", client=FakeClient())):
            handle = run.enter_span("container")
            with suppress(*CLEAR):
                run.exit_span(**{**keywords, "handle": handle})
            with suppress(TypeError), run.human_turn() as turn:
                turn.set_response(response)
        names = [span["name"] for span in run.client.arrived("record_spans")]
        assert (names.count("container"), names.count("human_turn")) == (1, 1)


def test_text_and_numbers_are_recorded_as_given_or_not_at_all(for_all):
    @for_all(texts, numbers, effort=5)
    def _(text, number):
        run = TarvonContext("agent", client=FakeClient())
        try:
            run.record_llm_call(model=text, tokens_in=number, tokens_out=0, cost=1.0)
        except (ValueError, OverflowError):
            assert number != number or not -(2**63) <= number < 2**63
            assert (run._llm_calls, run._spans, run._step_counter) == ([], [], 0)
        else:
            (call,) = run._llm_calls
            assert (type(call["model"]), call["model"]) == (str, str.__str__(text))
            assert call["tokens_in"] == run._total_tokens_in == int(number)


def test_a_result_is_made_fit_for_json_or_refused(for_all):
    @for_all(dicts, effort=5)
    def _(result):
        run = TarvonContext("agent", client=FakeClient())
        with bracketed(run), suppress(RecursionError, Sabotage):
            run.set_result(result)
        json.dumps(run.client.only("complete_run")["result"])


def test_the_embedded_store_takes_whatever_a_run_accepts(for_all, stored):
    @for_all(texts, dicts, effort=2)
    def _(name, output):
        run = TarvonContext(name, inputs=output, mid_execution_governance=False)
        with run, suppress(Sabotage):
            run.record_step(name, output, attributes=output)
        (row,) = stored("SELECT status FROM runs WHERE run_id = ?", run.run_id)
        assert row["status"] == "success"
        spans = stored("SELECT attributes FROM spans WHERE run_id = ?", run.run_id)
        assert len([json.loads(span["attributes"]) for span in spans]) == len(run._spans)


def shaped(**fields):
    """Dictionaries with some of these fields, each sound or hostile."""
    optional = {key: sound | anything for key, sound in fields.items()}
    return st.fixed_dictionaries({}, optional=optional)


actions = st.sampled_from(["allow", "block", "redact", "warn"])
flags = st.booleans()
evaluations = st.lists(
    shaped(
        policy_name=texts,
        action=actions,
        category=st.sampled_from(["audit", "code-execution"]),
        reason=texts,
        duration_ms=numbers,
        metadata=shaped(
            log_config=shaped(min_log_level=texts, max_log_entries=numbers, capture_stdout=flags),
            audit_rules=shaped(log_inputs=flags, log_outputs=flags, log_steps=flags),
            require_review=flags,
        ),
    ),
    max_size=2,
)


def test_answers_to_mid_run_sends(for_all):
    governance = shaped(action=actions, reason=texts, evaluations=evaluations)

    @for_all(shaped(governance=governance) | anything, effort=5)
    def _(answer):
        client = FakeClient(**dict.fromkeys(UPLOADS, lambda **_: answer))
        with bracketed(run := TarvonContext("agent", client=client)):
            run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0)
            run.check_tool_before_execution("tool")
            run.flush_sync()
            asyncio.run(run.check_governance())

        verdict = answer.get("governance") if type(answer) is dict else None
        action = verdict.get("action") if type(verdict) is dict else None
        blocks = isinstance(action, str) and action == "block"
        assert (client.only("complete_run")["status"] == "blocked") == blocks


def test_answers_at_entry_and_exit(for_all, within):
    def objects(**fields):
        return shaped(**fields).map(lambda attributes: SimpleNamespace(**attributes))

    verdicts = st.builds(
        PolicyCheckResult,
        action=actions,
        reason=anything,
        evaluations=evaluations | anything,
        redacted_inputs=shaped(query=st.just("a [REDACTED:X] c")) | anything,
    )
    completions = objects(governance_action=actions, governance_reason=texts)
    answers = st.one_of(
        st.tuples(st.just("check_policy"), verdicts),
        st.tuples(st.just("start_run"), objects(run_id=texts, workflow_id=texts)),
        st.tuples(st.just("complete_run"), completions),
        st.tuples(st.sampled_from(["check_policy", "start_run", "complete_run"]), anything),
    )

    @for_all(answers, effort=5)
    def _(case):
        operation, answer = case
        client, entered = FakeClient(**{operation: lambda **_: answer}), []

        def body(run):
            entered.append(run)
            run.record_tool_call(name="tool", input={"query": "b"})

        with suppress(PolicyViolationError, *CLEAR):
            within(TarvonContext("agent", inputs={"query": "a b c"}, client=client), body)
        if entered and operation != "start_run":
            assert client.operations().count("complete_run") == 1


@pytest.mark.parametrize("switch", ["capture_stdout", "log_inputs", "log_outputs"])
def test_an_audit_switch_without_a_truth_value_fails_the_entry_before_the_start(switch):
    metadata = {"log_config": {switch: Broken()}, "audit_rules": {switch: Broken()}}
    verdict = PolicyCheckResult(evaluations=[{"category": "audit", "metadata": metadata}])
    client = FakeClient(check_policy=verdict)
    with pytest.raises(Sabotage), TarvonContext("agent", client=client):
        pass
    assert (client.operations(), _current_context.get()) == (["check_policy"], None)


def test_a_run_id_that_cannot_be_logged(for_all):
    @for_all(made_by(deep, cyclic))
    def _(run_id):
        client = FakeClient(start_run=RunInfo(run_id, "flow"))
        with bracketed(TarvonContext("agent", client=client)):
            pass


def test_captured_spans(for_all):
    ids = st.sampled_from("abc")
    captures = shaped(
        name=ids,
        kind=st.sampled_from(["llm", "retriever", "agent", "chain"]),
        duration_ms=numbers,
        attributes=shaped(model=st.just("m"), source=texts, system=texts),
        output_data=shaped(documents=st.lists(anything, max_size=2)),
        _otel_span_id=ids,
        _otel_parent_id=ids,
        _otel_start_ns=numbers,
    )

    @for_all(st.lists(captures | anything, max_size=4), effort=5)
    def _(captured):
        with bracketed(run := TarvonContext("agent", client=FakeClient())):
            run.record_llm_call(model="m", tokens_in=1, tokens_out=1, cost=1.0)
            run._otel_spans.extend(captured)
            with suppress(*CLEAR):
                run.flush_sync()


class Storing(list):
    """Iterates as nothing, though it holds its items, which `repr()` shows."""

    def __iter__(self):
        return iter(())


ORDINARY = [
    3,
    "text",
    {"a": [1, (2,), ()], "b": {}, (1, "k"): None, "c": [], "d": ("x", 2.5)},
    [{"to": "ann"}, b"\x00", 1.0, None, True],
    OrderedDict(a=[1]),
    namedtuple("Point", "x y")(1, [2]),
    type("Plain", (dict,), {})(a=(1,)),
    type("Shown", (list,), {"__repr__": lambda self: "shown"})([1]),
    Storing([1, [2]]),
    type("Said", (str,), {})("said"),
    [list(range(300)), "x" * 600],
    [set(), frozenset(), {1, "a", (2, 3)}, frozenset({frozenset({(1,)})})],
    type("Bag", (set,), {})({1}),
    type("Hiding", (frozenset,), {"__iter__": lambda self: iter(())})({1}),
]


def cyclic_list():
    value = [1]
    value.append({"back": value, "kept": (value,)})
    return value


@pytest.mark.parametrize("value", [*ORDINARY, cyclic_list()], ids=repr)
def test_a_text_form_is_the_text_that_python_gives(value, idle):
    idle.record_score("s", value, data_type="categorical")
    idle.mark_resumed(payload=value)
    assert idle._scores[0]["string_value"] == str(value)
    assert idle._spans[0]["output_data"]["payload"] == str(value)[:500]


def test_a_shared_value_costs_only_the_text_that_is_kept():
    done = run_script(
        """
        import time
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from tarvon_observe import TarvonContext

        trace.set_tracer_provider(TracerProvider())
        x = {"s": "v"}
        for _ in range(22):
            x = {"a": x, "b": [x, x]}
        run = TarvonContext("agent")
        with run:
            for call in [
                lambda: run.set_metadata("m", x),
                lambda: run.record_score("s", x, data_type="categorical"),
                lambda: run.record_memory_recall(results=[(x,)]),
                lambda: run.remember_episodic(slot_name="s", data=x),
                lambda: run.mark_resumed(payload=x),
            ]:
                started = time.monotonic()
                call()
                print(round(time.monotonic() - started, 1))
        score = run._scores[0]["string_value"]
        print(score.startswith("{'a': {'a': "), score.endswith("more than 1000000 values>"))
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    *seconds, starts, ends = done.stdout.split()
    assert (starts, ends) == ("True", "True")
    # Written out, the value would take hours; a sanitized build takes about a second.
    assert all(float(each) < 10 for each in seconds), done.stdout


def test_a_shared_value_in_a_set_or_a_key_costs_only_the_text_that_is_kept():
    done = run_script(
        """
        import time
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from tarvon_observe import TarvonContext

        trace.set_tracer_provider(TracerProvider())
        shared = (1,)
        for _ in range(25):
            shared = (shared, shared)
        run = TarvonContext("agent")
        with run:
            for x in frozenset([shared]), [{shared}], {shared: 1}:
                for call in [
                    lambda: run.set_metadata("m", x),
                    lambda: run.record_score("s", x, data_type="categorical"),
                    lambda: run.mark_resumed(payload=x),
                    lambda: run.set_result({"r": x}),
                ]:
                    started = time.monotonic()
                    call()
                    print(round(time.monotonic() - started, 1))
        print(run._scores[0]["string_value"].startswith("frozenset({((((("))
        """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    *seconds, starts = done.stdout.split()
    assert starts == "True"
    # Written out in full, any of these would take hours.
    assert all(float(each) < 5 for each in seconds), done.stdout
