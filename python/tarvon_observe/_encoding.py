"""Turns any Python value into one that SQLite can bind, so that no value can cost a batch."""

from __future__ import annotations

import json
import math
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from itertools import chain, repeat
from typing import Any

Cell = str | int | float | None

_MAX_DEPTH = 64
# Shared references can unfold into exponentially many nodes: a text holds few more than this where
# its containers recur. What a value holds once is written whole, however large.
_MAX_NODES = 1_000_000
_MAX_INT_BITS = 2048  # Python can be set to refuse longer numbers in decimal.
TRUNCATED = "<truncated: more than 1000000 values>"

_JSON = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))
_encode = _JSON.encode
_quote = json.encoder.encode_basestring
# The encoder that `_encode` makes afresh for each value, made once. It has no record of the
# containers that it is in, so it is only given values that hold no container twice: it keeps no
# state between calls, and a signal handler may use it while it is writing.
_make_encoder = getattr(json.encoder, "c_make_encoder", None)  # None without the C module
_encode_tree = _make_encoder and _make_encoder(
    None,
    _JSON.default,
    _quote,
    _JSON.indent,
    _JSON.key_separator,
    _JSON.item_separator,
    _JSON.sort_keys,
    _JSON.skipkeys,
    _JSON.allow_nan,
)
_SCALARS = frozenset({str, int, float, bool, type(None)})
_WALKED = (dict, list, tuple, set, frozenset)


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
    if type(value) is dict and not value:  # a record that was given no attributes
        return "{}"
    text: str | None
    try:
        if _tree_size(value) is not None:
            text = "".join(_encode_tree(value, 0)) if _encode_tree else _encode(value)
        else:
            text = _encode(value) if _repeated_size(value) <= _MAX_NODES else None
    except Exception:
        text = None
    if text is None:
        text = _Writer().write(value)
    return text if text.isascii() else _escape_surrogates(text)


# The texts of the values written while `texts_kept` lasts, by identity, and the values, so that no
# other object can take an identity over.
_kept_texts: dict[int, str | None] | None = None
_kept_values: list[list[Any]] = []


@contextmanager
def texts_kept() -> Iterator[None]:
    """Lets each value that `json_cells` writes within be written once.

    For a delivery in which the same values recur, as the output that a step and its span share:
    a value that changes meanwhile keeps the text that it first had.
    """
    global _kept_texts
    _kept_texts = {}
    try:
        yield
    finally:
        _kept_texts = None
        _kept_values.clear()


def json_cells(values: list[Any]) -> list[Any]:
    """`json_cell` of each value, or the text that it was given while `texts_kept` lasts."""
    kept = _kept_texts
    if kept is None:
        return _json_cells(values)
    cells = list(map(kept.get, map(id, values)))
    if None not in cells:
        return cells
    missing = [value for value, cell in zip(values, cells, strict=True) if cell is None]
    written = _json_cells(missing)
    _kept_values.append(missing)
    kept.update(zip(map(id, missing), written, strict=True))
    if len(missing) == len(values):
        return written
    texts = iter(written)
    return [next(texts) if cell is None else cell for cell in cells]


def _json_cells(values: list[Any]) -> list[Any]:
    """Where all are dictionaries of plain values, which is what records mostly carry, the walks
    and calls that a value costs in Python are spared."""
    if (
        _encode_tree
        and set(map(type, values)) == {dict}
        and max(map(len, values)) < _MAX_NODES
        and _SCALARS.issuperset(map(type, chain.from_iterable(map(dict.values, values))))
    ):
        try:
            texts = list(map("".join, map(_encode_tree, values, repeat(0))))
        except Exception:  # a value that JSON cannot carry, somewhere in them
            return list(map(json_cell, values))
        if all(map(str.isascii, texts)):
            return texts
        return [text if text.isascii() else _escape_surrogates(text) for text in texts]
    return list(map(json_cell, values))


