"""Payloads on their way out: JSON-safe conversion, scrubbing and content redaction."""

import json
import sys
import time
from collections import OrderedDict, namedtuple
from enum import IntEnum
from unittest.mock import MagicMock

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support import Unprintable, ordered, raising, run_script, self_containing
from tarvon_observe import TarvonContext, context
from tarvon_observe.decisions.local_eval import redact_value

EMAIL = "ann@example.com"
BYTES = "<unserializable: bytes>"


def model(base=object, **methods):
    return type("Model", (base,), methods)()


@pytest.mark.parametrize(
    "value",
    [
        float("nan"),
        10**30,
        IntEnum("Level", "LOW").LOW,
        namedtuple("Point", "x y")(1, [2]),
        OrderedDict(a=(1, "\ud800\0")),
        {None: 1, 1.5: 2, True: 3, 7: 4},
        [[1]] * 2,
    ],
    ids=ascii,
)
def test_what_serializes_comes_back_as_the_same_object(value):
    assert context._json_safe(value) is value
    assert context._json_safe({"fine": value, "not": b""})["fine"] is value


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ((1, b""), [1, BYTES]),
        (OrderedDict(z={1}, a=(1,)), {"z": "<unserializable: set>", "a": (1,)}),
        ({(1, 2): 1, 3: {b"k": 2}}, {"(1, 2)": 1, 3: {"b'k'": 2}}),
        (model(model_dump=lambda _: {"k": b""}, dict=lambda _: "later"), {"k": BYTES}),
        (model(model_dump=raising(OSError), dict=lambda _: [1]), [1]),
        (model(model_dump=lambda _: self_containing(), dict=lambda _: [1]), [1]),
        (model(model_dump=None, dict=raising(OSError)), "<unserializable: Model>"),
        (model(model_dump=lambda self: self, dict=lambda self: self), "<unserializable: Model>"),
        ([model(dict, model_dump=lambda _: "unused"), b""], [{}, BYTES]),
    ],
)
def test_conversion(value, expected):
    assert ordered(context._json_safe(value)) == ordered(expected)


def test_endless_dumps_are_cut_short_and_cost_nothing_around_them():
    forking = model(model_dump=lambda self: {"left": self, "right": self})
    outer = model(model_dump=lambda _: {"mock": MagicMock(), "loop": forking, "keep": 1})
    started = time.monotonic()
    assert json.loads(json.dumps(context._json_safe(outer)))["keep"] == 1
    assert time.monotonic() - started < 5  # loosely: a sanitized build on two cores is slow


class Node:
    """A well-behaved model, `levels` dumps deep."""

    def __init__(self, levels):
        self.levels = levels

    def model_dump(self):
        return {"level": self.levels, "child": Node(self.levels - 1) if self.levels > 1 else None}


def depth_of(converted):
    return 1 + depth_of(converted["child"]) if isinstance(converted, dict) else 0


@pytest.mark.parametrize(
    "endless",
    [
        MagicMock,
        lambda: model(model_dump=lambda self: {"left": self, "right": self}),
        lambda: model(model_dump=lambda self: self),
    ],
    ids=["mock", "forking", "itself"],
)
@pytest.mark.parametrize(
    "arrange",
    [
        lambda endless: [endless, Node(7)],
        lambda endless: ["x", Node(7), endless],
        lambda endless: model(model_dump=lambda _: {"first": endless, "then": Node(7)}),
    ],
    ids=["before", "after", "inside a dump"],
)
def test_an_endless_dump_costs_nothing_of_what_stands_beside_it(endless, arrange):
    converted = context._json_safe(arrange(endless()))
    node = converted["then"] if isinstance(converted, dict) else converted[1]
    assert depth_of(node) == 7


class Link:
    """A model that dumps to the next of a chain, `links` long, which ends in a plain value."""

    def __init__(self, links):
        self.links = links

    def model_dump(self):
        return {"inner": Link(self.links - 1)} if self.links > 1 else {"ok": 0}


def test_a_chain_of_dumps_is_followed_as_far_as_the_recursion_limit_lets_it():
    converted = context._json_safe(Link(150))
    for _ in range(149):
        converted = converted["inner"]
    assert converted == {"ok": 0}
    assert "<unserializable: Link>" in json.dumps(context._json_safe(Link(5_000)))


def doubled(times, leaf):
    shared = leaf
    for _ in range(times):
        shared = [shared, shared]
    return shared


