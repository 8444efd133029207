"""The SQLite file behind the embedded client: who may have prepared it, its indexes, its JSON."""

import gc
import json
import os
import sqlite3
import struct
import subprocess
import sys
import threading
import time
from contextlib import closing, contextmanager, suppress
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tarvon_observe.context import _with_collector, _without_collector

from tarvon_observe import TarvonContext, _init, _store
from tarvon_observe._encoding import TRUNCATED, json_cell, json_cells, scalar_cell, texts_kept
from tarvon_observe.client import TarvonObserveClient

NAMES = {"agent_name": "agent", "workflow_name": "flow"}
STRANGER = 54321  # not the overflow user of a user namespace, which stands for root
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file away")


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store path in a directory of its own, which the test may prepare before the first write."""
    path = tmp_path / "shared" / "observe.db"
    path.parent.mkdir(mode=0o755)
    monkeypatch.setenv("TARVON_STORE", str(path))
    _init.init()
    yield path
    _init.init()


def planted_by_a_stranger(path):
    path.touch()
    path.chmod(0o666)
    os.chown(path, STRANGER, STRANGER)


def linked(path):
    path.symlink_to(path.parent.parent / "elsewhere")


def through_a_strangers_link(store):
    """The directory on the way is a link that its owner could point at a directory of theirs."""
    store.parent.rename(store.parent.with_name("real"))
    store.parent.symlink_to("real")
    os.lchown(store.parent, STRANGER, STRANGER)


def through_a_link_in_an_open_directory(store):
    store.parent.rename(store.parent.with_name("real"))
    store.parent.mkdir()
    (store.parent / "link").symlink_to("../real")
    store.parent.chmod(0o777)
    os.environ["TARVON_STORE"] = str(store.parent / "link" / store.name)


def above(store, owner, mode, *, group=0):
    """The store's directory moves into one that `owner` has, with `mode`."""
    theirs = store.parent.with_name("theirs")
    theirs.mkdir()
    store.parent.rename(theirs / store.parent.name)
    store.parent.symlink_to(theirs / store.parent.name)  # the test's path is followed to it
    os.environ["TARVON_STORE"] = str(theirs / store.parent.name / store.name)
    os.chown(theirs, owner, group)
    theirs.chmod(mode)


def overflow_user():
    with open("/proc/sys/kernel/overflowuid") as found:
        return int(found.read())


def overflow_user_maps_to_a_user():
    with open("/proc/self/uid_map") as found:
        return _store._standing_in(overflow_user(), found.read()) == ()


overflow_user_is_a_user = pytest.mark.skipif(
    not overflow_user_maps_to_a_user(), reason="in a user namespace that leaves it unmapped"
)


def wal(prepare):
    return lambda store: prepare(store.with_name(store.name + "-wal"))


def shm(prepare):
    return lambda store: prepare(store.with_name(store.name + "-shm"))


HOSTILE = [
    pytest.param(planted_by_a_stranger, "belongs to another user", marks=as_root, id="stranger's"),
    pytest.param(
        wal(planted_by_a_stranger), "wal belongs to another user", marks=as_root, id="wal"
    ),
    pytest.param(
        shm(planted_by_a_stranger), "shm belongs to another user", marks=as_root, id="shm"
    ),
    pytest.param(linked, "observe.db is a symbolic link", id="link"),
    pytest.param(wal(linked), "-wal is a symbolic link", id="linked wal"),
    pytest.param(
        lambda store: store.with_name("observe.db-journal").symlink_to("/"),
        "-journal is a symbolic link",
        id="journal",
    ),
    pytest.param(os.mkfifo, "is not a regular file", id="fifo"),
    pytest.param(lambda store: store.mkdir(), "is not a regular file", id="directory"),
    pytest.param(
        lambda store: os.chown(store.parent, STRANGER, STRANGER),
        "shared belongs to another user",
        marks=as_root,
        id="stranger's directory",
    ),
    pytest.param(
        lambda store: store.parent.chmod(0o777), "shared is writable by others", id="open directory"
    ),
    pytest.param(
        lambda store: above(store, STRANGER, 0o755),
        "theirs belongs to another user",
        marks=as_root,
        id="stranger's directory above",
    ),
    pytest.param(
        lambda store: above(store, 0, 0o777), "theirs is writable by others", id="open above"
    ),
    pytest.param(
        lambda store: above(store, 0, 0o775, group=STRANGER),
        "theirs is writable by its group",
        marks=as_root,
        id="group above",
    ),
    pytest.param(
        lambda store: (above(store, 0, 0o1777), os.chown(store.parent, STRANGER, STRANGER)),
        "theirs is writable by others, and .*shared belongs to another user",
        marks=as_root,
        id="another user's directory in an open sticky one",
    ),
    pytest.param(
        lambda store: store.parent.chmod(0o775) or os.chown(store.parent, -1, STRANGER),
        "shared is writable by its group",
        marks=as_root,
        id="group",
    ),
    pytest.param(
        lambda store: above(store, overflow_user(), 0o755),
        "theirs belongs to another user",
        marks=[as_root, overflow_user_is_a_user],
        id="overflow user's where it is a user",
    ),
    pytest.param(
        through_a_strangers_link,
        "shared is a symbolic link of another user",
        marks=as_root,
        id="stranger's link on the way",
    ),
    pytest.param(
        through_a_link_in_an_open_directory,
        "shared is writable by others",
        id="link in an open directory on the way",
    ),
]


@pytest.mark.parametrize(("prepare", "refusal"), HOSTILE)
def test_a_store_that_someone_else_prepared_is_refused(store, prepare, refusal):
    prepare(store)
    with pytest.raises(_store.StoreError, match=f"store at .*: .*{refusal}"):
        TarvonObserveClient().start_run_sync(**NAMES)
    assert not (store.parent.parent / "elsewhere").exists()
    assert not list(store.parent.parent.glob("real/observe.db*"))


SOUND = [
    pytest.param(lambda store: None, id="ours"),
    pytest.param(lambda store: above(store, 0, 0o755), id="root's above"),
    pytest.param(lambda store: above(store, 0, 0o1777), id="ours in an open sticky one"),
    pytest.param(
        lambda store: above(store, 0, 0o775, group=os.getegid()) or store.parent.chmod(0o775),
        marks=as_root,
        id="writable by a group of the user's alone",
    ),
]


@pytest.mark.parametrize("prepare", SOUND)
def test_a_store_whose_way_no_one_else_can_change_is_used(store, prepare):
    prepare(store)
    TarvonObserveClient().start_run_sync(**NAMES)
    assert len(list(Path(os.environ["TARVON_STORE"]).parent.glob("observe.db*"))) == 3


def test_a_store_that_sqlite_cannot_open_is_refused_without_a_complaint_as_it_goes(
    store, monkeypatch
):
    # Every check on the way passes, but SQLite opens no path longer than 512 bytes.
    path = store.parent.joinpath("a" * 200, "b" * 200, "c" * 100, "observe.db")
    path.parent.mkdir(mode=0o700, parents=True)
    monkeypatch.setenv("TARVON_STORE", str(path))
    _init.init()
    complaints = []
    monkeypatch.setattr(sys, "unraisablehook", complaints.append)
    for _ in range(2):
        with pytest.raises(_store.StoreError, match="unable to open"):
            TarvonObserveClient().start_run_sync(**NAMES)
    gc.collect()
    assert [complaint.exc_value for complaint in complaints] == []


