"""The SQLite file behind the embedded client: its tables, and writes that are all or nothing.

The process keeps one connection to a file, however many clients and threads use it. The lock around
it is re-entrant, because a signal handler may write while the code that it interrupted holds it.
"""

from __future__ import annotations

import atexit
import fcntl
import functools
import grp
import math
import os
import pwd
import queue
import select
import sqlite3
import stat
import sys
import threading
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager, suppress
from itertools import chain, repeat, starmap
from typing import Any

from ._encoding import Cell, json_cell, json_cells, scalar_cell, texts_kept
from ._logs import get_logger
from ._threads import started

Record = Mapping[str, Any]
Statement = tuple[str, Sequence[Cell]]

_BUSY_TIMEOUT_S = 10.0
# How finely a deadline shared by several writes sets how long each may wait for the file.
_DEADLINE_STEP_S = 0.1
# A write that took longer waited for another process's, during which the file may have gone.
_WAITED_S = 0.01
_MAX_CONNECTIONS = 8
# How many times the file is opened in all when it is renamed away or replaced as it is opened.
_OPEN_TRIES = 5
# Copying the write-ahead log into the file waits for the disk twice, for milliseconds. A thread of
# the store's own does it after this many commits, so that no recording waits for it.
_COMMITS_PER_CHECKPOINT = 256
# The writer's connection copies the log itself only at a run's start or end, and only once it has
# this many pages. While the thread copies, the log cannot start over, and grows: past this many
# bytes the writer copies the rest and has the log start over, unless a copy or a reader is under
# way, which it does not wait for; mid-run, only once the thread's last copy left little to do.
# SQLite then cuts the file back to that size, and no further: a log that starts over writes into
# blocks that the file has, which costs a commit several microseconds less than growing it. And the
# file is longer than that only while the log is.
_MAX_LOG_PAGES = 8192
_MAX_LOG_BYTES = 32 << 20
# Older versions bind at most 999 values to a statement.
_MAX_ROWS_PER_STATEMENT = 1024 if sqlite3.sqlite_version_info >= (3, 32) else 64
# Python 3.12.0 to 3.12.3 warn of a numbered placeholder bound from a sequence, and a program may
# make that warning an error: there each row binds all of its own cells, with bare placeholders.
_NUMBERED_PLACEHOLDERS = not (3, 12) <= sys.version_info[:3] < (3, 12, 4)


class StoreError(OSError):
    """The store cannot be opened, read or written. The message names its path."""


class Layout:
    """How one kind of record becomes a row of `table`.

    A row holds a key, the time in seconds since the epoch, and one column for each field. A field
    is written `name`, or `name:json` if it holds JSON text. Where the key is `unique`, a record
    updates its own columns in the row that has that key.
    """

    def __init__(
        self,
        table: str,
        fields: str,
        *,
        key: str = "run_id",
        clock: str = "recorded_at",
        unique: bool = False,
    ) -> None:
        self._fields = [
            (field.removesuffix(":json"), json_cell if field.endswith(":json") else scalar_cell)
            for field in fields.split()
        ]
        names = [clock, *(name for name, _ in self._fields)]
        self.table = table
        self.key = key
        self.unique = unique
        self.columns = [f"{key} PRIMARY KEY" if unique else key, *names]
        self._values = f"(?{',?' * len(names)})"
        self._sql = f"INSERT INTO {table} ({key}, {', '.join(names)}) VALUES {self._values}"
        self._bulk_sql = self._sql.removesuffix(self._values)
        if unique:
            updates = ", ".join(f"{name} = excluded.{name}" for name in names)
            self._sql += f" ON CONFLICT ({key}) DO UPDATE SET {updates}"

    def row(self, key: object, record: Record) -> Statement:
        cells = [scalar_cell(key), time.time()]
        for name, encode in self._fields:
            cells.append(encode(record.get(name)))
        return self._sql, cells

    def rows(self, key: object, records: Sequence[Record]) -> list[Statement]:
        """Many rows in few statements, for a key that is not unique.

        Each statement gives up the GIL, and beside a busy thread takes milliseconds to get it back.
        Their sizes are powers of two, so that few are ever compiled. The records are encoded a
        column at a time. The key, the time and each column that holds one value throughout are
        bound once for all the rows of a statement, and the other columns row after row.
        """
        if len(records) <= 1:
            return [self.row(key, records[0])] if records else []
        shared: list[Cell] = [scalar_cell(key), time.time()]
        first_row, later_rows = ["?1", "?2"], ["?1", "?2"]
        varying: list[list[Any]] = []
        columns = self._columns(records)
        if not _NUMBERED_PLACEHOLDERS:
            columns[:0] = [[cell] * len(records) for cell in shared]
            shared, first_row, later_rows = [], [], []
        for column in columns:
            if _NUMBERED_PLACEHOLDERS and _same_throughout(column):
                shared.append(column[0])
                first_row.append(f"?{len(shared)}")
                later_rows.append(f"?{len(shared)}")
            else:
                varying.append(column)
                # Numbered below, once the shared cells are counted.
                first_row.append("" if _NUMBERED_PLACEHOLDERS else "?")
                later_rows.append("?")
        # A bare ? takes the number after the highest so far, so only the first row numbers its own.
        numbers = iter(range(len(shared) + 1, len(shared) + 1 + len(varying)))
        first = f"({','.join(cell or f'?{next(numbers)}' for cell in first_row)})"
        later = f",({','.join(later_rows)})"
        width = len(varying)
        cells = varying[0] if width == 1 else list(chain.from_iterable(zip(*varying, strict=True)))
        statements: list[Statement] = []
        start = 0
        while left := len(records) - start:
            count = min(1 << (left.bit_length() - 1), _MAX_ROWS_PER_STATEMENT)
            sql = self._bulk_sql + first + later * (count - 1)
            statements.append((sql, shared + cells[start * width : (start + count) * width]))
            start += count
        return statements

    def _columns(self, records: Sequence[Record]) -> list[list[Any]]:
        """The cells of each field of the records' rows, a column at a time."""
        if set(map(type, records)) == {dict}:
            get: Callable[[Any, str], Any] = dict.get
            values = [list(map(get, records, repeat(name))) for name, _ in self._fields]
        else:
            values = [[record.get(name) for record in records] for name, _ in self._fields]
        return [
            _as_cells(column, encode)
            for column, (_, encode) in zip(values, self._fields, strict=True)
        ]


_BOUND_AS_THEY_ARE = frozenset({type(None), float, bool})
_INT_LIMIT = 1 << 63
# SQLite stores a NaN as NULL. Python's sqlite3 binds a float at once, but looks in vain for an
# adapter for each None, which costs a microsecond.
_NULL = math.nan


