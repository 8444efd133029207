"""The edge of the OpenTelemetry API: finding its provider, doing without one, legal attributes."""

from __future__ import annotations

import json
import os
import sys
import traceback
from collections.abc import Callable, Mapping
from importlib.util import find_spec
from typing import TYPE_CHECKING, Any, NamedTuple

if TYPE_CHECKING:
    from contextvars import ContextVar

    from opentelemetry.context import Context
    from opentelemetry.trace import TracerProvider

_HAS_OTEL = find_spec("opentelemetry") is not None

# The API loads a provider named in the environment only when it is asked for one.
_PROVIDER_IN_ENVIRONMENT = _HAS_OTEL and "OTEL_PYTHON_TRACER_PROVIDER" in os.environ

_api_globals: dict[str, Any] = {}  # those of `opentelemetry.trace`, once someone has imported it


def _installed_provider() -> TracerProvider | None:
    """The application's tracer provider, or None while it has none.

    Every record asks, and the public getter reads the environment each time it has no provider,
    so the API's private variable is tried first. Until the API is imported there can be no
    provider, and an application without one never pays for that import.
    """
    global _api_globals
    if "_TRACER_PROVIDER" in _api_globals:
        return _api_globals["_TRACER_PROVIDER"]  # type: ignore[no-any-return]
    if not _PROVIDER_IN_ENVIRONMENT and "opentelemetry.trace" not in sys.modules:
        return None
    from opentelemetry import trace

    provider = trace.get_tracer_provider()
    _api_globals = vars(trace)
    return None if isinstance(provider, trace.ProxyTracerProvider) else provider


# Where the current context lives, once `_has_current_span` has found it: the variable, and the
# key under which a context holds its span. The extension then reads them without calling Python,
# and finds both with one look-up.
_span_in_context: tuple[ContextVar[Context], str] | None = None


def _has_current_span() -> bool:
    """Whether this thread or task has a current span, even one made current on purpose to start
    no trace. Asked for each record once there is a provider, so the API is loaded by then."""
    global _has_current_span
    _has_current_span = _span_finder()
    return _has_current_span()


def _span_finder() -> Callable[[], bool]:
    """A quicker `_has_current_span`, from what the public API tells once: the key under which a
    context holds its span, and the variable that holds the current context, whose token `attach`
    returns; or, where the runtime context keeps it otherwise, the API's getter."""
    from contextvars import Token

    from opentelemetry.context import Context, attach, detach, get_current
    from opentelemetry.trace import INVALID_SPAN, set_span_in_context

    global _span_in_context
    [key] = set_span_in_context(INVALID_SPAN, Context())
    token = attach(get_current())
    detach(token)
    current: Callable[[], Mapping[str, object]] = get_current
    if isinstance(token, Token):
        variable = token.var

        def read() -> Mapping[str, object]:
            try:
                return variable.get()
            except LookupError:  # a variable without a default, where nothing was attached
                return get_current()

        current = read
        _span_in_context = (variable, key)

    def has_current_span() -> bool:
        return key in current()

    return has_current_span


class _NoSpanContext(NamedTuple):
    trace_id: int = 0
    span_id: int = 0


class NoOpSpan:
    """Stands in for a span where none can be made. It holds nothing, so one can be shared."""

    __slots__ = ()

    def set_attribute(self, key: str, value: object) -> None:
        pass

    def set_status(self, status: object, description: str | None = None) -> None:
        pass

    def record_exception(self, exception: BaseException) -> None:
        pass

    def end(self) -> None:
        pass

    def get_span_context(self) -> _NoSpanContext:
        return _NoSpanContext()


def _safe_attr(value: object) -> str | bool | int | float:
    """`value` as an attribute that any exporter can carry: a scalar as it is, the rest as JSON."""
    if isinstance(value, str):
        return _encodable(value)
    if isinstance(value, float) or (isinstance(value, int) and -(2**63) <= value < 2**63):
        return value
    try:
        return _encodable(json.dumps(value, default=_text_of, ensure_ascii=False))
    except Exception:  # A cycle, or a key that JSON cannot carry.
        return _encodable(_text_of(value))


def _text_of(value: object) -> str:
    try:
        return str(value)
    except Exception:
        return f"<unprintable {type(value).__name__}>"


def _exception_texts(exception: BaseException) -> dict[str, str] | None:
    """The message and traceback that the SDK puts on an exception's event, escaped, where either
    cannot be encoded; None where both can, or where they cannot be made."""
    try:
        texts = {
            "exception.message": str(exception),
            "exception.stacktrace": "".join(traceback.format_exception(exception)),
        }
    except Exception:
        return None
    if all(text.isascii() or text == _encodable(text) for text in texts.values()):
        return None
    return {key: _encodable(text) for key, text in texts.items()}


def _encodable_keywords(keywords: dict[str, object]) -> dict[str, object]:
    """The keywords of a span starter with their texts escaped, once there is a provider to export
    them; as they are while there is none, which is cheaper."""
    if _installed_provider() is None:
        return keywords
    return {key: _encodable_value(value) for key, value in keywords.items()}


def _encodable_value(value: object) -> object:
    """`value` with its texts escaped as `_encodable` does: a text, the items of a list or tuple (as
    a list), or the values of a mapping."""
    if isinstance(value, str):
        return _encodable(value)
    if isinstance(value, (list, tuple)):
        return [_encodable(each) if isinstance(each, str) else each for each in value]
    if isinstance(value, Mapping):
        return {
            key: _encodable(each) if isinstance(each, str) else each for key, each in value.items()
        }
    return value


def _encodable(text: str) -> str:
    """`text` with its lone surrogates escaped: OTLP carries only valid UTF-8."""
    return text if text.isascii() else text.encode(errors="backslashreplace").decode()