@pytest.mark.parametrize(
    ("uid_map", "trusted"),
    [
        pytest.param("         0          0 4294967295\n", (), id="initial namespace"),
        pytest.param("0 1000 1\n", (65534,), id="one user mapped"),
        pytest.param("0 100000 65536\n", (), id="a range that holds it"),
        pytest.param("0 1000 1\n1 100000 65533\n", (65534,), id="ranges that stop short"),
        pytest.param("65534 1000 1\n", (), id="mapped itself"),
    ],
)
def test_the_overflow_user_stands_for_root_only_where_it_is_no_user_of_the_namespace(
    uid_map, trusted
):
    assert _store._standing_in(65534, uid_map) == trusted


def test_the_default_store_is_used_under_a_home_of_the_users(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir(mode=0o755)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("TARVON_STORE")
    monkeypatch.delenv("XDG_STATE_HOME", raising=False)
    TarvonObserveClient().start_run_sync(**NAMES)
    assert (home / ".local" / "state" / "tarvon" / "observe.db").is_file()


def test_links_of_ours_on_the_way_are_followed(store):
    real = store.parent.with_name("real")
    store.parent.rename(real)
    (real / "inner").mkdir()
    store.parent.symlink_to(f"../{store.parent.parent.name}/./real/inner/..")
    TarvonObserveClient().start_run_sync(**NAMES)
    assert sorted(file.name for file in real.iterdir()) == [
        "inner",
        "observe.db",
        "observe.db-shm",
        "observe.db-wal",
    ]


def loose_companions(store):
    with closing(sqlite3.connect(store)) as db:
        db.execute("PRAGMA journal_mode = WAL")
    for suffix in "-wal", "-shm":
        os.close(os.open(f"{store}{suffix}", os.O_CREAT, 0o644))


LOOSE = [
    pytest.param(lambda store: os.close(os.open(store, os.O_CREAT, 0o666)), id="file"),
    pytest.param(loose_companions, id="companions"),
]


@pytest.mark.parametrize("prepare", LOOSE)
def test_a_store_of_ours_that_others_could_read_is_closed_to_them(store, prepare):
    old_umask = os.umask(0)
    try:
        prepare(store)
    finally:
        os.umask(old_umask)
    store.parent.chmod(0o1777)  # open to all, but only owners may remove or rename
    TarvonObserveClient().start_run_sync(**NAMES)
    files = [file for file in store.parent.iterdir() if file.name.startswith("observe.db")]
    assert {file.stat().st_mode & 0o777 for file in files} == {0o600}
    assert len(files) == 3


def test_a_relative_store_is_where_the_working_directory_was_when_the_client_was_made(
    tmp_path, monkeypatch
):
    (tmp_path / "made").mkdir()
    (tmp_path / "moved").mkdir()
    monkeypatch.chdir(tmp_path / "made")
    monkeypatch.setenv("TARVON_STORE", "relative.db")
    client = TarvonObserveClient()
    monkeypatch.chdir(tmp_path / "moved")
    client.start_run_sync(**NAMES)
    assert [path.parent.name for path in tmp_path.glob("*/relative.db")] == ["made"]


def test_the_ends_of_ordinary_runs_leave_the_connections_settings_as_they_are(store):
    """The sends that end a run share a deadline, which must not set the file's wait anew for each
    write: a statement of its own per write costs every run microseconds."""
    with TarvonContext("agent", inputs={"first": True}) as run:
        run.record_step("the first run sets them")
    statements = []
    _store._connections[str(store)].set_trace_callback(statements.append)
    for number in range(3):
        with TarvonContext("agent", mid_execution_governance=False) as run:
            run.record_step("step", output={"number": number})
    assert [text for text in statements if text.startswith("PRAGMA")] == []


def test_the_schema_of_the_file_is_not_trusted(store):
    TarvonObserveClient().start_run_sync(**NAMES)
    assert _store._connections[str(store)].execute("PRAGMA trusted_schema").fetchone() == (0,)


def test_a_log_that_a_dying_process_left_long_is_copied_into_the_file_by_its_next_write(
    store, monkeypatch
):
    monkeypatch.setattr(_store, "_MAX_LOG_PAGES", 100)  # what the writer copies itself
    client = TarvonObserveClient()
    spans = [{"name": f"{number:0100}", "position": number} for number in range(40_000)]
    with _store.last_delivery():
        client.record_spans_sync(run_id="dying", spans=spans)
    left = store.stat().st_size, Path(f"{store}-wal").stat().st_size
    assert left[0] < 1_000_000 < left[1]  # stored in the log alone
    client.record_spans_sync(run_id="living", spans=spans[:1])
    assert store.stat().st_size > left[1] / 2


def test_a_mid_run_send_leaves_a_log_that_another_process_left_long_to_the_stores_thread(store):
    """Copying it would keep the agent waiting for seconds, where a mid-run send waits about one."""
    client = TarvonObserveClient()
    client.start_run_sync(**NAMES)
    with closing(sqlite3.connect(store, isolation_level=None)) as other:
        other.executescript("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0")
        other.execute("CREATE TABLE filler (text)")
        other.execute("BEGIN")
        other.executemany("INSERT INTO filler VALUES (?)", [("x" * 4000,)] * 12_000)
        other.execute("COMMIT")
        steps = [{"step_name": "plan", "output": {}, "position": 1}]
        client.record_steps_sync(run_id="r", steps=steps, conversation_state=None)
        assert pages_copied_into_the_file(store) == 0
        client.record_scores_sync(run_id="r", scores=[{"name": "at the end"}])  # not mid-run
        assert pages_copied_into_the_file(store) > 0


def test_a_value_written_twice_in_the_last_delivery_is_written_once_and_only_for_itself():
    shared = {"output": 1}
    with texts_kept():
        texts = [json_cells([{"gone": number}, shared, None]) for number in range(3)]
        shared["output"] = 2
        texts.append(json_cells([shared, {"new": 1}]))
    assert texts == [[f'{{"gone":{n}}}', '{"output":1}', None] for n in range(3)] + [
        ['{"output":1}', '{"new":1}']
    ]
    assert json_cells([shared]) == ['{"output":2}']


def test_one_run_is_read_through_indexes_also_in_a_store_made_before_them(store):
    with closing(sqlite3.connect(store)) as db:
        db.executescript("CREATE TABLE steps (run_id, recorded_at, step_name, output, position)")
    TarvonObserveClient().start_run_sync(**NAMES)
    queries = [
        *(
            f"SELECT * FROM {table} WHERE run_id = ?"
            for table in [
                "llm_calls",
                "steps",
                "scores",
                "spans",
                "episodic_memories",
                "semantic_facts",
            ]
        ),
        "SELECT * FROM events WHERE workflow_id = ?",
        "SELECT * FROM runs WHERE parent_workflow_id = ?",
        "SELECT * FROM runs WHERE workflow_id = ?",
    ]
    with closing(sqlite3.connect(store)) as db:
        plans = [db.execute(f"EXPLAIN QUERY PLAN {query}", ["x"]).fetchall() for query in queries]
    assert [plan[0][-1].split()[0] for plan in plans] == ["SEARCH"] * len(queries), plans


def pages_copied_into_the_file(store):
    """How many pages of its log have been copied into the file since the log started over, as
    the index of the log that SQLite shares between connections says."""
    index = store.with_name(store.name + "-shm").read_bytes()
    return struct.unpack_from("=I", index, 96)[0]


def one_commit_a_step(store, count):
    client = TarvonObserveClient()
    run_id = client.start_run_sync(**NAMES).run_id
    for position in range(count):
        step = {"step_name": "plan", "output": {}, "position": position}
        client.record_steps_sync(run_id=run_id, steps=[step], conversation_state=None)


@pytest.mark.parametrize("where", ["here", "in a forked child", "at a path that a URI misreads"])
def test_the_log_is_copied_into_the_file_after_a_few_hundred_commits_off_the_writers_thread(
    store, monkeypatch, where
):
    """Too few commits for the writer to copy the log itself, which waits for the disk, and none
    after them, which could have the log start over. Also in a child, which has no thread of its
    parent's, and at a path with two leading slashes, which POSIX keeps, and with the characters
    that a URI gives a meaning."""
    steps = _store._COMMITS_PER_CHECKPOINT - 1  # and the start of the run
    if where == "at a path that a URI misreads":
        store = type(store)("/" + str(store.with_name("a%41?b#c \u00e9.db")))
        monkeypatch.setenv("TARVON_STORE", str(store))
    if where == "in a forked child":
        one_commit_a_step(store, 1)
        child = os.fork()
        if child == 0:
            with suppress(BaseException):
                one_commit_a_step(store, steps)
                os._exit(0 if wait_for(lambda: pages_copied_into_the_file(store) > 0) else 1)
            os._exit(2)
        assert os.waitpid(child, 0)[1] == 0
    else:
        one_commit_a_step(store, steps)
        assert wait_for(lambda: pages_copied_into_the_file(store) > 0)
        writer = _store._connections[str(store)]
        assert writer.execute("PRAGMA wal_autocheckpoint").fetchone()[0] == 0  # mid-run


def test_a_process_has_no_thread_of_the_stores_as_it_forks_and_one_again_when_a_copy_is_due(store):
    """Python warns a process that forks while it has other threads that the child may deadlock."""
    one_commit_a_step(store, _store._COMMITS_PER_CHECKPOINT)
    assert wait_for(lambda: pages_copied_into_the_file(store) > 0)
    child = os.fork()
    if child == 0:
        os._exit(0)
    assert "tarvon-checkpoints" not in {thread.name for thread in threading.enumerate()}
    assert os.waitpid(child, 0)[1] == 0
    one_commit_a_step(store, _store._COMMITS_PER_CHECKPOINT)
    assert wait_for(lambda: pages_copied_into_the_file(store) > 0)


FORK_DURING_A_COPY_THAT_WRITES = """
import os, sys, threading, time
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

copying = threading.Event()
checkpoint = _store._Checkpointer._checkpoint

def copy_that_writes(self, path):  # as the __del__ of something collected on the thread could
    copying.set()
    time.sleep(0.2)
    _store.write(path, [_store.EVENT.row("collected", {})], _store.Receipt())
    checkpoint(self, path)

_store._Checkpointer._checkpoint = copy_that_writes
client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id
for position in range(_store._COMMITS_PER_CHECKPOINT):
    client.record_steps_sync(run_id=run_id, steps=[{"position": position}], conversation_state=None)
copying.wait()
child = os.fork()
if child == 0:
    os._exit(0)
sys.exit(os.waitpid(child, 0)[1])
"""


def test_a_fork_during_a_copy_that_writes_goes_ahead(store, stored):
    done = subprocess.run(
        [sys.executable, "-c", FORK_DURING_A_COPY_THAT_WRITES], timeout=30, capture_output=True
    )
    assert done.returncode == 0, done.stderr
    assert stored("SELECT workflow_id FROM events") == [{"workflow_id": "collected"}]


FORK_WHILE_THE_THREADS_ARE_LOCKED = """
import os, sys, threading
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id
for position in range(_store._COMMITS_PER_CHECKPOINT):
    client.record_steps_sync(run_id=run_id, steps=[{"position": position}], conversation_state=None)
# As a finalizer of the user's may fork from a thread that is ending: the store's thread can then
# not end before the fork, as it must take this lock to leave.
with threading._active_limbo_lock:
    child = os.fork()
    if child == 0:
        os._exit(0)
sys.exit(os.waitpid(child, 0)[1])
"""


def test_a_fork_while_the_threads_of_the_process_are_locked_goes_ahead(store):
    done = subprocess.run(
        [sys.executable, "-c", FORK_WHILE_THE_THREADS_ARE_LOCKED], timeout=30, capture_output=True
    )
    assert done.returncode == 0, done.stderr


def test_a_write_from_a_signal_handler_anywhere_in_the_count_of_commits_leaves_both_whole(store):
    """The handler runs between two lines, as Python runs one, while the commit that it interrupts
    is the one that makes a copy due."""
    count = _store._Checkpointer.committed.__code__
    lines = sorted({line for _, _, line in count.co_lines() if line})
    client = TarvonObserveClient()
    run_id = client.start_run_sync(**NAMES).run_id
    positions = iter(range(1_000_000))
    interrupted = []

    def record():
        step = {"step_name": "plan", "output": {}, "position": next(positions)}
        client.record_steps_sync(run_id=run_id, steps=[step], conversation_state=None)

    for line in lines:
        handled = []

        def trace(frame, event, arg, line=line, handled=handled):
            if frame.f_code is not count:
                return None
            due = frame.f_locals.get("commits") == _store._COMMITS_PER_CHECKPOINT
            if event == "line" and frame.f_lineno == line and due and not handled:
                handled.append(line)
                record()
            return trace

        sys.settrace(trace)
        try:
            for _ in range(_store._COMMITS_PER_CHECKPOINT):
                record()
        finally:
            sys.settrace(None)
        interrupted += handled
    assert len(interrupted) > 3  # each line from the count on
    sent = next(positions)
    with closing(sqlite3.connect(store)) as db:
        stored = db.execute("SELECT count(*), count(DISTINCT position) FROM steps").fetchone()
    assert stored == (sent, sent)


def unable_to_open(self, path):
    raise sqlite3.OperationalError("unable to open database file")


@pytest.mark.parametrize("copier", ["the store's thread", "a thread that cannot open the file"])
def test_the_log_stays_bounded_when_commits_never_pause(store, monkeypatch, copier):
    """A thread that cannot open the file, as one of a user that may only write the open file
    cannot, leaves the copies to the writer."""
    if copier == "a thread that cannot open the file":
        monkeypatch.setattr(_store._Checkpointer, "_checkpoint", unable_to_open)
    commits = 12_000
    one_commit_a_step(store, commits)
    log = store.with_name(store.name + "-wal").stat().st_size
    # The log starts over only once the store's thread has nearly caught up, which on a busy
    # machine can take more than one copy's worth of commits. Unbounded, it would hold every page
    # of every commit: about three each.
    assert log < 2 * _store._MAX_LOG_BYTES < commits * 3 * 4120


def test_a_reader_that_keeps_the_log_from_starting_over_makes_no_write_wait(store, monkeypatch):
    """A reader in the middle of a transaction, as a shell left open would be, keeps the log from
    starting over however long the writer waits: the commit that tries is as quick as any."""
    monkeypatch.setattr(_store, "_MAX_LOG_BYTES", 0)
    client = TarvonObserveClient()
    client.start_run_sync(**NAMES)
    with closing(sqlite3.connect(store, isolation_level=None)) as reader:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM runs").fetchone()
        started = time.monotonic()
        for _ in range(_store._COMMITS_PER_CHECKPOINT):
            client.start_run_sync(**NAMES)
        assert time.monotonic() - started < _store._BUSY_TIMEOUT_S / 2


def wait_for(condition, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


# Values that JSON takes as they are, with keys of every kind that it writes as text.
FINITE = st.floats(allow_nan=False, allow_infinity=False)
KEYS = st.none() | st.booleans() | st.integers() | FINITE | st.text(max_size=2)
PLAIN = st.recursive(
    st.none() | st.booleans() | st.integers() | FINITE | st.text(max_size=3),
    lambda inner: (
        st.lists(inner, max_size=3)
        | st.tuples(inner, inner)
        | st.dictionaries(KEYS, inner, max_size=3)
    ),
    max_leaves=10,
)


@settings(deadline=None, database=None, derandomize=True)
@given(value=PLAIN)
def test_a_value_with_a_piece_that_json_cannot_carry_keeps_the_rest_as_json_writes_it(value):
    shared = [value, value]
    salvaged = json_cell({"value": shared, "bytes": b"x"})
    assert salvaged == json_cell({"value": shared, "bytes": "b'x'"})


FLAT = st.dictionaries(KEYS, st.none() | st.booleans() | st.integers() | st.floats() | st.text())
JSON = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


@settings(deadline=None, database=None, derandomize=True)
@given(values=st.lists(FLAT | PLAIN, min_size=1, max_size=4))
def test_values_are_written_as_json_writes_them_alone_or_a_column_at_a_time(values):
    cells = json_cells(values)
    assert cells == [json_cell(value) for value in values]
    for value, cell in zip(values, cells, strict=True):
        with suppress(ValueError):  # not a finite number
            written = None if value is None else JSON.encode(value)
            assert cell == (written and str.encode(written, errors="backslashreplace").decode())


PAIRS = [
    (
        {1: "int", "1": "text", None: "none", "null": "text"},
        [("1", "int"), ("1", "text"), ("null", "none"), ("null", "text")],
    ),
    ({(1,): "tuple", "(1,)": "text"}, [("(1,)#0", "tuple"), ("(1,)", "text")]),
    ({"(1,)": "text", (1,): "tuple"}, [("(1,)", "text"), ("(1,)#1", "tuple")]),
    (
        {(1,): "tuple", "(1,)": "text", "(1,)#0": "taken"},
        [("(1,)#0#0", "tuple"), ("(1,)", "text"), ("(1,)#0", "taken")],
    ),
    ({float("nan"): "nan", "nan": "text"}, [("nan#0", "nan"), ("nan", "text")]),
]


@pytest.mark.parametrize(("value", "pairs"), PAIRS)
def test_keys_with_the_same_text_all_keep_their_entries(value, pairs):
    text = json_cell({**value, "bytes": b"x"})
    assert json.loads(text, object_pairs_hook=list) == [*pairs, ("bytes", "b'x'")]


def doubled(leaf, times):
    value = leaf
    for _ in range(times):
        value = [value, value]
    return value


@pytest.mark.parametrize(
    ("leaf", "written"), [("x", "x"), (b"x", "b'x'")], ids=["plain", "salvaged"]
)
def test_shared_parts_are_written_out_in_full_up_to_a_budget(leaf, written):
    text = json_cell({"kept": 1, "value": doubled(leaf, 40)})
    assert json.loads(text)["kept"] == 1
    assert 1 <= text.count(json.dumps(TRUNCATED)) <= 64
    assert len(text) < 20_000_000
    assert scalar_cell(doubled(leaf, 40)) == TRUNCATED
    assert json.loads(json_cell(doubled(leaf, 4))) == doubled(written, 4)


FINALIZERS_THAT_RECORD = """
import gc, logging, sys, threading, time, weakref
import tarvon_observe
from tarvon_observe import TarvonContext, _store

logging.basicConfig(level=logging.WARNING, stream=sys.stdout)
tarvon_observe.init(policy=lambda checkpoint, facts: None)  # every recording is judged and stored
gc.set_threshold(50)  # collections, and so finalizers, come often and anywhere
_store._COMMITS_PER_CHECKPOINT = 16  # and so do the store's own copies
held = []

class Cycle:
    made = 0

    def __init__(self, run):
        self.run, self.me = run, self
        Cycle.made += 1
        self.opens = Cycle.made % 40 == 0

    def __del__(self):
        if threading.current_thread().name == "tarvon-checkpoints":
            held.append(_store._Checkpointer.busy.locked())
        self.run.record_step("collected")
        if self.opens:
            with TarvonContext("finalizer", "flow"):
                pass

def agent(number):
    with TarvonContext("agent", f"flow {number}") as run:
        for position in range(1500):
            Cycle(run)
            run.record_step("step", output={"position": position})

threads = [threading.Thread(target=agent, args=(number,)) for number in range(3)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()

class Fresh:
    pass

fresh = Fresh()
fresh.me = fresh
freed = weakref.ref(fresh)
del fresh
began = time.monotonic()
while freed() is not None and time.monotonic() - began < 10:
    gc.collect()
# No collection runs on the store's thread, but for one that the few lines which start it could
# set off. Were it one of thousands of cycles that each record, this one would wait until then.
print("held", True in held, "freed", freed() is None)
"""


def test_finalizers_that_record_never_run_on_the_stores_thread_while_it_holds_the_store(store):
    done = subprocess.run(
        [sys.executable, "-c", FINALIZERS_THAT_RECORD], timeout=240, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "held False freed True", done.stdout[-2000:]
    # and a finalizer that recorded in the middle of a write of its thread failed neither
    assert "cannot use the Tarvon store" not in done.stdout, done.stdout[-2000:]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_the_collectors_pauses_are_counted_across_threads_and_a_child_keeps_only_its_own():
    held, release = threading.Event(), threading.Event()
    other = threading.Thread(
        target=_without_collector, args=(lambda: held.set() or release.wait(),)
    )
    other.start()
    held.wait()
    try:
        # A pause of this thread's that ends inside the other's leaves the collector paused, and
        # there is none of this thread's to lift.
        assert (_without_collector(gc.isenabled), gc.isenabled()) == (False, False)
        assert _with_collector(gc.isenabled) is False
        # Lifting this thread's pause lifts only that one.
        assert _without_collector(_with_collector, gc.isenabled) is False
        child = os.fork()
        if child == 0:
            os._exit(0 if gc.isenabled() and _without_collector(gc.isenabled) is False else 1)
        assert os.waitpid(child, 0)[1] == 0
    finally:
        release.set()
        other.join()
    assert gc.isenabled()
    assert _without_collector(_with_collector, gc.isenabled) is True


def output_of(script):
    """What `script` prints, run in a process of its own, which must end well and soon."""
    done = subprocess.run(
        [sys.executable, "-c", script], timeout=30, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


WRITES_AROUND_A_FORK_INSIDE_A_WRITE = """
import os, sys
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id

class Intruding:  # a statement that writes as it is unpacked, as a finalizer might
    def __init__(self, statement):
        self.statement = statement

    def __iter__(self):
        client.record_scores_sync(run_id=run_id, scores=[{"name": "joined before the fork"}])
        if (child := os.fork()) == 0:
            os._exit(0)
        os.waitpid(child, 0)
        client.record_scores_sync(run_id=run_id, scores=[{"name": "written after the fork"}])
        return iter(self.statement)

row = _store.STEP.row(run_id, {})
try:
    _store.write(client.path, [row, Intruding(row), row], _store.Receipt())
except _store.StoreError as error:
    print(error)
"""


def test_what_joined_a_write_before_a_fork_set_it_aside_outlives_the_writes_after_the_fork(
    store, stored
):
    """The connection of the write is rolled back for the fork: what had joined its transaction is
    written again once the write fails, even though a write on the next connection commits first."""
    assert "a fork cut the write short" in output_of(WRITES_AROUND_A_FORK_INSIDE_A_WRITE)
    names = stored("SELECT name FROM scores ORDER BY name")
    assert names == [{"name": "joined before the fork"}, {"name": "written after the fork"}]
    assert stored("SELECT count(*) AS steps FROM steps") == [{"steps": 0}]


FORKS_INSIDE_A_WRITE_AND_THE_ONE_IT_MAKES = """
import os, sys
from contextlib import suppress
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id
row = _store.STEP.row(run_id, {})

def fork():
    if (child := os.fork()) == 0:
        links = []
        for fd in os.listdir("/proc/self/fd"):
            with suppress(OSError):  # the listing's own
                links.append(os.readlink(f"/proc/self/fd/{fd}"))
        os._exit(sum(link.startswith(os.environ["TARVON_STORE"]) for link in links))
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])

class Intruding:  # a statement that forks and writes as it is unpacked, as a finalizer might
    def __init__(self, then=None):
        self.then = then

    def __iter__(self):
        fork()
        if self.then:
            try:
                _store.write(client.path, [row, self.then, row], _store.Receipt())
            except _store.StoreError as error:
                print(error)
        return iter(row)

try:
    _store.write(client.path, [row, Intruding(then=Intruding()), row], _store.Receipt())
except _store.StoreError as error:
    print(error)
print("inherited", fork())
"""


def test_the_connections_that_forks_set_aside_in_nested_writes_are_closed_once_they_end(store):
    """A fork's child inherits no connection of its parent's that the parent no longer writes on,
    and each write that a fork cut short says so."""
    *failures, inherited = output_of(FORKS_INSIDE_A_WRITE_AND_THE_ONE_IT_MAKES).splitlines()
    assert [failure.endswith("a fork cut the write short") for failure in failures] == [True] * 2
    assert inherited == "inherited 0"


A_CHILD_WRITING_FROM_A_FORK_INSIDE_A_WRITE = """
import os
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id
row = _store.STEP.row(run_id, {})
go, went = os.pipe()

def steps(name, count):
    for _ in range(count):
        client.record_steps_sync(run_id=run_id, steps=[{"step_name": name}])

class Forking:  # a statement that forks as it is unpacked, as a finalizer might
    def __iter__(self):
        global child
        if (child := os.fork()) == 0:
            steps("child", 1)
            os.read(go, 1)  # once the parent has closed its connections and written again
            steps("child", 20)
            os._exit(0)
        return iter(row)

try:
    _store.write(client.path, [row, Forking(), row], _store.Receipt())
except _store.StoreError as error:
    print(error)
_store._close_all()
steps("parent", 20)
os.write(went, b"!")
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def test_a_child_forked_inside_a_write_shares_the_file_safely_with_its_parent(store, stored):
    """The child inherits the connection that the parent set aside, and SQLite's record that the
    process holds its file: the parent must not take itself for the file's last user."""
    assert output_of(A_CHILD_WRITING_FROM_A_FORK_INSIDE_A_WRITE).splitlines()[-1] == "0"
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    counts = stored("SELECT step_name, count(*) AS steps FROM steps GROUP BY step_name")
    assert counts == [{"step_name": "child", "steps": 21}, {"step_name": "parent", "steps": 20}]


A_CHILD_THAT_CANNOT_HOLD_THE_FILE = """
import os
from tarvon_observe import _store
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
run_id = client.start_run_sync(agent_name="agent", workflow_name="flow").run_id
row = _store.STEP.row(run_id, {})

def refused(*_):  # as if another process held the file apart
    raise BlockingIOError("locked")

def step(name):
    try:
        client.record_steps_sync(run_id=run_id, steps=[{"step_name": name}])
    except _store.StoreError as error:
        print(error, flush=True)

class Forking:
    def __iter__(self):
        global child
        _store.fcntl.lockf, lockf = refused, _store.fcntl.lockf
        if (child := os.fork()) == 0:
            step("inside the write")
        _store.fcntl.lockf = lockf
        return iter(row)

try:
    _store.write(client.path, [row, Forking(), row], _store.Receipt())
except _store.StoreError as error:
    print(error, flush=True)
if child == 0:
    step("once the write has ended")
    os._exit(0)
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def test_a_child_that_cannot_hold_the_file_writes_nothing_into_it_until_the_write_ends(
    store, stored
):
    *failures, code = output_of(A_CHILD_THAT_CANNOT_HOLD_THE_FILE).splitlines()
    assert code == "0"
    assert sorted(failure.split(": ", 1)[1] for failure in failures) == [
        "a fork cut the write short",  # the parent's write, and the child's
        "a fork cut the write short",
        "this process was forked in the middle of a write, and cannot share the file with its "
        "parent until that write ends",
    ]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "once the write has ended"}]


def test_a_store_removed_during_a_run_is_made_again_with_the_open_run(store, stored, caplog):
    with TarvonContext("agent", "flow") as run:
        run.record_step("before")
        os.unlink(store)
        run.record_step("after")
    with TarvonContext("agent", "next") as run:
        for number in range(50):
            run.record_step(f"step {number}")
    assert "removed or replaced while it was open" in caplog.text
    runs = stored("SELECT run_id, workflow_name, status FROM runs ORDER BY started_at")
    assert [(row["workflow_name"], row["status"]) for row in runs] == [
        ("flow", "success"),
        ("next", "success"),
    ]
    steps = stored("SELECT run_id, step_name FROM steps")
    assert sorted(row["step_name"] for row in steps if row["run_id"] == runs[0]["run_id"]) == [
        "after"
    ]
    assert len([row for row in steps if row["run_id"] == runs[1]["run_id"]]) == 50
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]


def a_send_waits_for_another_connection_while(store, governed, change):
    """A run whose send waits for another connection's lock, which lets go after `change`."""
    other = sqlite3.connect(store, isolation_level=None, check_same_thread=False)

    def change_then_release():
        change()
        time.sleep(0.3)
        other.rollback()

    with TarvonContext("agent", "flow", mid_execution_governance=governed) as run:
        run.record_step("before")
        other.execute("BEGIN IMMEDIATE")
        changing = threading.Timer(0.3, change_then_release)
        changing.start()
        run.record_step("waits")
    changing.join()
    other.close()


@pytest.mark.parametrize("governed", [False, True])
def test_a_store_removed_while_a_send_waits_for_another_connection_gets_that_send(
    store, stored, governed
):
    """The file goes while the send waits: what it stores once the lock goes belongs in the file at
    the path, not in the one that no one can read."""

    def remove():
        for companion in ("", "-wal", "-shm"):
            os.unlink(f"{store}{companion}")

    a_send_waits_for_another_connection_while(store, governed, remove)
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    names = [row["step_name"] for row in stored("SELECT step_name FROM steps")]
    # A governed run stored its first step in the file that went.
    assert names == (["waits"] if governed else ["before", "waits"])


@pytest.mark.parametrize("governed", [False, True])
def test_a_store_renamed_away_while_a_send_waits_for_another_connection_keeps_that_send_alone(
    store, stored, governed
):
    """The file is renamed away while the send waits: what it stores once the lock goes is in the
    renamed file, as what came before it is, and not again in the file made at the path."""
    kept = store.with_name("kept.db")
    a_send_waits_for_another_connection_while(store, governed, lambda: os.rename(store, kept))
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    with closing(sqlite3.connect(kept)) as old:
        steps = [name for (name,) in old.execute("SELECT step_name FROM steps")]
        spans = old.execute("SELECT count(*) FROM spans").fetchone()[0]
    steps += [row["step_name"] for row in stored("SELECT step_name FROM steps")]
    spans += stored("SELECT count(*) AS count FROM spans")[0]["count"]
    # Each in one of the files, whichever the write that waited or a later one stored it in.
    assert sorted(steps) == ["before", "waits"]
    assert spans == 3


IDLE_BESIDE_THE_USER = """
import sys
from tarvon_observe import TarvonContext

with TarvonContext("agent", "idle") as run:
    run.record_step("before")
print("idle", flush=True)
sys.stdin.readline()
with TarvonContext("agent", "later") as run:
    run.record_step("later")
"""


@contextmanager
def another_process_idle_in_the_store():
    """While another process has the store open, having written a run, and then as it writes its
    next run."""
    with subprocess.Popen(
        [sys.executable, "-c", IDLE_BESIDE_THE_USER],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    ) as idle:
        assert idle.stdout.readline() == "idle\n"
        yield
        _, errors = idle.communicate("go\n", timeout=30)
    assert idle.returncode == 0, errors


def test_a_store_removed_while_another_process_has_it_open_is_made_again_by_a_new_one(
    store, stored
):
    """The process that had the file open leaves its log and index at the path, which belong to no
    file there now."""
    with another_process_idle_in_the_store():
        os.unlink(store)
        with TarvonContext("agent", "new") as run:
            run.record_step("new")
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert stored("SELECT workflow_name, status FROM runs ORDER BY workflow_name") == [
        {"workflow_name": "later", "status": "success"},
        {"workflow_name": "new", "status": "success"},
    ]
    assert stored("SELECT step_name FROM steps ORDER BY step_name") == [
        {"step_name": "later"},
        {"step_name": "new"},
    ]


def test_a_store_whose_directory_comes_back_as_it_is_opened_again_keeps_its_log(
    store, stored, monkeypatch
):
    """Renamed away and back, the directory brings back the file with the log and index that
    another process still writes through: they are the file's own, and stay."""
    away = store.parent.with_name("away")
    check_the_way = _store._check_the_way

    def back_meanwhile(directory):
        if away.exists():  # just after the write found the file gone
            away.replace(store.parent)
        check_the_way(directory)

    with another_process_idle_in_the_store():
        with TarvonContext("agent", "first") as run:
            run.record_step("first")
        store.parent.rename(away)
        monkeypatch.setattr(_store, "_check_the_way", back_meanwhile)
        with TarvonContext("agent", "new") as run:
            run.record_step("new")
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert stored("SELECT workflow_name, status FROM runs ORDER BY workflow_name") == [
        {"workflow_name": name, "status": "success"} for name in ["first", "idle", "later", "new"]
    ]
    assert stored("SELECT step_name FROM steps ORDER BY step_name") == [
        {"step_name": name} for name in ["before", "first", "later", "new"]
    ]


# Holds, in another process, the byte of a file's index that a checkpoint locks, as SQLite's file
# format lays it out: to the process that finds it held, a checkpoint is under way elsewhere.
HOLDS_THE_CHECKPOINT_LOCK = """
import fcntl, os, sys
index = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(index, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 121)
print("held", flush=True)
sys.stdin.read()
"""


@contextmanager
def beside(what, store):
    """While what `what` names keeps the log from being copied into the file whole, or at all."""
    if what == "a checkpoint elsewhere":
        argv = [sys.executable, "-c", HOLDS_THE_CHECKPOINT_LOCK, f"{store}-shm"]
        with subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        ) as holder:
            assert holder.stdout.readline() == "held\n"
            yield
            holder.stdin.close()
        return
    if what.endswith("left at the new name"):  # by a file that was there before, say
        store.with_name("kept.db-wal").touch()
    with closing(sqlite3.connect(store, isolation_level=None)) as reader:
        if what.startswith("a reader"):  # whose snapshot the copy must leave as it is
            reader.execute("BEGIN")
            reader.execute("SELECT count(*) FROM steps").fetchall()
        yield


def moved_away(store, how):
    """Gives the store the name kept.db in place of its own: its log stays at the old name, and
    belongs to no file there now."""
    if how == "renamed":
        os.rename(store, store.with_name("kept.db"))
    else:  # in two steps, as some tools rename a file
        os.link(store, store.with_name("kept.db"))
        os.unlink(store)


@pytest.mark.parametrize("how", ["renamed", "linked and removed"])
@pytest.mark.parametrize(
    "what",
    [
        "an idle connection",
        "a reader",
        "a reader, and a log left at the new name",
        "a checkpoint elsewhere",
    ],
)
def test_a_store_renamed_away_during_a_run_keeps_what_was_written_to_it(
    store, stored, what, how, caplog
):
    with TarvonContext("agent", "flow") as run:
        run.record_step("first")
        with beside(what, store):
            run.record_step("before")
            moved_away(store, how)
            run.record_step("after")
    assert "log along" not in caplog.text
    with closing(sqlite3.connect(store.with_name("kept.db"))) as kept:
        assert kept.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert kept.execute("SELECT workflow_name, status FROM runs").fetchall() == [
            ("flow", "running")
        ]
        assert kept.execute("SELECT step_name FROM steps").fetchall() == [("first",), ("before",)]
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "after"}]
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]