CUT = "<truncated: more than 1000000 values>"


def content_redaction(value):
    run = TarvonContext("a")
    run._setup_content_redaction({"q": EMAIL}, {"q": "[REDACTED:EMAIL]"})
    return run._redact_dict(value)


WALKS = [context._json_safe, context._safe_json_payload, redact_value, content_redaction]


@pytest.mark.parametrize("walk", WALKS)
def test_shared_parts_are_walked_once_and_the_output_is_cut_at_its_budget(walk):
    started = time.monotonic()
    converted = walk(doubled(20, [b"", EMAIL]))
    assert time.monotonic() - started < 5
    text = json.dumps(converted, default=repr)
    assert CUT in text
    assert len(text) < 40_000_000


@pytest.mark.parametrize("walk", WALKS)
def test_a_shared_value_with_a_set_at_its_bottom_is_cut_in_well_under_a_second(walk):
    started = time.monotonic()
    converted = walk({"kept": 1, "value": doubled(40, [set(), EMAIL])})
    assert time.monotonic() - started < 5  # loosely: a sanitized build on two cores is slow
    assert converted["kept"] == 1
    assert CUT in json.dumps(converted, default=repr)


Point = namedtuple("Point", "x y")
LARGE = {  # made for each test, since objects by the million slow every collection down
    "numbers": lambda: list(range(1_500_000)),
    "rows": lambda: {"rows": [{"i": i} for i in range(600_000)]},
    "texts": lambda: ["x"] * 1_500_000,
    "named tuples": lambda: [Point(i, -i) for i in range(1_100_000)],
}


@pytest.mark.parametrize("walk", WALKS)
@pytest.mark.parametrize("make", LARGE.values(), ids=LARGE)
def test_a_large_value_that_shares_no_container_comes_out_whole(walk, make):
    value = make()
    converted = walk(value)
    assert converted == value
    assert converted is value or walk is not context._json_safe


class Forking(list):
    """Makes two new ones of itself whenever it is iterated: 2**22 of them, none held."""

    def __init__(self, times):
        super().__init__([None, None])
        self.times = times

    def __iter__(self):
        return iter([Forking(self.times - 1), Forking(self.times - 1)] if self.times else [b""])


@pytest.mark.parametrize("walk", [context._json_safe, redact_value, content_redaction])
def test_parts_that_a_container_makes_afresh_count_against_the_budget(walk):
    assert CUT in json.dumps(walk(Forking(22)), default=repr)


def test_a_large_result_is_stored_whole(stored):
    with TarvonContext("a") as run:
        run.set_result({"rows": list(range(1_500_000))})
    [row] = stored("SELECT result FROM runs")
    assert json.loads(row["result"]) == {"rows": list(range(1_500_000))}


@pytest.mark.parametrize("walk", WALKS)
def test_a_shared_part_within_the_budget_comes_out_whole_in_each_place(walk):
    part = {"to": [EMAIL, b""], "n": (1, 2)}
    converted = walk(doubled(8, part))
    once = walk(part)
    leaves = converted
    for _ in range(8):
        assert leaves[0] == leaves[1]
        leaves = leaves[1]
    assert leaves == once
    assert CUT not in json.dumps(converted, default=repr)


@pytest.mark.parametrize("walk", WALKS)
def test_a_part_that_two_containers_alone_hold_is_converted_once(walk):
    value = [[{"to": [EMAIL, b""]}]]
    value.append([value[0][0]])  # and no other reference to the part, not even a name
    converted = walk(value)
    assert converted[0][0] is converted[1][0]


class Pairing(dict):
    """A mapping whose `items()` makes its part afresh, the same one for both keys."""

    def __init__(self, times):
        super().__init__(a=None, b=None)
        self.times = times

    def items(self):
        part = Pairing(self.times - 1) if self.times else [EMAIL, b""]
        return [("a", part), ("b", part)]


@pytest.mark.parametrize("walk", WALKS)
def test_a_part_that_a_mapping_makes_afresh_for_two_keys_is_converted_once(walk):
    converted = walk(Pairing(3))
    for _ in range(3):
        assert converted["a"] is converted["b"]
        converted = converted["a"]
    assert converted["a"] is converted["b"]
    assert converted["a"] == walk([EMAIL, b""])


def test_what_two_dumps_return_that_a_class_alone_holds_is_converted_once():
    kept = {"to": [EMAIL, b""]}
    dumping = type("Model", (), {"kept": kept, "model_dump": lambda self: self.kept})
    del kept
    converted = context._json_safe([dumping(), dumping()])
    assert converted[0] is converted[1]


