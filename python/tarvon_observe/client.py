"""What a run needs from its control plane, and the default that provides it from a SQLite file."""

from __future__ import annotations

import _thread
import contextvars
import inspect
import os
import time
import types
from collections.abc import Callable, Coroutine, Iterable, Sequence
from contextlib import suppress
from dataclasses import dataclass
from functools import partial
from typing import (
    TYPE_CHECKING,
    Any,
    Concatenate,
    ParamSpec,
    Protocol,
    TypedDict,
    TypeVar,
    cast,
)

from . import _finalizer, _store
from ._init import Policy, ask, get_policy, policy_name
from ._logs import get_logger
from ._store import Layout, Receipt, Record, Statement
from .errors import NotStoredError
from .types import PolicyCheckResult, RunCompletion, RunInfo

if TYPE_CHECKING:
    from asyncio import Future

    from typing_extensions import Unpack

_P = ParamSpec("_P")
_R = TypeVar("_R")
_F = TypeVar("_F", bound=Callable[..., Any])

_logger = get_logger(__name__)

# The step that a run sends when it wants a verdict and has nothing to report.
_GOVERNANCE_CHECK = "__governance_check"

# {"governance": {"action": ..., "reason": ..., "evaluations": [...]}}, or empty for no verdict.
GovernanceResponse = dict[str, Any]

# A send made mid-run keeps the agent waiting. It waits for the file about this long, then for other
# threads' writes as long again, and fails: its records wait for a later send.
_MID_RUN_PATIENCE_S = 0.5
# After a failed write, such sends fail at once for a while, which doubles up to the last value.
_BACKOFF_S = (0.25, 8.0)
# The sends that end a run share this long a wait for the file, however many they are. What they
# cannot store waits for the finalizer, whose sends for the run have as long again. Only the time
# that a write spends not running counts, waiting for the file, for other threads or for the disk:
# the work of writing a long run is no wait. A write that waits less than the second figure did not
# wait, and is not counted.
_END_PATIENCE_S = (10.0, 0.1)
_PROCESS_END = "the end of the process"  # the key of the wait that the process's last writes share
# What is left of that wait: one for the whole process, since each run may have a client of its own.
_process_end_patience: dict[str, float] = {}


# Whether the send of records under way is made mid-run. The run marks each of its sends of records
# while it lasts, and a send that no one marks waits as long as the store allows: an exit's or a
# finalizer's has no later send to leave its records to. Only this package's client reads the mark.
# An awaited send marks its task, whose context goes with the work to the loop's pool. A blocking
# send marks its thread, in the extension, and sets no context variable: it may be made from inside
# a collection, or from a finalizer, which may have interrupted the program while it was changing
# one, and replacing the map of variables then would free it under that change.
_mid_run: contextvars.ContextVar[bool] = contextvars.ContextVar("tarvon_mid_run", default=False)


class PolicyQuery(TypedDict, total=False):
    agent_name: str
    workflow_name: str
    inputs: Record | None
    user_id: str
    user_group: str


class RunStart(PolicyQuery, total=False):
    metadata: Record
    session_id: str
    parent_workflow_id: str
    root_workflow_id: str
    pre_execution_evaluations: Sequence[Record] | None
    interaction_mode: str


class Checkpoint(TypedDict, total=False):
    """A send of LLM calls or steps asks for a verdict by carrying this keyword, even as None."""

    conversation_state: Record | None


class RunEnd(Checkpoint, total=False):
    result: object
    status: str
    error: str | None
    error_type: str | None
    traceback: str | None
    trace_id: str
    root_span_id: str
    # Carried by a completion that the finalizer makes for an exit, with the verdict that the exit
    # was given or None: the run is not judged again.
    governance_action: str | None
    governance_reason: str | None


class EpisodicMemory(TypedDict, total=False):
    slot_name: str
    scope_key: str
    data: object
    memory_type: str | None
    ttl_seconds: int
    max_items: int | None


class SemanticFact(TypedDict, total=False):
    slot_name: str
    scope_key: str
    content: str
    content_embedding: Sequence[float] | None
    importance: float
    tags: Sequence[object] | None
    fact_key: str | None
    source_tool: str