def _as_cells(values: list[Any], encode: Callable[[Any], Cell]) -> list[Any]:
    """`encode` applied to each value, sparing it where a look at the whole column shows that it
    would give each value back as it is, or give "{}" for each. Each None is bound as `_NULL`."""
    kinds = set(map(type, values))
    cells: list[Any]
    if kinds == {type(None)}:
        return [_NULL] * len(values)
    if encode is json_cell:
        if kinds == {dict} and not any(values):  # records that were given no attributes
            return ["{}"] * len(values)
        cells = json_cells(values)
    elif kinds <= _BOUND_AS_THEY_ARE | {int, str} and _plain(values, kinds):
        cells = values
    else:
        cells = list(map(encode, values))
    # Neither encoding gives None for any other value.
    return [_NULL if cell is None else cell for cell in cells] if type(None) in kinds else cells


def _same_throughout(cells: list[Any]) -> bool:
    """Whether binding the first cell in place of each would store the same values.

    Floats are left out: 0.0 and -0.0 are equal, but not the same number.
    """
    first = cells[0]
    if first is _NULL:
        return cells.count(_NULL) == len(cells)  # no other NaN is equal to it
    kind = type(first)
    if kind is not str and kind is not int and kind is not bool:
        return False
    return cells.count(first) == len(cells) and set(map(type, cells)) == {kind}


def _plain(values: list[Any], kinds: set[type]) -> bool:
    """Whether texts and integers of the column are as SQLite would store them."""
    if str in kinds:
        texts = values if len(kinds) == 1 else [value for value in values if type(value) is str]
        if not all(map(str.isascii, texts)):
            return False
    if int in kinds:
        numbers = values if len(kinds) == 1 else [value for value in values if type(value) is int]
        return min(numbers) > -_INT_LIMIT and max(numbers) < _INT_LIMIT
    return True


RUN_START = Layout(
    "runs",
    """workflow_id parent_workflow_id root_workflow_id agent_name workflow_name status user_id
    user_group session_id interaction_mode inputs:json metadata:json
    pre_execution_evaluations:json""",
    clock="started_at",
    unique=True,
)
RUN_END = Layout(
    "runs",
    """status result:json error error_type traceback trace_id root_span_id governance_action
    governance_reason""",
    clock="completed_at",
    unique=True,
)
CONVERSATION_STATE = Layout("conversation_states", "state:json", unique=True)
LLM_CALL = Layout(
    "llm_calls", "model tokens_in tokens_out cost task prompt_preview response_preview prompt_hash"
)
STEP = Layout("steps", "step_name output:json position")
SCORE = Layout("scores", "name data_type numeric_value string_value comment")
SPAN = Layout(
    "spans",
    """name kind status duration_ms position start_offset_ms parent_position attributes:json
    input_data:json output_data:json events:json""",
)
EVENT = Layout("events", "agent_name workflow_name event metadata:json", key="workflow_id")
EPISODIC_MEMORY = Layout(
    "episodic_memories", "slot_name scope_key data:json memory_type ttl_seconds max_items"
)
SEMANTIC_FACT = Layout(
    "semantic_facts",
    "slot_name scope_key content content_embedding:json importance tags:json fact_key source_tool",
)


def _schema(*layouts: Layout) -> str:
    """Columns have no declared type, so that SQLite keeps each value exactly as it was bound.

    The rows of a table whose key is not unique are found by their key: all those of one run, say.
    A run is found by the workflow that it started, and a child run by its parent's.
    """
    tables: dict[str, dict[str, None]] = {}
    indexes: dict[str, str] = {"runs": "workflow_id parent_workflow_id"}
    for layout in layouts:
        tables.setdefault(layout.table, {}).update(dict.fromkeys(layout.columns))
        if not layout.unique:
            indexes[layout.table] = layout.key
    tables_sql = "".join(
        f"CREATE TABLE IF NOT EXISTS {table} ({', '.join(columns)});"
        for table, columns in tables.items()
    )
    return tables_sql + "".join(
        f"CREATE INDEX IF NOT EXISTS {table}_by_{column} ON {table} ({column});"
        for table, columns in indexes.items()
        for column in columns.split()
    )


_SCHEMA = _schema(
    RUN_START,
    RUN_END,
    CONVERSATION_STATE,
    LLM_CALL,
    STEP,
    SCORE,
    SPAN,
    EVENT,
    EPISODIC_MEMORY,
    SEMANTIC_FACT,
)

_logger = get_logger(__name__)

# The warnings of the store's own, made while its lock is held: logged once it is let go. A handler
# of the program's takes a lock of its own as it logs, and a thread that holds that lock may be
# waiting for the store meanwhile, as one does whose collection, in the middle of a log line, runs a
# finalizer that records: a warning logged under the store's lock would wait for that thread for
# good, and it for the warning.
_held_back: list[tuple[str, tuple[object, ...]]] = []


def _warn(message: str, *values: object) -> None:
    """Logs a warning, once the store's lock is let go if this thread holds it."""
    if writing():
        _held_back.append((message, values))
    else:
        _logger.warning(message, *values)


def _let_out_the_warnings() -> None:
    """Logs the warnings held back, unless this thread still holds the lock."""
    while _held_back and not writing():
        try:
            message, values = _held_back.pop(0)
        except IndexError:  # another thread logged the last one
            return
        _logger.warning(message, *values)


_lock = threading.RLock()
_connections: dict[str, _Connection] = {}
# The rows that a file made in place of one that went away is given before anything else, by path:
# the start of each run still open, so that its later records and its completion are found there.
_carried: dict[str, dict[object, Statement]] = {}
_renewed: set[str] = set()  # the paths whose new file has not been given them yet
# The writes that joined the transaction of one under way on the same thread, by the connection
# that it is on: a fork can set that aside in the middle of it, and the next write to the path, on
# a new connection, commits none of them.
_joined: dict[_Connection, list[tuple[list[Statement], Receipt]]] = {}


def carry(path: str, key: object, statement: Statement) -> None:
    """Have `statement` written first into a new file that takes the place of the one at `path`."""
    _carried.setdefault(path, {})[key] = statement


def drop(path: str, key: object) -> None:
    _carried.get(path, {}).pop(key, None)


def carried(path: str, key: object) -> Statement | None:
    return _carried.get(path, {}).get(key)


def _obtainable_lock() -> threading.RLock:
    """The lock, unless the wait would never end: shutdown stops daemon threads as they are."""
    # Not released, or a thread that is waiting for it would take it to its grave.
    if sys.is_finalizing() and not _lock.acquire(blocking=False):
        raise StoreError("cannot use the Tarvon store: a thread was ended while it was writing")
    return _lock