def test_a_store_removed_while_a_link_that_cannot_be_found_keeps_it_is_said_to_lose_its_log(
    store, stored, caplog
):
    elsewhere = store.parent.with_name("elsewhere")
    elsewhere.mkdir()
    with TarvonContext("agent", "flow") as run:
        run.record_step("first")
        with beside("a reader", store):
            run.record_step("before")
            os.link(store, elsewhere / "kept.db")
            os.unlink(store)
            run.record_step("after")
    assert "a link elsewhere keeps it, which cannot be found to take its log along" in caplog.text
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "after"}]


# Reads a store in another process, which makes an empty log and index for a file that has none.
READS = """
import sqlite3, sys
with sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True) as reader:
    reader.execute("SELECT count(*) FROM sqlite_master").fetchall()
"""


@pytest.mark.parametrize("meanwhile", ["nothing", "a reader found it without a log"])
@pytest.mark.parametrize("what", ["a reader", "a checkpoint elsewhere"])
def test_a_store_renamed_back_after_its_log_went_along_gets_its_log_back(
    store, stored, what, meanwhile
):
    kept = store.with_name("kept.db")
    with TarvonContext("agent", "flow") as run:
        run.record_step("first")
        with beside(what, store):
            run.record_step("before")
            os.rename(store, kept)
            run.record_step("between")  # into the file that the rename back replaces
            os.replace(kept, store)
            if meanwhile != "nothing":
                for suffix in "-wal", "-shm":  # those of the file that the rename back replaced
                    os.unlink(f"{store}{suffix}")
                subprocess.run([sys.executable, "-c", READS, store], check=True, timeout=30)
                assert os.path.getsize(f"{store}-wal") == 0
            run.record_step("after")
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    steps = stored("SELECT step_name FROM steps")
    assert [row["step_name"] for row in steps] == ["first", "before", "after"]
    assert (
        sorted(path.name for path in store.parent.iterdir() if path.name.startswith("kept")) == []
    )