class ControlPlaneClient(Protocol):
    """What a run needs from the object passed as its `client`.

    A send stores all that it carries or raises; after an error the run may send the same record
    objects again. A send that has a verdict but cannot store its records raises `NotStoredError`
    with the verdict, so that the run acts on it and keeps the records. The blocking forms are also
    called from signal handlers and at exit. A completion may come again for a run whose exit could
    not complete it; one that carries `governance_action` brings its verdict, and is not judged. It
    carries those keywords only to a completion whose signature takes them.
    """

    @property
    def config(self) -> object:
        """May have an `interaction_mode`, the default for runs."""

    def check_policy_sync(self, **query: Unpack[PolicyQuery]) -> PolicyCheckResult: ...
    async def check_policy(self, **query: Unpack[PolicyQuery]) -> PolicyCheckResult: ...

    def start_run_sync(self, **start: Unpack[RunStart]) -> RunInfo | None: ...
    async def start_run(self, **start: Unpack[RunStart]) -> RunInfo | None: ...

    def complete_run_sync(self, *, run_id: str, **end: Unpack[RunEnd]) -> RunCompletion | None: ...
    async def complete_run(self, *, run_id: str, **end: Unpack[RunEnd]) -> RunCompletion | None: ...

    def record_llm_calls_sync(
        self, *, run_id: str, calls: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse | None: ...
    async def record_llm_calls(
        self, *, run_id: str, calls: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse | None: ...

    def record_steps_sync(
        self, *, run_id: str, steps: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse | None: ...
    async def record_steps(
        self, *, run_id: str, steps: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse | None: ...

    def record_scores_sync(self, *, run_id: str, scores: Sequence[Record]) -> object: ...
    async def record_scores(self, *, run_id: str, scores: Sequence[Record]) -> object: ...

    def record_spans_sync(self, *, run_id: str, spans: Sequence[Record]) -> object: ...
    async def record_spans(self, *, run_id: str, spans: Sequence[Record]) -> object: ...

    def record_events_sync(self, *, events: Sequence[Record]) -> object: ...
    def write_episodic_memory_sync(
        self, *, run_id: str, **memory: Unpack[EpisodicMemory]
    ) -> object: ...
    def write_semantic_fact_sync(self, *, run_id: str, **fact: Unpack[SemanticFact]) -> object: ...


@dataclass(frozen=True)
class ClientConfig:
    interaction_mode: str = "auto"


class _Ending(Receipt):
    """The write of how a run ended, which goes ahead even if its caller gives up."""

    def __init__(self, status: object, start: Statement | None) -> None:
        self.status = status
        self.verdict: RunCompletion | None = None  # the policy's, if it gave one
        self.start = start  # of the run, for a completion made again into a file without it


class _Call(Receipt):
    """One call of an operation, with what must be put right if its caller sees it raise."""

    records: Sequence[Record] = ()  # will be sent again
    undo: Callable[[], None] | None = None
    # Whether the process may not end before the undo is done: it closes a run that is stored.
    undo_before_the_end = False
    # The kind of what made the caller give up. Not the exception itself: its traceback holds this
    # call, and every send that failed would leave garbage that only the collector can free.
    cut_by: type[BaseException] | None = None

    def give_up(
        self, client: TarvonObserveClient, run: Callable[[Any], object], cause: BaseException
    ) -> None:
        self.abandon()
        self.cut_by = type(cause)
        if self.records:
            client._in_doubt.add(self)
        if self.undo:
            run(_Owed(client, self.undo) if self.undo_before_the_end else self.undo)


class _Owed:
    """An undo handed to a thread of the event loop's pool, which the finalizer does instead if the
    process ends before that thread comes to it. Done once."""

    client: object

    def __init__(self, client: TarvonObserveClient, undo: Callable[[], None]) -> None:
        self.client = client
        self._undo: Callable[[], None] | None = undo
        _finalizer.keep(self)

    def __call__(self) -> None:
        undo, self._undo = self._undo, None
        if undo is not None:
            _finalizer.unregister(self)
            undo()

    def _emergency_finalize(self) -> None:
        self()


def _blocking(
    body: Callable[Concatenate[TarvonObserveClient, _Call, _P], _R],
) -> Callable[Concatenate[TarvonObserveClient, _P], _R]:
    body = _named(body, body.__name__.lstrip("_") + "_sync")

    @_presented_as(body)
    def operation(self: TarvonObserveClient, /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        call = _Call()
        try:
            if args:
                _refuse_positional(body, args)
            return body(self, call, *args, **kwargs)
        except BaseException as cause:
            call.give_up(self, lambda undo: undo(), cause)
            raise

    return operation


def _awaitable(
    body: Callable[Concatenate[TarvonObserveClient, _Call, _P], _R],
) -> Callable[Concatenate[TarvonObserveClient, _P], Coroutine[Any, Any, _R]]:
    body = _named(body, body.__name__.lstrip("_"))

    @_presented_as(body)
    async def operation(self: TarvonObserveClient, /, *args: _P.args, **kwargs: _P.kwargs) -> _R:
        call = _Call()
        work = partial(body, self, call, *args, **kwargs)
        try:
            if args:
                _refuse_positional(body, args)
            future = _in_thread(work)
            return work() if future is None else _outcome(await future)
        except BaseException as cause:
            # A coroutine closed unawaited, by the collector or the finalizer, may be closed
            # anywhere on its thread, even inside a `submit` to the loop's pool, whose lock a
            # second one would wait for with that thread: its undo has a thread of its own.
            hand_over = _on_own_thread if isinstance(cause, GeneratorExit) else _in_thread
            call.give_up(self, lambda undo: hand_over(undo) or undo(), cause)
            raise

    return operation


def _named(body: _F, name: str) -> _F:
    """A copy of `body` with the operation's name, which errors in its arguments then give."""
    named = types.FunctionType(
        body.__code__, body.__globals__, name, body.__defaults__, body.__closure__
    )
    named.__kwdefaults__ = body.__kwdefaults__
    named.__qualname__ = f"TarvonObserveClient.{name}"
    named.__doc__ = body.__doc__
    named.__annotations__ = body.__annotations__
    return cast(_F, named)


def _presented_as(body: Callable[..., object]) -> Callable[[_F], _F]:
    """Gives an operation the name, the docstring and the signature of its body, less the call."""
    signature = inspect.signature(body)
    self, _, *parameters = signature.parameters.values()

    def present(operation: _F) -> _F:
        for name in "__module__", "__name__", "__qualname__", "__doc__":
            setattr(operation, name, getattr(body, name))
        operation.__signature__ = signature.replace(  # type: ignore[attr-defined]
            parameters=[self.replace(kind=inspect.Parameter.POSITIONAL_ONLY), *parameters]
        )
        return operation

    return present


def _refuse_positional(body: Callable[..., object], args: tuple[object, ...]) -> None:
    raise TypeError(
        f"{body.__qualname__}() takes 1 positional argument but {len(args) + 1} were given"
    )


def _in_thread(work: Callable[[], _R]) -> Future[tuple[bool, Any]] | None:
    """Start work that cancellation does not stop. None if there is no loop or it is shut down.

    The future holds whether the work succeeded, and its result or its error, for `_outcome` to
    give. It never holds the error itself: once its caller is cancelled no one may look at it, and
    asyncio would log the error as never retrieved, which the loop's end can leave it.
    """
    import asyncio

    def run() -> tuple[bool, Any]:
        try:
            return True, work()
        except StopIteration as error:  # Raised in the coroutine that awaits it, it would change.
            failure = RuntimeError("the policy raised StopIteration")
            failure.__cause__ = error
            return False, failure
        except BaseException as error:
            return False, error

    try:
        loop = asyncio.get_running_loop()
        # A Ctrl-C inside the pool could leave one of its locks held, and the loop's shutdown
        # waiting for ever on the pool.
        with _finalizer.signals_held():
            return asyncio.shield(loop.run_in_executor(None, contextvars.copy_context().run, run))
    except RuntimeError:
        return None


def _on_own_thread(work: Callable[[], object]) -> int | None:
    """Start work on a thread of its own, which takes no lock of the pool's. None if none can start,
    as once the interpreter is ending."""
    try:
        return _thread.start_new_thread(work, ())
    except RuntimeError:
        return None


def _outcome(outcome: tuple[bool, Any]) -> Any:
    """The result of work done by `_in_thread`, or its error raised."""
    succeeded, result = outcome
    if succeeded:
        return result
    raise result


class TarvonObserveClient:
    """The embedded control plane: it asks the package's policy and writes to one SQLite file.

    The file is `TARVON_STORE` as it stands at construction, else `tarvon/observe.db` in the user's
    XDG state directory. `ControlPlaneClient` gives the signatures of the operations.
    """

    config = ClientConfig()

    def __init__(self) -> None:
        self._setting = _store.anchored(os.environ.get("TARVON_STORE", ""))
        self._path = ""
        self._in_doubt: set[_Call] = set()  # sends that raised, but may have been stored
        # The names that each open run was started with. The policy is told these, never what the
        # file says, since anyone who can write the file could change that.
        self._names: dict[str, dict[str, Any]] = {}
        # The completions that went ahead after their caller gave up, for a later completion of the
        # same run, from the finalizer, to find.
        self._ends_given_up: dict[str, _Ending] = {}
        # The starts of the runs that the finalize completed as interrupted once the process was
        # on its way out, which their own exits may complete again.
        self._starts_ended_late: dict[str, Statement] = {}
        self._end_patience: dict[str, float] = {}  # what each run's end has left of its wait
        self._backoff = 0.0
        self._failing_until = 0.0  # on the monotonic clock

    @property
    def path(self) -> str:
        """The SQLite file."""
        self._path = self._path or _store.resolve_path(self._setting)
        return self._path

    def _check_policy(self, call: _Call, **query: Unpack[PolicyQuery]) -> PolicyCheckResult:
        """Ask the policy whether an agent may start. Nothing is stored."""
        # These are the inputs from before any redaction.
        policy = get_policy()
        return PolicyCheckResult() if policy is None else _judge(policy, "pre_execution", {**query})

    def _start_run(self, call: _Call, **start: Unpack[RunStart]) -> RunInfo:
        """Store a new run, and return the ids that it was given."""
        run = RunInfo(run_id=os.urandom(16).hex(), workflow_id=os.urandom(16).hex())
        call.undo = partial(self._close_orphan, call, run.run_id)
        call.undo_before_the_end = True
        record = {**start, "workflow_id": run.workflow_id, "status": "running"}
        self._names[run.run_id] = {
            "agent_name": start.get("agent_name", ""),
            "workflow_name": start.get("workflow_name", ""),
        }
        row = _store.RUN_START.row(run.run_id, record)
        # Written again into a new file that takes the place of this one while the run is open.
        _store.carry(self.path, run.run_id, row)
        statements = [row]
        if _finalizer.ending():
            # The finalizer completes the run as interrupted as soon as it has started, since the
            # process may stop this thread for good at any moment. Stored with the start, the run
            # is never open, even if that moment comes in between.
            statements.append(_store.RUN_END.row(run.run_id, _store.extension._OPEN_AT_THE_END))
        try:
            self._commit(self.path, statements, call)
        except BaseException:
            self._forget(run.run_id)
            raise
        return run

    def _forget(self, run_id: str) -> None:
        """Forget an open run, once it is closed or was never stored."""
        self._names.pop(run_id, None)
        _store.drop(self.path, run_id)

    def _close_orphan(self, start: _Call, run_id: str) -> None:
        """Close a run whose starter never learnt its id, with what cut its start short."""
        self._forget(run_id)
        if start.stored():
            cause = start.cut_by
            end = {
                "status": "interrupted",
                "error": "run start interrupted before completion",
                "error_type": cause.__name__ if cause is not None else None,
            }
            if end["error_type"] == "CancelledError":  # asyncio's, or a pool's future's
                end |= {"error": "run start cancelled before completion"}
            with suppress(_store.StoreError):
                self._write([_store.RUN_END.row(run_id, end)])

    def _complete_run(self, call: _Call, *, run_id: str, **end: Unpack[RunEnd]) -> RunCompletion:
        """Ask the policy about the finished run, and store how it ended with the verdict.

        A completion that brings its verdict, as the finalizer's do, is not judged. One that went
        ahead after its caller gave up, and was judged, gives the finalizer's completion of the run
        its verdict, and stands if it ended the run in the same way.
        """
        earlier = self._ends_given_up.pop(run_id, None)
        judged = earlier.verdict if earlier is not None and earlier.stored() else None
        if judged is not None and earlier is not None and earlier.status == end.get("status"):
            return judged
        start = earlier.start if earlier is not None else self._starts_ended_late.get(run_id)
        if start is not None and _store.carried(self.path, run_id) is None:
            # The earlier completion's write took the run out of those that a new file in this
            # one's place is given.
            _store.carry(self.path, run_id, start)
        ending = _Ending(end.get("status"), _store.carried(self.path, run_id))
        call.undo = partial(self._given_up, run_id, ending)
        answer = judged or RunCompletion()
        verdict_columns = vars(judged) if judged else {}
        try:
            # An interrupted run is closed from a signal handler, where the policy could deadlock.
            if (
                not judged
                and "governance_action" not in end
                and end.get("status") != "interrupted"
                and (verdict := self._ask("post_execution", run_id, end))
            ):
                answer = RunCompletion(verdict.action, verdict.reason)
                verdict_columns = vars(answer)
        except Exception:
            _logger.warning("Post-execution policy check failed for run %s", run_id, exc_info=True)
        finally:
            # A run that the end completes may go on, as its thread does: its later checks, and
            # the completion that its own exit brings, still tell the policy whose run it is.
            if not (_finalizer.ending() and end.get("status") == "interrupted"):
                self._names.pop(run_id, None)
            ending.verdict = answer if verdict_columns else None
            row = _store.RUN_END.row(run_id, {**end, **verdict_columns})
            try:
                self._commit_at_end(run_id, [row, *_state_rows(run_id, end)], ending)
                _store.drop(self.path, run_id)  # only now: that write may be into a new file
                if _finalizer.ending() and ending.status == "interrupted" and ending.start:
                    self._starts_ended_late[run_id] = ending.start
            except Exception as error:
                if verdict_columns:
                    raise NotStoredError(error, answer) from error
                raise
            finally:
                self._end_patience.pop(run_id, None)
        return answer

    def _given_up(self, run_id: str, ending: _Ending) -> None:
        """Keeps a completion that its caller gave up on, and that may be stored yet, or was."""
        if ending._expected < 0 or ending.stored():
            self._ends_given_up[run_id] = ending

    def _record_llm_calls(
        self, call: _Call, *, run_id: str, calls: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse:
        """Store LLM calls. With a `conversation_state`, even None, the policy judges them first."""
        answer = self._govern(run_id, "calls", calls, checkpoint) if checkpoint else {}
        self._send(call, _store.LLM_CALL, run_id, calls, checkpoint, answer)
        return answer

    def _record_steps(
        self, call: _Call, *, run_id: str, steps: Sequence[Record], **checkpoint: Unpack[Checkpoint]
    ) -> GovernanceResponse:
        """Store steps. With a `conversation_state`, even None, the policy judges them first."""
        if len(steps) == 1 and steps[0].get("step_name") == _GOVERNANCE_CHECK:
            steps = []  # It comes alone. Not looking further keeps a long backlog cheap to judge.
        answer = self._govern(run_id, "steps", steps, checkpoint) if checkpoint else {}
        self._send(call, _store.STEP, run_id, steps, checkpoint, answer)
        return answer

    def _record_scores(self, call: _Call, *, run_id: str, scores: Sequence[Record]) -> None:
        """Store scores."""
        self._send(call, _store.SCORE, run_id, scores)

    def _record_spans(self, call: _Call, *, run_id: str, spans: Sequence[Record]) -> None:
        """Store spans."""
        self._send(call, _store.SPAN, run_id, spans)

    check_policy_sync = _blocking(_check_policy)
    check_policy = _awaitable(_check_policy)
    start_run_sync = _blocking(_start_run)
    start_run = _awaitable(_start_run)
    complete_run_sync = _blocking(_complete_run)
    complete_run = _awaitable(_complete_run)
    record_llm_calls_sync = _blocking(_record_llm_calls)
    record_llm_calls = _awaitable(_record_llm_calls)
    record_steps_sync = _blocking(_record_steps)
    record_steps = _awaitable(_record_steps)
    record_scores_sync = _blocking(_record_scores)
    record_scores = _awaitable(_record_scores)
    record_spans_sync = _blocking(_record_spans)
    record_spans = _awaitable(_record_spans)

    def record_events_sync(self, *, events: Sequence[Record]) -> None:
        """Store events, such as approvals."""
        self._write([_store.EVENT.row(event.get("workflow_id"), event) for event in events])

    def write_episodic_memory_sync(self, *, run_id: str, **memory: Unpack[EpisodicMemory]) -> None:
        """Store a memory of what happened."""
        self._write([_store.EPISODIC_MEMORY.row(run_id, memory)])

    def write_semantic_fact_sync(self, *, run_id: str, **fact: Unpack[SemanticFact]) -> None:
        """Store a fact that was learnt."""
        self._write([_store.SEMANTIC_FACT.row(run_id, fact)])

    def _ask(self, checkpoint: str, run_id: str, carried: Record) -> PolicyCheckResult | None:
        policy = get_policy()
        if policy is None:
            return None
        names = self._names.get(run_id) or {"agent_name": "", "workflow_name": ""}
        return _judge(policy, checkpoint, {"run_id": run_id, **names, **carried})

    def _govern(
        self, run_id: str, kind: str, records: Sequence[Record], checkpoint: Checkpoint
    ) -> GovernanceResponse:
        # With no one to judge the records, what a policy would be told is not gathered.
        if get_policy() is None:
            return {}
        verdict = self._ask("mid_execution", run_id, {kind: records, **checkpoint})
        if verdict is None:
            return {}
        governance: dict[str, Any] = {"action": verdict.action, "evaluations": verdict.evaluations}
        if verdict.reason:  # Left out, the run supplies its default reason.
            governance["reason"] = verdict.reason
        return {"governance": governance}

    def _write(self, statements: list[Statement]) -> None:
        """A write that goes ahead even if its caller is cancelled."""
        self._commit(self.path, statements, Receipt())

    def _send(
        self,
        call: _Call,
        layout: Layout,
        run_id: str,
        records: Sequence[Record],
        checkpoint: Checkpoint | None = None,
        answer: GovernanceResponse | None = None,
    ) -> None:
        """Store the records, except those that an earlier send did store.

        A send made mid-run, as is any that asks for a verdict, waits little, and not at all while
        the store has lately failed. If it fails, its error carries the verdict.
        """
        try:
            patience = None
            if checkpoint or _marked_mid_run():
                patience = _MID_RUN_PATIENCE_S
                if self._backoff:  # Mostly not, and then the clock need not be read.
                    self._fail_while_failing()
            call.records = records = tuple(records)
            earlier = self._stored_despite_raising(call, patience) if self._in_doubt else ()
            if earlier:
                arrived = {id(record) for send in earlier for record in send.records}
                records = tuple(record for record in records if id(record) not in arrived)
            statements = layout.rows(run_id, records)
            if checkpoint:
                statements[:0] = _state_rows(run_id, checkpoint)
            if patience is None:
                self._commit_at_end(run_id, statements, call)
            else:
                self._commit(self._path or self.path, statements, call, patience)

            if earlier and call.stored():  # This call now answers for all that it carried.
                carried = set(map(id, call.records))
                for send in earlier:
                    send.records = [record for record in send.records if id(record) not in carried]
                    if not send.records:
                        self._in_doubt.discard(send)
        except Exception as error:
            if answer:
                raise NotStoredError(error, answer) from error
            raise

    def _stored_despite_raising(self, current: _Call, patience: float | None) -> set[_Call]:
        """The other sends in doubt that were stored. Those that were not are forgotten. A send made
        mid-run, with a `patience`, waits no longer for another thread's write to tell."""
        others = self._in_doubt - {current}
        path = self._path or self.path
        stored = {send for send in others if send.stored(path, patience)}
        self._in_doubt -= others - stored
        return stored

    def _commit_at_end(self, run_id: str, statements: list[Statement], receipt: Receipt) -> None:
        """A write at the end of a run, in what is left of the wait that the run's end may make.

        Once the process is on its way out, the writes that end runs share one such wait, however
        many runs and clients they are for: the end of the process waits for them.
        """
        patience, prompt = _END_PATIENCE_S
        at_process_end = _finalizer.ending()
        waits = _process_end_patience if at_process_end else self._end_patience
        waiting = _PROCESS_END if at_process_end else run_id
        left = waits.setdefault(waiting, patience)
        started, worked = time.monotonic(), time.thread_time()

        def waited() -> float:
            return time.monotonic() - started - (time.thread_time() - worked)

        try:
            self._commit(self._path or self.path, statements, receipt, within=left)
            if (took := waited()) > prompt:
                waits[waiting] = left - took
        except Exception:
            waits[waiting] = left - waited()
            raise
        except BaseException:
            if not at_process_end:  # cut short: the finalizer's sends wait afresh
                self._end_patience.pop(run_id, None)
            raise

    def _commit(
        self,
        path: str,
        statements: list[Statement],
        receipt: Receipt,
        patience: float | None = None,
        within: float | None = None,
    ) -> None:
        """Every write goes through here, so that a failure holds back the mid-run sends."""
        try:
            _store.write(path, statements, receipt, patience, within)
        except _store.StoreError:
            self._backoff = min(max(2 * self._backoff, _BACKOFF_S[0]), _BACKOFF_S[1])
            self._failing_until = time.monotonic() + self._backoff
            raise
        self._backoff = 0.0

    def _fail_while_failing(self) -> None:
        """Fails before any work while a recent write failure says that this one would fail too."""
        wait = self._failing_until - time.monotonic()
        if self._backoff and wait > 0:
            raise _store.StoreError(
                f"cannot use the Tarvon store at {self.path}: it failed just now, and is tried "
                f"again in {wait:.2f} s"
            )


def _fitted_completion(operation: Callable[..., object], end: dict[str, Any]) -> dict[str, Any]:
    """The keywords for a client's completion: the verdict of an earlier attempt goes only to one
    that takes it, and any other gets the keywords that it was written for."""
    parameters: Iterable[inspect.Parameter] = ()
    # Unreadable, it is sure to take only the interface's keywords.
    with suppress(TypeError, ValueError):
        parameters = inspect.signature(operation).parameters.values()
    if any(
        parameter.kind is parameter.VAR_KEYWORD or parameter.name == "governance_action"
        for parameter in parameters
    ):
        return end
    return {name: value for name, value in end.items() if not name.startswith("governance_")}


def _marked_mid_run() -> bool:
    # None while the thread makes no blocking send: then its task's mark holds.
    mark = _store.extension._thread_mark()
    return _mid_run.get() if mark is None else bool(mark)


def _judge(policy: Policy, checkpoint: str, facts: dict[str, Any]) -> PolicyCheckResult:
    """The policy's verdict. Its failure says that it is the policy's, where, and how."""
    try:
        return ask(policy, checkpoint, facts)
    except Exception as error:
        name = policy_name(policy)
        _logger.debug("The policy %s failed at %s", name, checkpoint, exc_info=True)
        raise RuntimeError(
            f"the policy {name} failed at {checkpoint}: {type(error).__name__}: {error}"
        ) from error


def _state_rows(run_id: str, checkpoint: Checkpoint) -> list[Statement]:
    state = checkpoint.get("conversation_state")
    return [] if state is None else [_store.CONVERSATION_STATE.row(run_id, {"state": state})]