class Receipt:
    """Tells whether a write took place, even when its caller was interrupted or cancelled."""

    _abandoned = False
    _expected = -1
    _executed: Sequence[object] = ()

    def abandon(self) -> None:
        """Stop the write unless it has begun. Does not wait."""
        self._abandoned = True

    def stored(self, path: str = "", patience: float | None = None) -> bool:
        """Waits for a write under way, so that after `abandon` the answer is final. With a
        `patience`, fails rather than wait much longer than that for another thread's write to
        `path`, as a send made mid-run does."""
        if patience is not None and _writer is not None:
            _wait_for_other_threads(path, patience, promptly=False)
        with _obtainable_lock():
            return len(self._executed) == self._expected


def anchored(setting: str) -> str:
    """A value of TARVON_STORE that later changes of the working directory leave as it is."""
    try:
        return os.path.abspath(os.path.expanduser(setting)) if setting else ""
    except OSError:  # The working directory is gone: the first write will say so.
        return setting


def resolve_path(setting: str) -> str:
    """The file that a value of TARVON_STORE names; empty means the default."""
    if setting:
        return os.path.abspath(os.path.expanduser(setting))
    state_home = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(state_home):
        state_home = os.path.expanduser("~/.local/state")
    return os.path.join(state_home, "tarvon", "observe.db")


def write(
    path: str,
    statements: list[Statement],
    receipt: Receipt,
    patience: float | None = None,
    within: float | None = None,
) -> None:
    """Execute all the statements, or none.

    With a `patience` in seconds, the write fails rather than wait much longer than twice that for
    other threads' writes and then for the file. With `within` seconds, it fails rather than wait
    much longer than that in all. With neither it waits as long as the store allows.
    """
    global _writer, _writing_to
    executed: list[object] = []
    started = time.monotonic() if within is not None else 0.0
    if _writer is not None:  # mostly not, and then no wait need be worked out
        waits = patience if patience is not None else within
        if waits is not None:
            _wait_for_other_threads(path, waits, promptly=patience is None)
    try:
        with _obtainable_lock():
            interrupted_writer, interrupted_path = _writer, _writing_to
            # A write that a signal's last delivery cuts into never goes on: the process ends first.
            if (
                interrupted_writer is not None
                and interrupted_writer == threading.get_ident()
                and _last_delivery != interrupted_writer
                and _join(path, statements, receipt)
            ):
                return
            try:
                _writer, _writing_to = threading.get_ident(), path
                if receipt._abandoned:
                    return
                seconds = patience or _BUSY_TIMEOUT_S
                if within is not None:
                    # In whole steps, so that the microseconds that each write takes leave the
                    # file's wait as it was set, and no write has to set it again. Once the wait is
                    # spent, a write still goes where it need not wait: it fails at once only if the
                    # file is busy, and threads that keep the interpreter busy cost the time that it
                    # took.
                    left = within - (time.monotonic() - started)
                    seconds = min(
                        seconds, max(0, math.ceil(left / _DEADLINE_STEP_S)) * _DEADLINE_STEP_S
                    )
                db = _connection(path)
                given, renewed = statements, path in _renewed
                if renewed:
                    statements = [*_carried.get(path, {}).values(), *statements]
                if len(statements) > 1:
                    statements = [("BEGIN IMMEDIATE", ()), *statements, ("COMMIT", ())]
                receipt._executed, receipt._expected = executed, len(statements)
                went = False
                try:
                    pages = (
                        0 if _last_delivery is not None or patience is not None else _MAX_LOG_PAGES
                    )
                    if _settings.get(path) != (db, seconds, pages):
                        _configure(path, db, seconds, pages)
                    began = time.monotonic()
                    # Python runs signal handlers between bytecodes, and this line loops without
                    # any. So a handler cannot cut in within the transaction, nor between its commit
                    # and its receipt. A finalizer can, and joins it.
                    executed.extend(starmap(db.cursor().execute, statements))
                    # One that took this long waited for another process's write, and the file may
                    # have been removed meanwhile: what it stored went with it then, where no one
                    # may find it. A file renamed away keeps it, as it keeps what came before.
                    went = (
                        time.monotonic() - began > _WAITED_S
                        and not db.names_its_file()
                        and not _name_of(path, db.device, db.inode)
                    )
                except sqlite3.Error as error:
                    if db in _set_aside:
                        raise StoreError(
                            f"cannot use the Tarvon store at {path}: a fork cut the write short"
                        ) from error
                    raise _unusable(path, error) from error
                finally:
                    try:
                        if db.in_transaction:
                            db.rollback()
                    except sqlite3.ProgrammingError:
                        # Closed under it, by a fork that a finalizer made: what it began is gone.
                        pass
                    if _joined and db in _joined:
                        _write_joined_again(path, db, went or len(executed) < len(statements))
                    if _set_aside and interrupted_writer != threading.get_ident():
                        _close_set_aside()
                if renewed:
                    _renewed.discard(path)
                if went:  # written again in the file that is there now, as what joined it was
                    remaining = None if within is None else within - (time.monotonic() - started)
                    write(path, given, receipt, patience, remaining)
                    return
                _checkpointer.committed(path, db, patience is not None)
            finally:
                _writer, _writing_to = interrupted_writer, interrupted_path
    finally:
        if _held_back:  # mostly not, and then no call is made
            _let_out_the_warnings()


def _join(path: str, statements: list[Statement], receipt: Receipt) -> bool:
    """Executes `statements` inside the transaction of a write that this thread has under way on
    `path`, if it is in one, as a finalizer that records in the middle of it does. That write
    cannot go on before this one returns, nor the file have another transaction meanwhile: these
    are committed with it, or written again on their own if it fails. The caller holds the lock."""
    db = _connections.get(path)
    if db is None or not db.in_transaction:
        return False
    if receipt._abandoned:
        return True
    executed: list[object] = []
    receipt._executed, receipt._expected = executed, len(statements)
    joined = _joined.setdefault(db, [])
    before = len(joined)
    cursor = db.cursor()
    try:
        cursor.execute("SAVEPOINT joined")
        try:
            executed.extend(starmap(cursor.execute, statements))
        except BaseException:
            cursor.execute("ROLLBACK TO joined")
            raise
        finally:
            cursor.execute("RELEASE joined")
    except sqlite3.Error as error:
        # Even once all of them ran: a fork from a collection in the middle of the last may have
        # rolled the transaction back, which the savepoint then finds gone.
        executed.clear()
        raise _unusable(path, error) from error
    finally:
        # What joined in the middle of these went with them if they were rolled back: it joins
        # again.
        if len(executed) < len(statements):
            undone, joined[before:] = joined[before:], []
            _write_again(path, undone)
    joined.append((statements, receipt))
    return True


def _write_joined_again(path: str, db: _Connection, rolled_back: bool) -> None:
    """Once the transaction on `db` that writes joined has ended: if it was rolled back, they are
    written on their own. The caller holds the lock."""
    joined = _joined.pop(db)
    if rolled_back:
        _write_again(path, joined)