WRITES = """
import sqlite3, sys
with sqlite3.connect(sys.argv[1]) as writer:
    writer.execute("CREATE TABLE mine (x)")
"""


def test_a_store_renamed_back_beside_a_log_that_another_wrote_meanwhile_is_not_written_to(store):
    kept = store.with_name("kept.db")

    def step(name):
        _store.write(str(store), [_store.STEP.row("run", {"step_name": name})], _store.Receipt())

    step("first")
    with beside("a reader", store):
        step("before")
        os.rename(store, kept)
        step("between")
        os.replace(kept, store)
        for suffix in "-wal", "-shm":
            os.unlink(f"{store}{suffix}")
        # Into the file without its log, which it is whole only with.
        subprocess.run([sys.executable, "-c", WRITES, store], check=True, timeout=30)
        with pytest.raises(_store.StoreError, match="renamed back without its log"):
            step("after")
    assert os.path.getsize(f"{kept}-wal") > 0  # where the user can find it


RENAMED_BACK_AFTER_THE_LAST_WRITE = """
import os, sqlite3
from tarvon_observe import TarvonContext

store = os.environ["TARVON_STORE"]
with TarvonContext("agent", "flow") as run:
    run.record_step("first")
    reader = sqlite3.connect(store, isolation_level=None)  # whose snapshot lasts until the end
    reader.execute("BEGIN")
    reader.execute("SELECT count(*) FROM steps").fetchall()
    for number in range(20):
        run.record_step(f"step {number}")
    os.rename(store, store + ".kept")  # and its log goes along with it at the next write
    run.record_step("into the file made in its place")
os.replace(store + ".kept", store)
"""