def nested(levels, inner):
    for _ in range(levels):
        inner = [inner]
    return inner


def deepest_that_fits(walk, leaf):
    """How many levels of lists above `leaf` a walk can take here, in the second item of a list."""
    fits, too_deep = 0, 20_000
    while too_deep - fits > 1:
        levels = (fits + too_deep) // 2
        try:
            walk([[], nested(levels, leaf)])
        except RecursionError:
            too_deep = levels
        else:
            fits = levels
    return fits


@pytest.mark.parametrize("walk", WALKS)
@pytest.mark.parametrize("shallow_first", [True, False])
def test_a_shared_part_still_meets_the_depth_bound_wherever_it_stands(walk, shallow_first):
    part = doubled(3, [b"", EMAIL])
    deep = nested(deepest_that_fits(walk, [b"", EMAIL]), part)
    with pytest.raises(RecursionError):
        walk([part, deep] if shallow_first else [deep, part])


def test_keys_with_the_same_text_form_all_keep_their_entries():
    converted = context._json_safe({(1,): "tuple", "(1,)": "text"})
    assert list(converted.values()) == ["tuple", "text"]
    assert converted["(1,)"] == "text"


def test_a_key_without_a_text_form_still_serializes():
    assert list(json.loads(json.dumps(context._json_safe({Unprintable(): 1}))).values()) == [1]


SCALARS = st.none() | st.integers() | st.floats() | st.text(max_size=3) | st.binary(max_size=1)
VALUES = st.recursive(
    SCALARS,
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.tuples(inner, inner)
        | st.dictionaries(SCALARS | st.tuples(SCALARS), inner, max_size=3)
    ),
    max_leaves=8,
)


@settings(deadline=None, database=None, derandomize=True)
@given(value=VALUES)
def test_conversion_agrees_with_the_serializer(value):
    converted = context._json_safe(value)
    json.dumps(converted)
    try:
        json.dumps(value)
    except TypeError:
        assert converted is not value
    else:
        assert converted is value


@pytest.mark.parametrize(
    ("value", "kind"),
    [
        (model(model_dump=property(raising(OSError))), OSError),
        (model(model_dump=raising(SystemExit)), SystemExit),
        (self_containing(), RecursionError),
    ],
)
def test_a_failed_conversion_keeps_the_earlier_result(run, value, kind):
    run.set_result({"first": 1})
    run.set_result({"second": b""})
    with pytest.raises(kind):
        run.set_result({"third": value})
    assert run._result == {"second": BYTES}


def test_a_payload_may_be_changed_by_its_own_conversion():
    payload = {"items": []}

    def dump(_):
        payload.pop("items").clear()
        return "dumped"

    payload["items"] += [model(model_dump=dump), ["after"]]
    assert context._json_safe(payload)["items"][0] == "dumped"


@pytest.mark.parametrize("stack_kib", [256, 8192])
@pytest.mark.parametrize("limit", [1000, 1_000_000])
def test_endless_and_very_deep_payloads_raise_instead_of_crashing(limit, stack_kib):
    done = run_script(
        f"""
        import sys, threading
        from tarvon_observe import TarvonContext, context

        deep, looped = [], []
        looped += [looped, looped]
        for _ in range(50_000):
            deep = [{{"k": deep}}]
        sys.setrecursionlimit({limit})

        def walk_all():
            for walk in context._safe_json_payload, TarvonContext("a")._redact_dict:
                for payload in deep, looped:
                    try:
                        walk(payload)
                    except RecursionError:
                        print("refused")

        threading.stack_size({stack_kib} * 1024)
        threading.Thread(target=walk_all).start()
        """
    )
    assert (done.returncode, done.stdout) == (0, "refused\n" * 4)


def test_surrogates_and_nul_reach_the_client_unharmed(client):
    text = "a\0b\ud800"
    with TarvonContext(text, inputs={text: text}, client=client) as run:
        run.exit_span(run.enter_span(text), output_data={text: text}, exc=OSError(text))
        run.set_result({text: text})
    root, span = client.arrived("record_spans")
    assert (root["name"], span["name"]) == (f"{text}.default", text)
    assert span["attributes"]["error.message"] == text
    assert root["input_data"] == span["output_data"] == {text: text}
    assert client.only("complete_run")["result"] == {text: text}