def _escape_surrogates(text: str) -> str:
    return str.encode(text, errors="backslashreplace").decode()


def _text(value: object) -> str:
    try:
        if isinstance(value, str):
            return str.__str__(value)
        if isinstance(value, int) and value.bit_length() > _MAX_INT_BITS:
            return hex(value)
        if isinstance(value, _WALKED) and _repeated_size(value) > _MAX_NODES:
            return TRUNCATED
        return str(value)
    except Exception:
        return _placeholder(value)


def _placeholder(value: object) -> str:
    return f"<{type(value).__name__}>"


def _repeated_size(value: object) -> int:
    """How many nodes the value's shared parts add once each is written out in full wherever it
    stands again: none for a value that holds no container twice.

    No container is looked at twice, and no depth is too great. A container within itself counts
    as one node there, as its text shows it.
    """
    if _tree_size(value) is not None:
        return 0
    unfolded, distinct = _shared_size(value)
    return unfolded - distinct


def _tree_size(value: object) -> int | None:
    """How many nodes a value that holds no container more than once has, else None."""
    if type(value) in _SCALARS or not isinstance(value, _WALKED):
        return 1
    items = value.values() if isinstance(value, dict) else value
    if _SCALARS.issuperset(map(type, items)):
        return 1 + len(items)
    seen: set[int] = set()
    pending = [value]
    size = 0
    while pending:
        container = pending.pop()
        if id(container) in seen:
            return None
        seen.add(id(container))
        items = container.values() if isinstance(container, dict) else container
        size += 1 + len(items)
        pending += [
            item for item in items if type(item) not in _SCALARS and isinstance(item, _WALKED)
        ]
    return size


def _shared_size(value: object) -> tuple[int, int]:
    """How many nodes a value that holds a container more than once has once each shared part is
    written out in full, and how many it has with each container counted once."""
    sizes: dict[int, int] = {}
    distinct = 0
    walking: dict[int, object] = {}  # the containers around the one at hand
    pending: list[tuple[Any, list[Any] | None]] = [(value, None)]
    while pending:
        container, inner = pending.pop()
        key = id(container)
        if inner is None:
            if key in sizes:
                continue
            walking[key] = container
            items = container.values() if isinstance(container, dict) else container
            inner = [item for item in items if isinstance(item, _WALKED)]
            sizes[key] = 1 + len(items) - len(inner)  # until the inner ones are known
            distinct += sizes[key]
            pending.append((container, inner))
            pending.extend((item, None) for item in inner)
            continue
        sizes[key] += sum(1 if id(item) in walking else sizes[id(item)] for item in inner)
        del walking[key]
    return sizes[id(value)], distinct


