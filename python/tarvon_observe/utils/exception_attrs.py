"""The attributes that say which exception ended a span."""

from __future__ import annotations

from typing import TYPE_CHECKING

from ..tracing._compat import NoOpSpan, _safe_attr, _text_of

if TYPE_CHECKING:
    from opentelemetry.trace import Span


def set_exception_attrs(
    span: Span | NoOpSpan, exc: BaseException, *, escaped: bool = False
) -> None:
    """Describe `exc` on the span itself, where backends can filter by it, unlike on an event."""
    cls = type(exc)
    name = cls.__qualname__
    if cls.__module__ != "builtins":
        name = f"{cls.__module__}.{name}"
    span.set_attribute("error.type", name)
    span.set_attribute("exception.type", name)
    span.set_attribute("exception.message", _safe_attr(_text_of(exc)))
    span.set_attribute("exception.escaped", escaped)