def _write_again(path: str, undone: list[tuple[list[Statement], Receipt]]) -> None:
    """Writes what a rollback undid again: into the transaction that is still open, if one is, or
    else on its own. The caller holds the lock."""
    for statements, receipt in undone:
        try:
            write(path, statements, receipt)
        except StoreError as error:
            _warn("%d rows written during a write that failed are lost: %s", len(statements), error)


# The thread that is writing, if one is, and to which path. Only a hint: the lock decides, but on
# the main thread, where signal handlers run, a timed wait for it could leave it taken if an
# interrupt came as the wait ended.
_writer: int | None = None
_writing_to: str | None = None


def writing() -> bool:
    """Whether this thread is in the middle of a write: it holds the lock, which a signal handler
    can find just taken, before the write has noted itself."""
    return bool(_lock._is_owned())  # type: ignore[attr-defined]


def _wait_for_other_threads(path: str, seconds: float, promptly: bool) -> None:
    """Mid-run sends look again every few milliseconds, in which the writer goes on with its next
    writes: waking every thread that waits at each of them would have them take turns at every
    commit, at several times the cost. The end of a run, `promptly`, is woken as the write ends:
    what it waits counts against the wait that the ends of runs share."""
    deadline = 0.0
    while (writer := _writer) is not None and writer != threading.get_ident():
        deadline = deadline or time.monotonic() + seconds
        left = deadline - time.monotonic()
        if left < 0:
            raise StoreError(f"cannot use the Tarvon store at {path}: another thread is writing")
        if not promptly or threading.get_ident() == threading.main_thread().ident:
            time.sleep(0.002)
        # Woken as the write ends, as a plain wait for the lock would be. No signal handler runs on
        # this thread, so nothing can come between taking the lock and letting it go.
        elif _lock.acquire(timeout=left):
            _lock.release()


# The thread whose writes are the last of a process that is being killed, while they are under way.
_last_delivery: int | None = None

# The settings that each connection has, so that they are set only when they change.
_settings: dict[str, tuple[sqlite3.Connection, float, int]] = {}


def _configure(path: str, db: sqlite3.Connection, seconds: float, pages: int) -> None:
    """Sets how long SQLite waits for other processes' writes, and after how many pages of log a
    commit copies it into the file: never mid-run, where the store's thread does it, since a log
    that another process left long could take seconds. The caller holds the lock, and calls this
    only when they change."""
    db.execute(f"PRAGMA busy_timeout = {int(seconds * 1000)}")
    db.execute(f"PRAGMA wal_autocheckpoint = {pages}")
    _settings[path] = db, seconds, pages


@contextmanager
def last_delivery() -> Iterator[None]:
    """For the writes of a process that is being killed, which must be over before it is.

    They leave copying the log into the file to whoever writes next: what the log holds is stored
    already. The next write of this process, if it has one, copies the log as usual. And a value
    that recurs among them, as the output that a step and its span share, is encoded once.
    """
    global _last_delivery
    _last_delivery = threading.get_ident()
    try:
        with texts_kept():
            yield
    finally:
        _last_delivery = None


def _unusable(path: str, error: Exception) -> StoreError:
    return StoreError(f"cannot use the Tarvon store at {path}: {error}")


def _connection(path: str) -> _Connection:
    """The connection to `path`, outside any transaction. The caller holds the lock."""
    db = _connections.get(path)
    gone = interrupted = False
    if db is not None:
        # One system call a write, and no object made: whether the path still names the file that
        # `db` has open.
        gone = not db.names_its_file()
        if not gone and not db.in_transaction:
            return db
    if path in _unheld:
        raise StoreError(
            f"cannot use the Tarvon store at {path}: this process was forked in the middle of a "
            "write, and cannot share the file with its parent until that write ends"
        )
    try:
        interrupted = db is not None and db.in_transaction
        stale: frozenset[tuple[int, int]] = frozenset()
        if db is not None:
            del _connections[path]
        if gone or path in _went_away:
            # SQLite would go on writing into the file that it has open, which no one can read.
            _warn(
                "The Tarvon store at %s was removed or replaced while it was open: what follows "
                "is stored in the file that is there now, if it can be used",
                path,
            )
            _went_away.discard(path)
            _renewed.add(path)
            stale = db.companions if db is not None else stale
        if db is not None and interrupted:
            # A write on this thread could not roll back, or will never go on, as one that a
            # signal's last delivery interrupts (one that a finalizer interrupts is joined
            # instead): make what it began fail whole, and what joined it be written again.
            db.rollback()
            db.execute("PRAGMA query_only = ON")
        elif db is None and len(_connections) >= _MAX_CONNECTIONS:
            oldest = next(iter(_connections))
            _close(oldest, _connections.pop(oldest))
        if db is not None and gone:
            _keep_the_latest_writes(path, db)
        try:
            opened = _connections[path] = _open(path, stale, db)
        finally:
            # Only now: while the old companions are open, no new file can be given their numbers.
            if db is not None and gone and not interrupted:
                db.close()
    except (OSError, sqlite3.Error) as error:
        raise _unusable(path, error) from error
    if interrupted and db in _joined:
        _write_joined_again(path, db, rolled_back=True)
    return opened


def _copy_log_in(db: sqlite3.Connection, mode: str) -> tuple[int, int, int]:
    """Copies what it can of the log into the file, by a checkpoint in `mode`, and gives SQLite's
    answer: whether it was kept from the copy, the pages in the log, and those copied.

    A checkpoint is a statement that writes, and SQLite commits no write of the same connection
    while such a statement is still open. A signal handler that stores a run's end on this thread
    would have that end wait for the statement's, which never comes once the process ends by the
    signal. So it runs to its end within one step of Python's, where a handler runs only if a
    collection in the middle of it runs Python code."""
    (answer,) = [*chain.from_iterable(map(db.execute, (f"PRAGMA wal_checkpoint({mode})",)))]
    busy, pages, copied = answer
    return busy, pages, copied


def _keep_the_latest_writes(path: str, db: _Connection) -> None:
    """Keeps what the log at `path` holds of the file that `db` has open, which is no longer there:
    the log is removed once a new file is made. A file that was renamed away gets it all copied in.

    The snapshot of a reader can leave that copy short, and a copy under way elsewhere, which
    may be as short, keeps this one from starting: then the file is whole only with its log, and the
    log and its index go to the file's new name instead, in place of any left there: SQLite would
    take those for the file's own. The caller holds the lock."""
    with suppress(sqlite3.Error):
        busy, frames, copied = _copy_log_in(db, "PASSIVE")
        if not busy and copied == frames:
            return
    renamed = _name_of(path, db.device, db.inode)
    if renamed is None:
        return  # removed: no one can read it
    if not renamed:
        _warn(
            "The Tarvon store at %s was removed while a link elsewhere keeps it, which cannot be "
            "found to take its log along: that file is short of the latest writes, and may be "
            "unreadable without them",
            path,
        )
        return
    for suffix in "-wal", "-shm":
        try:
            try:
                if _identity(path + suffix) in db.companions:
                    os.replace(path + suffix, renamed + suffix)
            except FileNotFoundError:
                # Taken along already: by the user with the file, or by another process
                # that has it open.
                if not _names_one_of(renamed + suffix, db.companions):
                    raise
        except OSError as error:
            _warn(
                "The Tarvon store at %s, now at %s, cannot take its log along: what it holds of "
                "the latest writes may be lost (%s)",
                path,
                renamed,
                error,
            )
            return
    _logs_taken_along[db.device, db.inode] = renamed, db.companions


