"""What the package logs: a value in a line cannot break it into lines of its own."""

import logging
import re

import pytest

from support import FakeClient
from tarvon_observe import RunInfo, TarvonContext, _init
from tarvon_observe._logs import get_logger
from tarvon_observe.decisions.surface_gate import gate_surface

# With the line and paragraph separators and the marks that turn the direction of a line's text.
CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028-\u202e\u2066-\u2069]")
FORGED = "a\r\nCRITICAL:root:forged\x1b]0;title\x07\x85\u2028\u2029\u202a\u202e\u2066\u2069"
ESCAPED = (
    "a\\r\\nCRITICAL:root:forged\\x1b]0;title\\x07\\x85\\u2028\\u2029\\u202a\\u202e\\u2066\\u2069"
)


@pytest.fixture(autouse=True)
def every_line(caplog):
    caplog.set_level(logging.DEBUG)


def test_values_with_control_characters_are_escaped_in_the_modules_lines(caplog):
    client = FakeClient(start_run=RunInfo(run_id="7", workflow_id="wf"))
    with pytest.raises(OSError), TarvonContext(FORGED, FORGED, client=client):
        raise OSError(FORGED)
    started, failed = (r for r in caplog.records if r.name == "tarvon_observe.context")
    assert type(failed.args[-1]) is float
    assert started.getMessage() == f"Agent execution started: {ESCAPED}.{ESCAPED} (run_id=7)"
    assert f"(OSError: {ESCAPED})" in failed.getMessage()
    assert not CONTROL.search(started.getMessage() + failed.getMessage())


def test_a_plain_value_goes_to_the_logger_as_it_was_given(caplog):
    name = "agent ünïcode 日本 🙂 \u2027\u202f\u2065\u206a"
    with TarvonContext(name, client=FakeClient()):
        pass
    assert caplog.records[0].args[0] is name


def test_the_packages_own_loggers_escape_their_values(caplog):
    _init.init(policy=lambda checkpoint, facts: facts["misspelt"])
    with pytest.raises(KeyError):
        gate_surface(FORGED, {}, agent_name="", workflow_name="", user_group="")
    assert caplog.messages == [f"The policy failed at {ESCAPED}"]


class OddText(str):
    """Holds plain content, but writes a line break wherever it is formatted."""

    def __str__(self):
        return FORGED

    __repr__ = __str__


class OddNumber(int):
    def __str__(self):
        return FORGED

    def __repr__(self):
        raise ValueError


@pytest.mark.parametrize("odd", [OddText("name"), OddNumber(7)], ids=["text", "number"])
def test_a_value_is_escaped_by_the_text_a_format_makes_of_it(caplog, odd):
    client = FakeClient(start_run=RunInfo(run_id=odd, workflow_id="wf"))
    with TarvonContext("agent", client=client):
        pass
    get_logger("tarvon_observe.client").warning("Run %s, action %r", odd, OddText("action"))
    lines = [r.getMessage() for r in caplog.records if "run" in r.msg.lower()]
    assert len(lines) == 2
    assert all(line.count("forged") == 2 - line.startswith("Agent") for line in lines)
    assert not any(CONTROL.search(line) for line in lines)


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_a_value_with_no_text_goes_as_its_stand_in(caplog):
    client = FakeClient(start_run=RunInfo(run_id=Unprintable(), workflow_id="wf"))
    with TarvonContext("agent", client=client):
        pass
    get_logger("tarvon_observe.client").warning("Run %s", Unprintable())
    lines = [r.getMessage() for r in caplog.records if r.msg.startswith(("Agent", "Run"))]
    assert lines[0].endswith("(run_id=<unprintable Unprintable>)")
    assert lines[-1] == "Run <unprintable Unprintable>"
