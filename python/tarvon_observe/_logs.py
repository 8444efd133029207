"""The package's loggers, whose values cannot forge a line of their own.

A value that a record carries beside its format (a run id, a name, an error's text) is written into
the line by whoever formats it. One with a line break, a terminal escape or another control
character in it goes to the handlers with those characters escaped; any other value as it was given.
So does the text of an exception whose traceback a record carries.
"""

from __future__ import annotations

import logging
import re
import traceback
from collections.abc import Mapping
from contextlib import suppress
from types import TracebackType
from typing import Any

# C0, DEL and C1; the line and paragraph separators, at which a reader may break a line; and the
# marks that turn the direction of the text after them, which can show a line reversed.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f\u2028-\u202e\u2066-\u2069]")
_NAMED = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def _escape(match: re.Match[str]) -> str:
    character = match.group()
    code = ord(character)
    return _NAMED.get(character) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def loggable(value: Any) -> Any:
    """`value`, or its text with the control characters escaped when it has any.

    The text is what a format makes of the value: a subclass of `str` or of a number may write
    something else than its content, and `%r` writes its `repr`.
    """
    kind = type(value)
    if kind is str:
        return _CONTROL.sub(_escape, value) if _CONTROL.search(value) else value
    if value is None or kind in (int, float, bool):
        return value
    try:
        text = str(value)
    except Exception:  # the logger could not format it either
        return f"<unprintable {type(value).__name__}>"
    try:
        shown = repr(value)
    except Exception:
        shown = ""
    return _CONTROL.sub(_escape, text) if _CONTROL.search(text + shown) else value


def _escape_source_line(report: traceback.TracebackException) -> None:
    """A syntax error shows the line of source it was found in, which may be recorded text (a
    model's code, say). Its tabs stay, as they lay the line out, and so do the form feeds that the
    formatter strips from its start. Its caret is moved to stay under the characters it marked.
    """
    text = getattr(report, "text", None)
    if not isinstance(text, str):
        return
    line = text.rstrip("\n")

    def escaped(part: str) -> str:
        code = part.lstrip(" \n\f")
        tabbed = (_CONTROL.sub(_escape, each) for each in code.split("\t"))
        return part[: len(part) - len(code)] + "\t".join(tabbed)

    if escaped(line) == line:
        return
    # Counted from 1, up to one past the text for its end. A place outside that is left where it is.
    for name in ("offset", "end_offset"):
        if type(offset := getattr(report, name, None)) is int and 0 < offset <= len(text) + 1:
            before = line[: offset - 1]
            setattr(report, name, offset + len(escaped(before)) - len(before))
    report.text = escaped(line) + text[len(line) :]


def _traceback_text(error: BaseException, trace: TracebackType | None) -> str:
    """The traceback as `logging.Formatter` writes it, but with the texts escaped of the exception,
    of its notes, of the line that a syntax error shows and of every exception it was raised from or
    while handling. Frames and their source lines are the traceback's own, and stay as they are.
    """
    report = traceback.TracebackException(type(error), error, trace, compact=True)
    pending = [report]  # a tree: each exception is reported once, where it is first met
    while pending:
        each = pending.pop()
        for name in ("_str", "msg"):  # a syntax error writes its `msg` in place of its text
            if isinstance(text := getattr(each, name, None), str):
                setattr(each, name, loggable(text))
        _escape_source_line(each)
        if isinstance(notes := getattr(each, "__notes__", None), list | tuple):
            vars(each)["__notes__"] = [loggable(note) for note in notes]
        linked = (each.__cause__, each.__context__, *(getattr(each, "exceptions", None) or ()))
        pending.extend(other for other in linked if other is not None)
    return "".join(report.format()).removesuffix("\n")


class _Escaping(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple):
            record.args = tuple(loggable(value) for value in record.args)
        elif isinstance(record.args, Mapping):
            record.args = {key: loggable(value) for key, value in record.args.items()}
        # The real exception stays, for whatever reads it rather than its text. A traceback that
        # cannot be written here is left to the formatter.
        with suppress(Exception):
            if record.exc_info and record.exc_info[1] is not None and not record.exc_text:
                record.exc_text = _traceback_text(record.exc_info[1], record.exc_info[2])
        return True


def get_logger(name: str) -> logging.Logger:
    """The logger `name`, escaping the values of every record logged through it."""
    logger = logging.getLogger(name)
    if not any(isinstance(each, _Escaping) for each in logger.filters):
        logger.addFilter(_Escaping())
    return logger