# The files whose log and index went along to their new name, by their device and inode: that name,
# and the companions' own. A file that comes back to its path gets them back.
_logs_taken_along: dict[tuple[int, int], tuple[str, frozenset[tuple[int, int]]]] = {}


def _bring_back_the_log(path: str, stale: frozenset[tuple[int, int]]) -> None:
    """Puts the log and index that the file at `path` took along to another name back beside it,
    as the file was renamed back: SQLite would open it without them, and it is whole only with
    them. They take the place of the companions of the file that was at the path before, `stale`,
    at once, so that no other process finds the file without a log meanwhile. So they do of a log
    that holds nothing and its index, as a reader in another process that found the file without
    its log made them; a log that holds something was written by another into the file short of
    its own, and the file is not used."""
    try:
        identity = _identity(path)
        renamed, companions = _logs_taken_along[identity]
    except (FileNotFoundError, KeyError):
        return
    try:
        found = os.lstat(path + "-wal")
    except FileNotFoundError:
        found = None
    if (
        found is not None
        and (found.st_dev, found.st_ino) not in stale | companions
        and found.st_size >= _LOG_HEADER_BYTES
    ):
        raise PermissionError(
            f"{path} was renamed back without its log, which is at {renamed}-wal, and another "
            "log was written beside it meanwhile"
        )
    del _logs_taken_along[identity]
    if not any(_names_one_of(log, companions) for log in (renamed + "-wal", path + "-wal")):
        return  # its log is gone, and its index alone would not describe the log at the path
    for suffix in "-wal", "-shm":
        if not _names_one_of(path + suffix, companions) and _names_one_of(
            renamed + suffix, companions
        ):
            os.replace(renamed + suffix, path + suffix)


# SQLite takes a log shorter than its header for an empty one.
_LOG_HEADER_BYTES = 32


def _names_one_of(path: str, identities: frozenset[tuple[int, int]]) -> bool:
    try:
        return _identity(path) in identities
    except FileNotFoundError:
        return False


def _close(path: str, db: _Connection) -> None:
    """Closes `db`, the connection to `path`. SQLite leaves the log of a file that is no longer at
    its path where it is, unread, as it closes it: what it holds is kept first, and what is left of
    it removed, while the file is open and no new one can be given its numbers. A file that was
    renamed back to the path meanwhile gets back the log that went along with it. The next
    connection to the path then takes the file there for one made in the old one's place. The
    caller holds the lock."""
    if not db.names_its_file():
        _keep_the_latest_writes(path, db)
        with suppress(OSError):
            _bring_back_the_log(path, db.companions)
            _remove_stale(path, db.companions, db)
        _went_away.add(path)
    db.close()


# The paths whose file went away while a connection that has been closed had it open.
_went_away: set[str] = set()


def _name_of(path: str, device: int, inode: int) -> str | None:
    """The path that a file that this process has open, and that was at `path`, goes by now: None
    if it has none, and empty if it has one that cannot be found.

    The system names a file by the name that it was opened by, and gives that up once it is
    removed, even while another link keeps the file, as one made before the removal does: such a
    link is looked for beside `path`.
    """
    linked = False
    for descriptor in _descriptors():
        with suppress(OSError):
            found = os.fstat(descriptor)
            if (found.st_dev, found.st_ino) == (device, inode):
                linked = linked or found.st_nlink > 0
                name = os.readlink(f"/proc/self/fd/{descriptor}")
                if _identity(name) == (device, inode):
                    return name
    if not linked:
        return None
    identity = device, inode
    with suppress(OSError), os.scandir(os.path.dirname(path)) as entries:
        for entry in entries:
            with suppress(OSError):
                # Not by the inode that the listing gives, which some file systems number apart.
                if entry.is_file(follow_symlinks=False) and _identity(entry.path) == identity:
                    return entry.path
    return ""


class _Connection(sqlite3.Connection):
    """Closes itself when the last reference to it goes.

    An interrupt can drop a connection before it is kept or closed: as `connect` returns, as
    `_open` returns, or as `_close_all` takes it out. SQLite would close it all the same, but newer
    Pythons warn of that.
    """

    # Not a function of ours, so that no interrupt can cut in and leave it open after all.
    __del__ = sqlite3.Connection.close

    encoded_path = b""
    device = inode = 0  # of its file
    names_its_file: Callable[[], bool]  # whether the path still names that file itself
    companions: frozenset[tuple[int, int]] = frozenset()  # and of the log and index beside it


class _Opening(sqlite3.Connection):
    """What `connect` makes: a `_Connection` once SQLite has opened it.

    One that SQLite could not open has nothing to close, and `close` would only complain of that
    as it goes, once for every write that finds the store so. What follows SQLite's answer makes no
    call, at which an interrupt could come before the connection is one that closes itself.
    """

    def __init__(self, *arguments: Any, **options: Any) -> None:
        try:
            super().__init__(*arguments, **options)
        finally:
            try:
                self.total_changes  # noqa: B018 (refused until SQLite has opened it)
            except sqlite3.ProgrammingError:
                pass
            else:
                self.__class__ = _Connection  # type: ignore[assignment]


# The extension, which the package gives this module once it has loaded it: it loads after this
# module, and a finalizer in the interpreter's last collection, which comes once `sys.modules` has
# been emptied, could not find it by name. Its `_names_file` says whether a path, encoded, names
# the file with this device and inode.
extension: Any = None