def test_a_store_renamed_back_after_the_last_write_gets_its_log_back_as_the_process_ends(
    store,
):
    done = subprocess.run(
        [sys.executable, "-c", RENAMED_BACK_AFTER_THE_LAST_WRITE],
        timeout=30,
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr
    assert [path.name for path in store.parent.iterdir() if ".kept" in path.name] == []
    with closing(sqlite3.connect(store)) as back:
        assert back.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert back.execute("SELECT status FROM runs").fetchall() == [("running",)]
        assert back.execute("SELECT count(*) FROM steps").fetchall() == [(21,)]


def test_a_store_renamed_away_with_its_log_is_not_said_to_lose_it(store, caplog):
    kept = store.with_name("kept.db")
    with TarvonContext("agent", "flow") as run:
        run.record_step("first")
        with beside("a reader", store):
            run.record_step("before")
            for suffix in "", "-wal", "-shm":  # as SQLite asks of a file that is open
                os.rename(f"{store}{suffix}", f"{kept}{suffix}")
            run.record_step("after")
    assert "cannot take its log along" not in caplog.text
    with closing(sqlite3.connect(kept)) as moved:
        assert moved.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert moved.execute("SELECT step_name FROM steps").fetchall() == [("first",), ("before",)]


RENAMED_AWAY_AFTER_THE_LAST_WRITE = """
import os, sqlite3, sys
from tarvon_observe import TarvonContext

store = os.environ["TARVON_STORE"]
with TarvonContext("agent", "flow") as run:
    run.record_step("first")
    if sys.argv[1] == "beside a reader":  # whose snapshot, taken here, lasts until the end
        reader = sqlite3.connect(store, isolation_level=None)
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM steps").fetchall()
    for number in range(20):
        run.record_step(f"step {number}")
if sys.argv[2] == "renamed":
    os.rename(store, store + ".kept")
else:
    os.link(store, store + ".kept")
    os.unlink(store)
"""


@pytest.mark.parametrize("how", ["renamed", "linked and removed"])
@pytest.mark.parametrize("what", ["alone", "beside a reader"])
def test_a_store_renamed_away_as_the_process_ends_keeps_what_was_written_to_it(store, what, how):
    done = subprocess.run(
        [sys.executable, "-c", RENAMED_AWAY_AFTER_THE_LAST_WRITE, what, how],
        timeout=30,
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr
    with closing(sqlite3.connect(f"{store}.kept")) as kept:
        assert kept.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert kept.execute("SELECT status FROM runs").fetchall() == [("success",)]
        assert kept.execute("SELECT count(*) FROM steps").fetchall() == [(21,)]


GONE_BEFORE_A_FORK = """
import os, sys
from tarvon_observe import TarvonContext

store = os.environ["TARVON_STORE"]
with TarvonContext("agent", "flow") as run:
    for number in range(20):
        run.record_step(f"before {number}")
    if sys.argv[1] == "removed":
        os.unlink(store)
    else:
        os.rename(store, store + ".kept")
    if os.fork() == 0:  # which closes the connection to the file that went away
        os._exit(0)
    os.wait()
    run.record_step("after")
"""


@pytest.mark.parametrize("how", ["removed", "renamed away"])
def test_a_store_that_goes_away_before_a_fork_is_made_again_with_the_open_run(store, stored, how):
    done = subprocess.run(
        [sys.executable, "-c", GONE_BEFORE_A_FORK, how], timeout=30, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    assert "removed or replaced while it was open" in done.stderr
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]
    assert stored("SELECT agent_name, workflow_name, status FROM runs") == [
        {"agent_name": "agent", "workflow_name": "flow", "status": "success"}
    ]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "after"}]


