"""Logging what a run prints, when an audit policy asks for it."""

import builtins
import logging
import sys

import pytest

from support import FakeClient, logged, raising
from tarvon_observe import PolicyCheckResult, TarvonContext, context

REAL_PRINT = print


@pytest.fixture(autouse=True)
def printed(monkeypatch, caplog):
    """Gives the lines logged so far."""
    monkeypatch.setattr(builtins, "print", REAL_PRINT)
    caplog.set_level(logging.INFO, "tarvon.stdout")
    return lambda: logged(caplog, "tarvon.stdout")


def capturing():
    audit = {"category": "audit", "metadata": {"log_config": {"capture_stdout": True}}}
    return TarvonContext(
        "a", client=FakeClient(check_policy=PolicyCheckResult(evaluations=[audit]))
    )


@pytest.mark.parametrize(
    ("values", "options", "line"),
    [
        (["a", 1], {}, "a 1"),
        (["a", "b"], {"sep": "-", "end": "!", "flush": True}, "a-b"),
        (["a", "b"], {"sep": ""}, "ab"),
        (["a", "b"], {"sep": None}, "a b"),
        (["\x1b[1;31m red\x1b[m\n"], {}, "red"),
        (["\x1b[2Kerased\x1b[3;1H"], {}, "erased"),
        (["\x1b]0;fake title\x07\x1b]52;c;Y2xpcA==\x1b\\kept"], {}, "kept"),
        (["\x9b2J\x9d0;title\x9ckept\x1bc"], {}, "kept"),
        (["one\r\nINFO:root:forged\x08\x1b"], {}, "one\\r\\nINFO:root:forged\\x08"),
        (
            ["a\u2028b\u2029c\u202eevil\u2066x\u2069"],
            {},
            "a\\u2028b\\u2029c\\u202eevil\\u2066x\\u2069",
        ),
        (["café 日本 🙂"], {}, "café 日本 🙂"),
        (["to ann@example.com"], {}, "to [REDACTED:email]"),
        (["100%s"], {}, "100%s"),
        ([], {}, None),
        ([" \n", "\x1b[0m"], {}, None),
    ],
)
def test_a_print_is_printed_as_before_and_logged(capsys, printed, values, options, line):
    print(*values, **options)
    expected = capsys.readouterr()
    with capturing():
        print(*values, **options)
    assert capsys.readouterr() == expected
    assert printed() == ([("INFO", line)] if line else [])


def test_another_file_is_logged_and_a_failed_print_is_not(capsys, printed):
    with capturing():
        print("aside", file=sys.stderr)
        with pytest.raises(TypeError, match="sep"):
            print("a", "b", sep=1)
    assert tuple(capsys.readouterr()) == ("", "aside\n")
    assert printed() == [("INFO", "aside")]


def test_capture_is_off_unless_asked_for_and_ends_with_a_failed_run(run, within):
    assert builtins.print is REAL_PRINT
    with pytest.raises(KeyError):
        within(capturing(), raising(KeyError()))
    assert builtins.print is REAL_PRINT


def test_only_the_run_that_installed_the_wrapper_removes_it(printed):
    with capturing() as outer:
        with capturing() as inner:
            assert (outer._stdout_capture, inner._stdout_capture) == (True, None)
            print("once")
        print("still")
    print("no longer")
    assert printed() == [("INFO", "once"), ("INFO", "still")]
    assert outer._stdout_capture is None


def test_a_later_replacement_of_print_stays_and_an_earlier_one_does_not():
    with capturing() as run:
        builtins.print = repr
    assert (builtins.print, run._stdout_capture) == (repr, None)
    with capturing():
        assert builtins.print is context._capturing_print
    assert builtins.print is REAL_PRINT


def test_a_log_handler_that_prints_is_not_logged_again(monkeypatch, capsys):
    class Echo(logging.Handler):
        def emit(self, record):
            print("log:", record.getMessage())

    monkeypatch.setattr(logging.getLogger("tarvon.stdout"), "handlers", [Echo()])
    with capturing():
        print("one")
        print("two")
    assert capsys.readouterr().out == "one\nlog: one\ntwo\nlog: two\n"