def _open(
    path: str, stale: frozenset[tuple[int, int]], before: _Connection | None = None
) -> _Connection:
    """A connection to `path`, which `_claim_files` checks. `stale` are the companions of the file
    that was at the path before, which `before` had open: they must not be taken for the new
    file's.

    SQLite opens the file first, and its log and index by their names later: a file renamed away
    or replaced in between may fail to open, or be opened while the path names another. Either way
    the file at the path is opened again, as the next write would open it."""
    for tries_left in reversed(range(_OPEN_TRIES)):
        _claim_files(path, stale, before)
        claimed = _identity_if_any(path)
        db: _Connection | None = None
        try:  # from the connection on, so that an interrupt cannot leave it open
            db = sqlite3.connect(  # type: ignore[assignment]
                path,
                timeout=_BUSY_TIMEOUT_S,
                isolation_level=None,
                check_same_thread=False,
                factory=_Opening,
            )
            assert isinstance(db, _Connection)  # as `_Opening` makes it
            try:
                _make_it_the_stores(db, path)
            except (OSError, sqlite3.Error):
                if not tries_left or (claimed is not None and _identity_if_any(path) == claimed):
                    raise
            else:
                if (db.device, db.inode) == claimed:
                    return db
            # SQLite leaves the log and index that it made at the path as it closes a file that is
            # no longer there: the file there now would take them for its own.
            stale |= _held_open(path)
        except BaseException:
            if db is not None:
                db.close()
            raise
        db.close()  # the schema that it wrote is all that it leaves in the file that it has open
    raise FileNotFoundError(f"{path} was renamed away or replaced each time it was opened")


def _make_it_the_stores(db: _Connection, path: str) -> None:
    # The file may come from elsewhere: its schema must not make reading it run functions.
    db.execute("PRAGMA trusted_schema = OFF")
    _enable_wal(db)
    db.executescript(
        f"PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = {_MAX_LOG_BYTES};" + _SCHEMA
    )
    db.encoded_path, (db.device, db.inode) = os.fsencode(path), _identity(path)
    # Bound once, so that the check that each write makes looks nothing up.
    db.names_its_file = functools.partial(
        extension._names_file, db.encoded_path, db.device, db.inode
    )
    companions = set()
    for suffix in "-wal", "-shm":
        with suppress(FileNotFoundError):
            companions.add(_identity(path + suffix))
    db.companions = frozenset(companions)


def _identity_if_any(path: str) -> tuple[int, int] | None:
    try:
        return _identity(path)
    except FileNotFoundError:
        return None


def _held_open(path: str) -> frozenset[tuple[int, int]]:
    """The companions at `path` that this process has open: those of a file that it opened there,
    whichever file the path names now."""
    found = {_identity_if_any(path + suffix) for suffix in ("-wal", "-shm")} - {None}
    held = set()
    for descriptor in _descriptors() if found else ():
        with suppress(OSError):
            opened = os.fstat(descriptor)
            if (opened.st_dev, opened.st_ino) in found:
                held.add((opened.st_dev, opened.st_ino))
    return frozenset(held)


def _claim_files(
    path: str, stale: frozenset[tuple[int, int]], before: _Connection | None = None
) -> None:
    """Make sure that the file and the companions that SQLite keeps beside it are the user's alone.

    Whoever can replace a file in the directory, or owns one of these files, could read every
    record. A file that is missing is created here, so that no one else can be first. A companion
    that is `stale` is removed first: SQLite would copy the old file's pages from it into the new.
    Unless the file that `before` had open is back at the path: they are its own, and in use.
    So is one found without its file, as a process that had the file open when it was removed
    leaves it. A file renamed back gets the companions that went along with it, in their place.
    """
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    _check_the_way(directory)
    _bring_back_the_log(path, stale)
    _remove_stale(path, stale, before)
    _remove_stale(path, _left_without_their_file(path))
    _claim(path)
    for suffix in "-wal", "-shm":
        with suppress(FileNotFoundError):  # SQLite removed it just now, and makes it as the file
            _claim(path + suffix)
    with suppress(FileNotFoundError):
        _check_owned(path + "-journal")


def _left_without_their_file(path: str) -> frozenset[tuple[int, int]]:
    """The companions at `path` while no file is there, of the user's own: any other is refused.
    Found first: the companions of a file that another process makes there meanwhile come after
    it."""
    found = set()
    for suffix in "-wal", "-shm":
        with suppress(FileNotFoundError):
            companion = os.lstat(path + suffix)
            if stat.S_ISREG(companion.st_mode) and companion.st_uid == os.geteuid():
                found.add((companion.st_dev, companion.st_ino))
    return frozenset(found) if found and not os.path.lexists(path) else frozenset()


def _remove_stale(
    path: str, stale: frozenset[tuple[int, int]], owner: _Connection | None = None
) -> None:
    """Removes the companions at `path` that are `stale`, unless the file that `owner` has open,
    whose companions they are, is back at the path: a directory renamed away and back brings it
    with them, and every process that has the file open goes on writing through them."""
    if owner is not None and owner.names_its_file():
        return
    for suffix in "-wal", "-shm":
        with suppress(FileNotFoundError):
            if _identity(path + suffix) in stale:
                os.unlink(path + suffix)


def _identity(path: str) -> tuple[int, int]:
    found = os.lstat(path)
    return found.st_dev, found.st_ino


def _check_the_way(directory: str) -> None:
    """Refuse a way to `directory` that someone else could change.

    SQLite opens the files by their path, after the checks: whoever may rename or replace an entry
    of a directory on the way, or a link that leads there, could lead it to their own files. So each
    directory that a name is looked up in, up from the root and through every link, is checked.
    """
    resolved, names, hops = os.sep, directory.split(os.sep), 0
    where = os.stat(resolved)
    while names:
        name = names.pop(0)
        if name in {"", "."}:
            continue
        if name == "..":
            resolved = os.path.dirname(resolved)
            where = os.stat(resolved)
            continue
        here = os.path.join(resolved, name)
        found = os.lstat(here)
        _check_directory(resolved, where, here, found)
        if not stat.S_ISLNK(found.st_mode):
            resolved, where = here, found
            continue
        if not _trusted(found.st_uid):
            raise PermissionError(f"{here} is a symbolic link of another user")
        hops += 1
        if hops > 40:
            raise PermissionError(f"{directory} has too many symbolic links on the way")
        target = os.readlink(here)
        if os.path.isabs(target):
            resolved, where = os.sep, os.stat(os.sep)
        names[:0] = target.split(os.sep)
    # Its entries are the store's files, which are claimed next.
    _check_directory(resolved, where)


def _check_directory(
    directory: str,
    found: os.stat_result,
    entry: str = "",
    entry_found: os.stat_result | None = None,
) -> None:
    """Refuse a directory that someone else owns, or may change, unless all that they could change
    in it is theirs: a sticky directory, as /tmp is, keeps others from renaming `entry` if the user
    owns it."""
    if not _trusted(found.st_uid):
        raise PermissionError(f"{directory} belongs to another user")
    if found.st_mode & stat.S_IWOTH:
        writers = "others"
    elif found.st_mode & stat.S_IWGRP and not _group_of_the_user_alone(found.st_gid, os.geteuid()):
        writers = "its group"
    else:
        return
    if not found.st_mode & stat.S_ISVTX:
        raise PermissionError(f"{directory} is writable by {writers}")
    if entry_found is not None and entry_found.st_uid != os.geteuid():
        raise PermissionError(
            f"{directory} is writable by {writers}, and {entry} belongs to another user"
        )