WARNED_IN_THE_MIDDLE_OF_A_LOG_LINE = """
import gc, logging, os, sqlite3, threading
from tarvon_observe import TarvonContext, init

init(policy=lambda checkpoint, facts: None)  # so that each step is stored as it is recorded
store = os.environ["TARVON_STORE"]
warned = threading.Event()
logging.getLogger("tarvon_observe._store").addFilter(lambda record: warned.set() or True)


def elsewhere():
    with TarvonContext("elsewhere", "flow") as other:
        other.record_step("before")
        os.rename(store, store + ".kept")
        other.record_step("after")  # which warns that the file went


class Recording:
    def __init__(self, number):
        self.cycle, self.number = self, number

    def __del__(self):
        run.record_step(f"finalized {self.number}")


with TarvonContext("agent", "flow") as run:
    run.record_step("first")
    gc.disable()
    for number in range(20):
        Recording(number)
    # As a collection in the middle of a line of the program's own is: the handler holds its lock.
    with logging.lastResort.lock:
        thread = threading.Thread(target=elsewhere)
        thread.start()
        assert warned.wait(10)
        gc.collect()
        with sqlite3.connect(store) as db:
            (count,) = db.execute("SELECT count(*) FROM steps WHERE run_id = ?", (run.run_id,))
            print(count[0])
    thread.join()
"""


