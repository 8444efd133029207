"""What the package logs: a value in a line cannot break it into lines of its own."""

import ast
import io
import logging
import re
import sys

import pytest

from support import FakeClient
from tarvon_observe import PolicyCheckResult, PolicyViolationError, RunInfo, TarvonContext, _init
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


@pytest.fixture
def formatted():
    """What the standard `Formatter` writes of every record, on a real handler at the root."""
    lines = io.StringIO()
    handler = logging.StreamHandler(lines)
    handler.setFormatter(logging.Formatter("%(levelname)s:%(name)s:%(message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    yield lines
    root.removeHandler(handler)


def assert_each_on_its_own_line(written, exception):
    assert f"{type(exception).__name__}: boom\\nCRITICAL:root:FORGED \\x1b[31m" in written
    assert "Traceback (most recent call last):" in written
    assert not re.search("^CRITICAL:root:FORGED", written, re.MULTILINE)
    assert "\x1b" not in written


@pytest.mark.parametrize("failing_at", ["llm.after", "mid_execution", "post_execution"])
def test_a_policys_traceback_keeps_the_exceptions_text_on_its_line(caplog, formatted, failing_at):
    raised = RuntimeError("boom\nCRITICAL:root:FORGED \x1b[31m")

    def policy(checkpoint, facts):
        if checkpoint == failing_at:
            raise raised

    _init.init(policy=policy)
    with TarvonContext("agent") as run:
        run.record_llm_call(model="model", tokens_in=1, tokens_out=1)
    assert_each_on_its_own_line(formatted.getvalue(), raised)
    # Error trackers read the exception itself.
    carried = [r.exc_info[1] for r in caplog.records if r.exc_info]
    assert any(e is raised or e.__cause__ is raised for e in carried)


def test_the_modules_own_tracebacks_keep_the_exceptions_text_on_its_line(caplog, formatted):
    raised = OSError("boom\nCRITICAL:root:FORGED \x1b[31m")
    client = FakeClient(check_policy=PolicyCheckResult("block", "no"), start_run=raised)
    with pytest.raises(PolicyViolationError), TarvonContext("agent", client=client):
        pass
    assert_each_on_its_own_line(formatted.getvalue(), raised)
    assert [r.exc_info[1] for r in caplog.records if r.exc_info] == [raised]


def raised_in_a_chain(text):
    """An error raised while handling one that was raised from a third, each with `text`; where
    the interpreter has them, with `text` as a note too, and in a group of that name.
    """
    try:
        try:
            raise ValueError(text)
        except ValueError as first:
            raise OSError(text) from first
    except OSError:
        try:
            raise RuntimeError(text)
        except RuntimeError as error:
            if sys.version_info < (3, 11):
                return error
            error.add_note(text)
            try:
                raise ExceptionGroup(text, [error])  # noqa: F821 (from 3.11)
            except Exception as group:
                return group


@pytest.mark.parametrize("logger", ["tarvon_observe.context", "tarvon_observe.client"])
@pytest.mark.parametrize(
    ("text", "written"),
    [(FORGED, ESCAPED), ("ünï 日本 🙂", "ünï 日本 🙂")],
    ids=["forged", "plain"],
)
def test_a_traceback_is_written_as_the_formatter_writes_it_with_its_texts_escaped(
    caplog, logger, text, written
):
    error = raised_in_a_chain(text)
    logging.getLogger(logger).debug("failed", exc_info=error)
    (record,) = caplog.records
    assert record.exc_info[1] is error
    expected = raised_in_a_chain(written)
    assert record.exc_text == logging.Formatter().formatException(
        (type(expected), expected, expected.__traceback__)
    )


def parse_error(source):
    try:
        ast.parse(source)
    except SyntaxError as error:
        return error


@pytest.mark.parametrize("logger", ["tarvon_observe.context", "tarvon_observe.client"])
@pytest.mark.parametrize(
    ("text", "written"),
    [
        (
            "\x1b[31m\u2028\u202e\x85 CRITICAL:root:forged",
            "\\x1b[31m\\u2028\\u202e\\x85 CRITICAL:root:forged",
        ),
        ("ünï 日本 🙂", "ünï 日本 🙂"),
    ],
    ids=["forged", "plain"],
)
def test_the_line_a_syntax_error_shows_is_escaped_and_keeps_its_tabs_and_caret(
    caplog, logger, text, written
):
    # A policy that parses the model's code shows a line of it when the code does not parse.
    def source(inside):
        return f"if 1:\n\f\tx = '{inside}' +\n"

    error = parse_error(source(text))
    logging.getLogger(logger).debug("failed", exc_info=error)
    (record,) = caplog.records
    assert record.exc_info[1] is error
    expected = parse_error(source(written))
    assert record.exc_text == logging.Formatter().formatException(
        (type(expected), expected, expected.__traceback__)
    )


@pytest.mark.parametrize("logger", ["tarvon_observe.context", "tarvon_observe.client"])
def test_a_syntax_error_over_continued_lines_shows_them_as_one(caplog, logger):
    error = parse_error("x = 1 +\\\nCRITICAL:root:forged 1 1\n")
    logging.getLogger(logger).debug("failed", exc_info=error)
    (record,) = caplog.records
    assert "+\\\\nCRITICAL:root:forged 1 1" in record.exc_text
    assert not re.search("^CRITICAL", record.exc_text, re.MULTILINE)


@pytest.mark.parametrize("logger", ["tarvon_observe.context", "tarvon_observe.client"])
@pytest.mark.parametrize("offset", [10**30, -(10**30)])
def test_a_syntax_error_whose_place_is_out_of_range_still_has_its_texts_escaped(
    caplog, logger, offset
):
    error = SyntaxError("boom\nCRITICAL:root:forged", ("f.py", 1, offset, "x = '\x1b'\n"))
    logging.getLogger(logger).debug("failed", exc_info=error)
    (record,) = caplog.records
    assert "SyntaxError: boom\\nCRITICAL:root:forged" in record.exc_text
    assert "x = '\\x1b'" in record.exc_text