def _trusted(owner: int) -> bool:
    """Whether `owner` is the user or root, or the user that stands for owners outside a user
    namespace, if this is one: files that root owns outside it show as that user's inside. The
    last is read only for an owner that is neither of the first two."""
    return owner in {os.geteuid(), 0} or owner in _overflow_user()


@functools.cache
def _overflow_user() -> tuple[int, ...]:
    try:
        with open("/proc/sys/kernel/overflowuid", "rb") as found:
            overflow = int(found.read())
        with open("/proc/self/uid_map", "rb") as found:
            uid_map = found.read().decode()
    except (OSError, ValueError):
        return ()
    return _standing_in(overflow, uid_map)


def _standing_in(overflow: int, uid_map: str) -> tuple[int, ...]:
    """`overflow`, if it stands only for owners outside the namespace that `uid_map` describes.

    Where the namespace has it as an id of its own, as the initial one has every id, it is an
    ordinary user's, `nobody` as a rule, whose processes may change what it owns.
    """
    for line in uid_map.splitlines():
        first, _, count = map(int, line.split())
        if first <= overflow < first + count:
            return ()
    return (overflow,)


@functools.cache
def _group_of_the_user_alone(gid: int, uid: int) -> bool:
    """Whether `gid` is the primary group of the user `uid`, and has no other member."""
    try:
        user = pwd.getpwuid(uid)
        members = grp.getgrgid(gid).gr_mem
    except KeyError:
        return False
    if user.pw_gid != gid or set(members) - {user.pw_name}:
        return False
    return all(other.pw_uid == uid for other in pwd.getpwall() if other.pw_gid == gid)


def _claim(path: str) -> None:
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        os.close(os.open(path, flags, 0o600))
    except FileExistsError:
        _check_owned(path)


def _check_owned(path: str) -> None:
    """Refuse a file that is not the user's own regular file, and close it to everyone else.

    It is not opened: that and closing it again would drop the locks that SQLite holds on it for
    another connection of this process. Only those who may write to its directory, which has been
    checked, could swap it meanwhile.
    """
    found = os.lstat(path)
    if stat.S_ISLNK(found.st_mode):
        raise PermissionError(f"{path} is a symbolic link")
    if not stat.S_ISREG(found.st_mode):
        raise PermissionError(f"{path} is not a regular file")
    if found.st_uid != os.geteuid():
        raise PermissionError(f"{path} belongs to another user")
    if found.st_mode & 0o077:
        os.chmod(path, stat.S_IMODE(found.st_mode) & 0o700)


def _enable_wal(db: sqlite3.Connection) -> None:
    """SQLite ignores the busy timeout when several processes switch a new file at once."""
    deadline = time.monotonic() + _BUSY_TIMEOUT_S
    while True:
        try:
            db.executescript("PRAGMA journal_mode = WAL")
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
            time.sleep(0.005)


# How long a fork waits for the store's thread to end.
_STOPS_WITHIN_S = 1.0


class _Checkpointer:
    """The thread that copies the log of each file into it, which it does on a connection of its
    own. PASSIVE mode never waits for the writer, nor the writer for it.

    It holds `busy` from opening its connection to closing it, so that no fork or exit can come
    between them.
    """

    busy = threading.Lock()

    def __init__(self) -> None:
        self._commits: dict[str, int] = {}  # since the last checkpoint of each file
        self._due: set[str] = set()
        self._behind: dict[str, int] = {}  # the pages that the last copy of each log left out
        # And the queue that wakes it: True for a copy that is due, None to end.
        self._thread: tuple[threading.Thread, queue.SimpleQueue[bool | None]] | None = None

    def committed(self, path: str, db: sqlite3.Connection, mid_run: bool) -> None:
        """Counts a commit on `db`, the writer's connection to `path`. The caller holds the lock."""
        commits = self._commits[path] = self._commits.get(path, 0) + 1
        if commits < _COMMITS_PER_CHECKPOINT or _last_delivery is not None:
            return
        # A signal handler's write, which may come in between, may have started the count anew.
        self._commits.pop(path, None)
        # Mid-run, only once the thread has copied nearly all of the log: what is left is short.
        caught_up = not mid_run or self._behind.get(path, _MAX_LOG_PAGES) < _MAX_LOG_PAGES // 2
        with suppress(OSError):
            if caught_up and os.stat(path + "-wal").st_size > _MAX_LOG_BYTES:
                # Not a wait for readers: one that stays in a transaction would make this commit
                # wait for the whole busy timeout, and the log would not start over anyway. The
                # next write sets the timeout again.
                _settings.pop(path, None)
                with suppress(sqlite3.Error):
                    db.execute("PRAGMA busy_timeout = 0")
                    _copy_log_in(db, "RESTART")
        self._due.add(path)
        if self._thread is None:
            wake: queue.SimpleQueue[bool | None] = queue.SimpleQueue()
            thread = threading.Thread(
                target=extension._without_collector,
                args=(self._run, extension._with_collector, wake),
                name="tarvon-checkpoints",
                daemon=True,
            )
            # At shutdown the writer's connection does it. And what the thread runs before its
            # pause is paused on its behalf until then.
            if started(functools.partial(extension._without_collector, thread.start)):
                self._thread = thread, wake
        if self._thread is not None:
            self._thread[1].put(True)

    def stop(self) -> None:
        """Ends the thread once it has finished the copies under way, if any: a process that forks
        while it has a thread of its own is warned that the child may deadlock. The next copy that
        is due starts another.

        Waits a second at most: a thread that ends takes the lock of the process's threads, which
        the caller may hold, as a finalizer of the user's that forks from a thread that is ending
        does. The fork then goes ahead beside it."""
        current, self._thread = self._thread, None
        if current is not None:
            thread, wake = current
            wake.put(None)
            thread.join(_STOPS_WITHIN_S)
            if not thread.is_alive():
                _until_gone(thread)

    def _run(
        self,
        unpaused: Callable[[Callable[[], bool | None]], bool | None],
        wake: queue.SimpleQueue[bool | None],
    ) -> None:
        """Runs with the collector paused, which `unpaused` lifts only while it waits, in C: a
        finalizer of the user's that ran here could record, and wait for a write that waits for
        this thread, or hold up every collection while this thread does not copy the log."""
        while unpaused(wake.get):
            while self._due:
                path = self._due.pop()
                try:
                    self._checkpoint(path)
                except Exception:
                    # Nothing is lost: the writer's connection copies the log itself once it is
                    # long, as it does once this one has caught up. One that may only write the
                    # file that it has open, which this thread cannot open, is left no other way.
                    self._behind[path] = 0

    def _checkpoint(self, path: str) -> None:
        with self.busy:
            # Never made afresh, as it would be if it were gone: only the writer makes the file.
            # With an empty authority: a path that starts with two slashes would give it one.
            uri = "file://" + "".join(_IN_URI.get(char, char) for char in path) + "?mode=rw"
            db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
            try:
                db.execute("PRAGMA trusted_schema = OFF")
                _, log, copied = _copy_log_in(db, "PASSIVE")
                self._behind[path] = log - copied
            finally:
                db.close()