class _Writer:
    """One walk that writes a value as JSON text, in types that JSON has.

    A container that recurs at the same depth is written again from the text of its first
    occurrence. Once `_MAX_NODES` nodes are written for containers met again, the containers that
    are open are finished with the TRUNCATED text in place of each container that they still hold.
    So the cost of a walk follows the distinct objects that it is given.
    """

    def __init__(self) -> None:
        self._out: list[str] = []
        self._ancestors: dict[int, int] = {}  # id to depth
        # (id, depth) to [text, first and last piece in _out, nodes, the container]
        self._written: dict[tuple[int, int], list[Any]] = {}
        self._walked: dict[int, object] = {}  # each container walked, by id
        self._again = 0  # how many of the containers being walked were walked before
        self._nodes = 0  # written in all
        self._room = _MAX_NODES
        self._truncated = False
        self._reached = _MAX_DEPTH  # the depth of the outermost container that a cycle led to

    def write(self, value: object) -> str:
        self._value(value, 0)
        return "".join(self._out)

    def _count(self, nodes: int = 1) -> None:
        self._nodes += nodes
        if self._again:
            self._room -= nodes

    def _value(self, value: Any, depth: int) -> None:
        if type(value) in _SCALARS and _is_json_scalar(value):
            self._count()
            self._out.append(_scalar_text(value))
            return
        start = len(self._out)
        try:
            if isinstance(value, Mapping | list | tuple | set | frozenset):
                self._container(value, depth)
                return
        except Exception:
            # Only what this value wrote is taken back, with the texts that it held.
            del self._out[start:]
            self._written = {
                key: known for key, known in self._written.items() if known[2] <= start
            }
            self._out.append(_scalar_text(_placeholder(value)))
            return
        self._count()
        self._out.append(_scalar_text(value if _is_json_scalar(value) else _text(value)))

    def _container(self, value: Any, depth: int) -> None:
        if self._room <= 0:
            self._truncated = True
            self._out.append(_scalar_text(TRUNCATED))
            return
        key = id(value)
        if key in self._ancestors or depth == _MAX_DEPTH:
            self._reached = min(self._reached, self._ancestors.get(key, _MAX_DEPTH))
            self._nodes += 1
            self._room -= key in self._ancestors  # met again
            self._out.append(_scalar_text(_placeholder(value)))
            return
        known = self._written.get((key, depth))
        if known is not None and known[3] <= self._room:
            self._nodes += known[3]
            self._room -= known[3]
            if known[0] is None:
                known[0] = "".join(self._out[known[1] : known[2]])
            self._out.append(known[0])
            return
        nodes, outer, start = self._nodes, self._reached, len(self._out)
        again = key in self._walked
        self._walked[key] = value
        self._again += again
        self._count()
        self._reached = _MAX_DEPTH
        self._ancestors[key] = depth
        try:
            # dict() and list() take snapshots: another thread may be changing the original.
            if isinstance(value, Mapping):
                self._entries(dict(value), depth + 1)
            else:
                self._items(list(value), depth + 1)
        finally:
            del self._ancestors[key]
            self._again -= again
            inner, self._reached = self._reached, min(outer, self._reached)
        # A cycle back to an outer container, or the budget, cuts a text that holds only here.
        if inner >= depth and not self._truncated:
            self._written[key, depth] = [None, start, len(self._out), self._nodes - nodes, value]

    def _items(self, items: list[Any], depth: int) -> None:
        self._out.append("[")
        for index, item in enumerate(items):
            if index:
                self._out.append(",")
            self._value(item, depth)
        self._out.append("]")

    def _entries(self, entries: dict[Any, Any], depth: int) -> None:
        self._out.append("{")
        names: set[object] = set()
        for key, item in entries.items():
            name = self._name(key, entries, names)
            self._out.append(f"{',' if names else ''}{_key_text(name)}:")
            names.add(name)
            self._value(item, depth)
        self._out.append("}")

    @staticmethod
    def _name(key: object, entries: dict[Any, Any], names: set[object]) -> object:
        """The key itself if JSON can carry it, else its text, numbered if it would displace
        another entry."""
        if _is_json_scalar(key):
            return key
        name = _text(key)
        try:
            while name in entries or name in names:
                name = f"{name}#{len(names)}"
        except Exception:  # A key's own comparison raised: only the written names are known.
            while name in names:
                name = f"{name}#{len(names)}"
        return name


def _is_json_scalar(value: object) -> bool:
    if value is None or isinstance(value, str):
        return True
    if isinstance(value, int):
        return int.bit_length(value) <= _MAX_INT_BITS
    return isinstance(value, float) and math.isfinite(value)


def _scalar_text(value: object) -> str:
    """A value that `_is_json_scalar` accepts, as the JSON encoder writes it."""
    if isinstance(value, str):
        return _quote(value)
    if value is None or isinstance(value, bool):
        return "null" if value is None else "true" if value else "false"
    if isinstance(value, int):
        return int.__repr__(value)
    return float.__repr__(value)


def _key_text(key: object) -> str:
    """A key that `_is_json_scalar` accepts, as the JSON encoder writes it."""
    return _quote(key) if isinstance(key, str) else f'"{_scalar_text(key)}"'