def test_a_warning_of_the_store_waits_for_no_handler_that_a_finalizer_of_the_users_holds(
    store, stored
):
    done = subprocess.run(
        [sys.executable, "-c", WARNED_IN_THE_MIDDLE_OF_A_LOG_LINE],
        timeout=60,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    # Each finalizer's step was stored as it was recorded.
    assert done.stdout.split() == ["20"], done.stderr
    assert "removed or replaced while it was open" in done.stderr
    assert "governance flush failed" not in done.stderr
    assert stored("SELECT agent_name, status FROM runs ORDER BY agent_name") == [
        {"agent_name": "agent", "status": "success"},
        {"agent_name": "elsewhere", "status": "success"},
    ]
    assert len(stored("SELECT step_name FROM steps")) == 21  # the first two went with the old file


def sqlite_file_of_the_users(path):
    """A store of the user's own, with a table that the old file never had."""
    with closing(sqlite3.connect(path)) as db:
        db.executescript("CREATE TABLE kept (note); INSERT INTO kept VALUES ('mine')")


def replaced(prepare):
    """Put in the store's place, as a rename does: SQLite's companions of the old file stay."""

    def replace(store):
        made = store.with_name("made")
        prepare(made)
        os.replace(made, store)

    return replace


PUT_IN_ITS_PLACE = [
    pytest.param(replaced(lambda made: made.symlink_to("/")), "is a symbolic link", id="link"),
    pytest.param(
        replaced(planted_by_a_stranger),
        "belongs to another user",
        marks=as_root,
        id="stranger's file",
    ),
]


@pytest.mark.parametrize(("prepare", "refusal"), PUT_IN_ITS_PLACE)
def test_a_file_put_in_the_stores_place_is_refused_as_at_start(store, prepare, refusal):
    client = TarvonObserveClient()
    run_id = client.start_run_sync(**NAMES).run_id
    prepare(store)
    with pytest.raises(_store.StoreError, match=refusal):
        client.record_scores_sync(run_id=run_id, scores=[{"name": "later"}])


def test_a_file_of_the_users_put_in_the_stores_place_is_used_and_never_given_the_old_pages(
    store, stored
):
    client = TarvonObserveClient()
    old = client.start_run_sync(**NAMES).run_id
    client.complete_run_sync(run_id=old, status="success")
    open_run = client.start_run_sync(**NAMES).run_id
    replaced(sqlite_file_of_the_users)(store)
    client.record_scores_sync(run_id=open_run, scores=[{"name": "later"}])
    client.complete_run_sync(run_id=open_run, status="success")
    _store._close_all()  # and SQLite reads the file anew
    assert stored("SELECT note FROM kept") == [{"note": "mine"}]
    assert stored("SELECT run_id, status FROM runs") == [{"run_id": open_run, "status": "success"}]
    assert stored("SELECT name FROM scores") == [{"name": "later"}]
    assert stored("PRAGMA integrity_check") == [{"integrity_check": "ok"}]


@pytest.mark.parametrize("when", ["as SQLite opens it", "once SQLite has written it"])
@pytest.mark.parametrize("meanwhile", [None, sqlite_file_of_the_users])
def test_a_store_renamed_away_as_it_is_opened_is_opened_again_where_it_is_now(
    store, stored, monkeypatch, when, meanwhile
):
    """SQLite opens the file, then its log and index by their names: a file renamed away between
    the two is taken for none of the store's, and the run goes into the file at the path."""
    moved = []

    def move():
        if not moved:
            moved.append(store.with_name("kept.db"))
            os.rename(store, moved[0])
            if meanwhile:
                replaced(meanwhile)(store)

    if when == "as SQLite opens it":
        enable = _store._enable_wal
        monkeypatch.setattr(_store, "_enable_wal", lambda db: (move(), enable(db))[1])
    else:
        script = _store._Connection.executescript

        def writing(db, statements):
            done = script(db, statements)
            if "CREATE TABLE" in statements:
                move()
            return done

        monkeypatch.setattr(_store._Connection, "executescript", writing)
    with TarvonContext("agent", "flow") as run:
        run.record_step("stored")
    assert moved
    assert stored("SELECT status FROM runs") == [{"status": "success"}]
    assert stored("SELECT step_name FROM steps") == [{"step_name": "stored"}]
    if meanwhile:
        assert stored("SELECT note FROM kept") == [{"note": "mine"}]
    with closing(sqlite3.connect(moved[0])) as kept:
        tables = {name for (name,) in kept.execute("SELECT name FROM sqlite_master")}
        assert "runs" not in tables or kept.execute("SELECT * FROM runs").fetchall() == []


CHILD_WRITES_AFTER_ITS_PARENT_RENEWED_THE_STORE = """
import os, sys
from tarvon_observe.client import TarvonObserveClient

client = TarvonObserveClient()
names = {"agent_name": "agent", "workflow_name": "flow"}
parents = client.start_run_sync(**names).run_id
told, tell = os.pipe()
started, starts = os.pipe()
child = os.fork()
if child == 0:
    own = client.start_run_sync(**names).run_id
    os.write(starts, b"!")
    os.read(told, 1)
    client.complete_run_sync(run_id=own, status="success")
    os._exit(0)
os.read(started, 1)
client.record_steps_sync(run_id=parents, steps=[{"step_name": "before"}])
os.unlink(os.environ["TARVON_STORE"])
client.record_steps_sync(run_id=parents, steps=[{"step_name": "after"}])
client.complete_run_sync(run_id=parents, status="success")
os.write(tell, b"!")
sys.exit(os.waitpid(child, 0)[1])
"""


def test_a_forked_child_never_makes_its_parents_runs_again_in_a_renewed_store(store, stored):
    done = subprocess.run(
        [sys.executable, "-c", CHILD_WRITES_AFTER_ITS_PARENT_RENEWED_THE_STORE],
        timeout=30,
        capture_output=True,
    )
    assert done.returncode == 0, done.stderr
    runs = stored("SELECT agent_name, status FROM runs")
    assert runs == [{"agent_name": "agent", "status": "success"}] * 2
    assert stored("SELECT step_name FROM steps") == [{"step_name": "after"}]