def _until_gone(thread: threading.Thread, seconds: float = 1.0) -> None:
    """Waits, for a second at most, until the system has ended a thread that `join` has seen
    finish. A loaded machine, or a memory checker, can take far longer than usual to tear one down.

    `join` returns once the thread is done with Python, while the system still tears it down and
    frees what it used. A fork meanwhile could give the child an allocator lock that this thread
    holds, and no thread of the child's would ever release it.
    """
    task = f"/proc/self/task/{thread.native_id}"
    deadline = time.monotonic() + seconds
    while os.path.exists(task) and time.monotonic() < deadline:
        time.sleep(0.0002)


_checkpointer = _Checkpointer()
# What the path of a file cannot hold as it stands in SQLite's URIs.
_IN_URI = {"%": "%25", "?": "%3f", "#": "%23"}


def _close_all() -> None:
    with _lock:
        _settings.clear()
        while _connections:
            path, db = _connections.popitem()
            if path == _writing_to and _writer == threading.get_ident():
                _set_aside.append(_failing(db))
            else:
                _close(path, db)


# The connections of writes of this thread that a fork from a collection cut into, maybe in the
# middle of one of SQLite's statements: closing one then would pull the statement out from under
# SQLite. A fork in a write that the next connection takes while the first is set aside sets that
# one aside as well. They are closed once the outermost write has let go.
_set_aside: list[_Connection] = []


def _failing(db: _Connection) -> _Connection:
    """`db`, with what its write began rolled back, and made to fail what that write does next."""
    with suppress(sqlite3.Error):
        if db.in_transaction:
            db.rollback()
    with suppress(sqlite3.Error):
        db.execute("PRAGMA query_only = ON")
    return db


def _close_set_aside() -> None:
    while _set_aside:
        _set_aside.pop().close()
    _unheld.clear()  # and with them SQLite's record of holding the files that they had open


# The bytes that SQLite locks for reading, as its file format lays them out, for as long as a
# connection to a file in WAL mode is open: a range of the file, and one byte of its index, the
# -shm. A process that finds one of them unlocked by everyone takes the file for unused: it copies
# the log into it and removes the log and the index, or builds the index anew.
_SHARED_RANGE = 0x40000002, 510
_INDEX_IN_USE = 128, 1
# How long a parent that forks with connections set aside waits for the child to hold their files.
_CHILD_HOLDS_WITHIN_S = 5.0
_handshake: tuple[int, int] | None = None  # the pipe whose end the child closes once it does
# In a child, the paths whose files its parent's connections set aside, that it could not hold.
_unheld: set[str] = set()


def _hold_the_files_set_aside() -> None:
    """Takes, in a child, the locks that SQLite records for the connections that the parent set
    aside, which the child cannot close: a lock is the process's own, and not inherited.

    SQLite shares that record between the connections of a process to one file, and takes no lock
    that it holds already. So without these the child's connections would hold none, and another
    process could remove the log and the index while the child writes into them, or copy pages of
    a log that it no longer sees into the file. A file that the child cannot hold, as when its index
    went away before the lock, is not written to until those connections are closed.
    """
    wanted: dict[tuple[int, int], tuple[int, int]] = {}
    for db in _set_aside:
        wanted[db.device, db.inode] = _SHARED_RANGE
        path = os.fsdecode(db.encoded_path)
        try:
            index = _identity(path + "-shm")
        except OSError:
            index = (-1, -1)
        if index in db.companions:
            wanted[index] = _INDEX_IN_USE
    held = set()
    for fd in _descriptors():
        with suppress(OSError):  # that of the listing itself, gone by now
            found = os.fstat(fd)
            identity = found.st_dev, found.st_ino
            if identity in wanted and identity not in held:
                start, length = wanted[identity]
                fcntl.lockf(fd, fcntl.LOCK_SH | fcntl.LOCK_NB, length, start)
                held.add(identity)
    for db in _set_aside:
        path = os.fsdecode(db.encoded_path)
        # Only once the locks are held can the index no longer be removed or built anew.
        with suppress(OSError):
            if (db.device, db.inode) in held and _identity(path + "-shm") in held:
                continue
        _unheld.add(path)


def _descriptors() -> list[int]:
    for listing in "/proc/self/fd", "/dev/fd":
        with suppress(OSError):
            return [int(name) for name in os.listdir(listing)]
    return []


def _at_exit() -> None:
    # Bounded: a checkpoint takes milliseconds, unless the disk hangs.
    if _Checkpointer.busy.acquire(timeout=1.0):
        _Checkpointer.busy.release()
    _close_all()
    _let_out_the_warnings()


def _before_fork() -> None:
    # A child inherits SQLite's record of its file locks but not the locks. With a connection left
    # open, even the child's new ones would go unprotected, and could lose what they write.
    # Not under the lock: code that a collection runs on the thread may write, and wait for it.
    global _handshake
    _checkpointer.stop()
    _lock.acquire()
    _Checkpointer.busy.acquire()
    _close_all()
    if _set_aside:
        _handshake = os.pipe()


def _after_fork_in_parent() -> None:
    try:
        # The connections set aside keep their files from being taken for unused, and so removed
        # with their logs, until the child holds them as well.
        _await_the_child()
    finally:
        _Checkpointer.busy.release()
        _lock.release()
    _let_out_the_warnings()


def _await_the_child() -> None:
    """Waits until the child has closed its end of the handshake, as it does once it holds the
    files, or has ended."""
    global _handshake
    if _handshake is None:
        return
    (ready, told), _handshake = _handshake, None
    os.close(told)
    try:
        waiting = select.poll()
        waiting.register(ready, select.POLLIN)
        waiting.poll(_CHILD_HOLDS_WITHIN_S * 1000)
    finally:
        os.close(ready)


def _after_fork_in_child() -> None:
    global _checkpointer, _handshake
    if _handshake is not None:
        try:
            _hold_the_files_set_aside()
        finally:
            for end in _handshake:
                os.close(end)
            _handshake = None
    _Checkpointer.busy.release()
    _checkpointer = _Checkpointer()  # the parent's thread is not in this process
    # The runs still open are the parent's, which makes them again itself: a child that did so
    # once its parent had ended one would set it back to running.
    _carried.clear()
    _renewed.clear()
    _joined.clear()  # the parent's, to write again if need be
    _held_back.clear()  # the parent's to log
    _lock.release()


atexit.register(_at_exit)
os.register_at_fork(
    before=_before_fork, after_in_parent=_after_fork_in_parent, after_in_child=_after_fork_in_child
)