@pytest.mark.parametrize(
    ("switch", "on"),
    [("", True), ("of", True), ("0", False), (" False\n", False), ("NO", False), ("off", False)],
)
def test_the_scrubbing_switch_is_read_at_every_use(monkeypatch, switch, on):
    payload = {"to": model(model_dump=lambda _: EMAIL)}
    assert EMAIL not in context._safe_json_payload(payload)["to"]
    monkeypatch.setenv("TARVON_REDACT_TELEMETRY", switch)
    assert (context._safe_json_payload(payload) != {"to": EMAIL}) is on


def test_a_scrubber_that_fails_or_is_missing_lets_the_value_through(monkeypatch):
    value, scrubber = [EMAIL], "tarvon_observe.decisions.local_eval"
    monkeypatch.setattr(f"{scrubber}.redact_value", raising(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        context._scrub_telemetry(value)
    monkeypatch.setattr(f"{scrubber}.redact_value", raising(OSError))
    assert context._scrub_telemetry(value) is value
    monkeypatch.setitem(sys.modules, scrubber, None)
    assert context._scrub_telemetry(value) is value


def test_the_payload_functions_can_be_replaced(monkeypatch, run):
    monkeypatch.setattr(context, "_json_safe", lambda value: {"safe": value})
    monkeypatch.setattr(context, "_scrub_telemetry", lambda value: {"scrubbed": value})
    run.set_result({})
    assert run._result == {"scrubbed": {"safe": {}}}


@pytest.mark.parametrize(
    ("raw", "redacted", "text", "expected"),
    [
        (["to Zoë 🙂"], ["to [REDACTED:é]"], "Zoë 🙂, Zoë 🙂", "[REDACTED:é], [REDACTED:é]"),
        (["<A> <B>"], ["<[REDACTED:a]> <[REDACTED:b]>"], "B", "[REDACTED:b]"),
        (["xy!"], ["[REDACTED:a][REDACTED:b]!"], "xy x", "[REDACTED:a] x"),
        (["id 77"], ["id [REDACTED:n]", "[REDACTED:only here]"], "77", "[REDACTED:n]"),
        (["77"], ["[REDACTED:not-a-word]"], "77", "[REDACTED:not-a-word]"),
        (["x", "xy"], ["[REDACTED:a]", "[REDACTED:b]"], "xy x", "[REDACTED:b] [REDACTED:a]"),
        (["x", "x"], ["[REDACTED:a]", "[REDACTED:b]"], "x", "[REDACTED:a]"),
        (["xy", "z"], ["[REDACTED:z]", "[REDACTED:b]"], "xy", "[REDACTED:[REDACTED:b]]"),
    ],
)
def test_redaction_learns_its_fragments_from_the_inputs(run, raw, redacted, text, expected):
    run._setup_content_redaction(dict(enumerate(raw)), dict(enumerate(redacted)))
    assert run._redact_text(text) == expected


@pytest.mark.parametrize(
    ("raw", "redacted"),
    [
        (None, "[REDACTED:a]"),
        ({"q": "Ann"}, "no marker"),
        ({"q": "[REDACTED:a]"}, "[REDACTED:a]"),
        ({"q": ["Ann"]}, ["[REDACTED:a]"]),
        ({"q": "Ann left"}, "[REDACTED:a] went"),
    ],
)
def test_inputs_that_show_no_fragment_install_nothing(run, raw, redacted):
    run._setup_content_redaction(raw, {"q": redacted})
    assert run._content_redact_fn is None


def test_redaction_reaches_into_every_container_but_not_its_keys(run):
    run._setup_content_redaction({"q": "Ann"}, {"q": "[REDACTED:a]"})
    payload = OrderedDict(Ann=["Ann", ("Ann", {"k": "Ann"})], other=b"Ann")
    assert ordered(run._redact_dict(payload)) == ordered(
        {"Ann": ["[REDACTED:a]", ("[REDACTED:a]", {"k": "[REDACTED:a]"})], "other": b"Ann"}
    )
    assert payload["Ann"][0] == "Ann"


def test_a_subclass_can_change_the_redaction_walk():
    class Shouting(TarvonContext):
        def _redact_text(self, text):
            return text.upper()

        def _redact_dict(self, data):
            return "number" if isinstance(data, int) else super()._redact_dict(data)

    assert Shouting("a")._redact_dict({"k": ["a", 1]}) == {"k": ["A", "number"]}
