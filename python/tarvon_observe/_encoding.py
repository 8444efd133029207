"""Turns any Python value into one that SQLite can bind, so that no value can cost a batch."""

from __future__ import annotations

import json
import math
from collections.abc import Mapping
from typing import Any

Cell = str | int | float | None

_MAX_DEPTH = 64
_MAX_CONTAINERS = 100_000  # Shared and cyclic references can unfold into exponentially many.
_MAX_INT_BITS = 2048  # Python can be set to refuse longer numbers in decimal.

_encode = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":")).encode


def scalar_cell(value: object) -> Cell:
    """The value itself where SQLite has a type for it, otherwise its text."""
    if type(value) is str:
        return value if value.isascii() else _escape_surrogates(value)
    if value is None or type(value) is float or type(value) is bool:
        return value
    if type(value) is int and value.bit_length() < 64:
        return value
    return _escape_surrogates(_text(value))


def json_cell(value: object) -> str | None:
    """The value as JSON, with text in place of each piece that JSON cannot carry."""
    if value is None:
        return None
    try:
        text = _encode(value)
    except Exception:
        text = _encode(_Salvage().copy(value))
    return text if text.isascii() else _escape_surrogates(text)


def _escape_surrogates(text: str) -> str:
    return str.encode(text, errors="backslashreplace").decode()


def _text(value: object) -> str:
    try:
        if isinstance(value, str):
            return str.__str__(value)
        if isinstance(value, int) and value.bit_length() > _MAX_INT_BITS:
            return hex(value)
        return str(value)
    except Exception:
        return _placeholder(value)


def _placeholder(value: object) -> str:
    return f"<{type(value).__name__}>"


class _Salvage:
    """One bounded walk that copies a value into types that JSON has."""

    def __init__(self) -> None:
        self._ancestors: set[int] = set()
        self._room = _MAX_CONTAINERS

    def copy(self, value: Any) -> object:
        kind = type(value)
        try:
            if value is None or issubclass(kind, str):
                return value
            if issubclass(kind, int) and int.bit_length(value) <= _MAX_INT_BITS:
                return value
            if issubclass(kind, float) and math.isfinite(value):
                return value
            if isinstance(value, Mapping | list | tuple | set | frozenset):
                return self._copy_container(value)
        except Exception:
            return _placeholder(value)
        return _text(value)

    def _copy_container(self, value: Any) -> object:
        if id(value) in self._ancestors or len(self._ancestors) == _MAX_DEPTH or not self._room:
            return _placeholder(value)
        self._room -= 1
        self._ancestors.add(id(value))
        try:
            # dict() and list() take snapshots: another thread may be changing the original.
            if isinstance(value, Mapping):
                return {_text(key): self.copy(item) for key, item in dict(value).items()}
            return [self.copy(item) for item in list(value)]
        finally:
            self._ancestors.remove(id(value))
