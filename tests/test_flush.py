"""Sending in mid-run: whatever fails or overlaps, each record arrives exactly once."""

import asyncio
import logging
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from records import column
from support import UPLOADS, FakeClient, ordered, verdict
from tarvon_observe import PolicyViolationError, RunInfo, TarvonContext
from tarvon_observe.client import _marked_mid_run

ORDER = ["record_scores", "record_spans", "record_llm_calls", "record_steps"]
PATIENCE = 60

FLUSHES = {
    "flush_sync": lambda run: run.flush_sync(),
    "flush": lambda run: asyncio.run(run.flush()),
    "eager": lambda run: run._flush_eager(),
    "governance": lambda run: run._flush_and_check_governance(),
}


@pytest.fixture(params=["flush_sync", "flush"])
def flush(request):
    return FLUSHES[request.param]


@pytest.fixture(params=FLUSHES)
def any_flush(request):
    return FLUSHES[request.param]


def fill(run, label):
    """Puts records with this label in all four buffers, and one among the captures."""
    run.record_llm_call(model=label, tokens_in=1, tokens_out=1)
    run.record_step(label)
    run.record_score(label, 1)
    run._otel_spans.append({"name": f"captured {label}"})


def buffers(run):
    return [list(each) for each in (run._scores, run._spans, run._llm_calls, run._steps)]


def sends(client):
    return [operation for operation in client.operations() if operation in UPLOADS]


def assert_arrived_once(client, *labels):
    """Compares what has arrived with what `fill` records, in any order."""
    names = {
        operation: sorted(column(client.arrived(operation), key))
        for operation, key in zip(ORDER, ["name", "name", "model", "step_name"], strict=True)
    }
    spans = [name for each in labels for name in (each, f"chat {each}", f"captured {each}")]
    assert [name for name in names.pop("record_spans") if "agent" not in name] == sorted(spans)
    assert names == dict.fromkeys(names, sorted(labels))
    positions = column(client.arrived("record_spans"), "position")
    assert len(set(positions)) == len(positions)


def once(client, operation, action):
    """Has the next call of `operation`, and only that one, run `action` for its answer."""

    def answer(**_):
        del client.answers[operation]
        return action()

    client.answers[operation] = answer


def fail():
    raise ConnectionError("100% down")


def test_a_flush_sends_each_buffer_in_turn_and_only_once(run, client, flush):
    fill(run, "a")
    run.update_conversation_state(user_turns=1, message_count=1)
    state, step = run._build_conversation_state(), run._steps[0]
    client.log.clear()
    flush(run)
    flush(run)

    assert [(operation, list(keywords)) for operation, keywords in client.log] == [
        ("record_scores", ["run_id", "scores"]),
        ("record_spans", ["run_id", "spans"]),
        ("record_llm_calls", ["run_id", "calls", "conversation_state"]),
        ("record_steps", ["run_id", "steps", "conversation_state"]),
    ]
    assert client.awaited == (ORDER if flush is FLUSHES["flush"] else [])
    assert {keywords["run_id"] for _, keywords in client.log} == {"run-1"}
    for operation in "record_llm_calls", "record_steps":
        assert ordered(client.only(operation)["conversation_state"]) == ordered(state)
    assert client.arrived("record_steps")[0] is step
    assert_arrived_once(client, "a")
    assert (buffers(run), run._otel_spans, run._step_counter) == ([[]] * 4, [], 3)


@pytest.mark.parametrize("form", ["flush_sync", "flush", "eager"])
@pytest.mark.parametrize("info", [None, RunInfo(run_id="", workflow_id="wf")])
def test_nothing_happens_without_a_run_id(idle, client, form, info):
    fill(idle, "a")
    idle._run_info = info
    before = buffers(idle)
    FLUSHES[form](idle)

    assert (client.log, buffers(idle), len(idle._otel_spans)) == ([], before, 1)


def test_a_send_made_within_another_leaves_its_mark_as_it_was(run, client, flush):
    # A run left from inside a mid-run send, as a finalizer may, sends unmarked; the send that it
    # interrupted is marked again afterwards, and the mark is gone once that one has failed.
    seen = []
    inner = FakeClient(record_spans=lambda **_: seen.append(("inner", _marked_mid_run())))

    def leave_a_run_and_fail(**_):
        with TarvonContext("inner", client=inner, mid_execution_governance=False):
            pass
        seen.append(("outer", _marked_mid_run()))
        raise OSError("down")

    client.answers["record_scores"] = leave_a_run_and_fail
    run.record_score("quality", 1)
    flush(run)

    assert [*seen, ("after", _marked_mid_run())] == [
        ("inner", False),
        ("outer", True),
        ("after", False),
    ]


@pytest.mark.parametrize("failing", ORDER)
def test_what_was_not_delivered_goes_back_to_the_head(run, client, flush, caplog, failing):
    def record_more_and_fail():
        fill(run, "c")
        fail()

    fill(run, "a")
    fill(run, "b")
    once(client, failing, record_more_and_fail)
    flush(run)

    assert sends(client) == ORDER[: ORDER.index(failing) + 1]
    assert caplog.record_tuples == [
        ("tarvon_observe.context", logging.WARNING, "Incremental flush failed: 100% down")
    ]
    flush(run)
    assert_arrived_once(client, "a", "b", "c")
    assert column(client.arrived("record_llm_calls"), "model") == ["a", "b", "c"]
    assert column(client.arrived("record_steps"), "step_name") == ["a", "b", "c"]


def test_the_steps_that_a_block_skipped_leave_at_exit(idle, client, flush):
    idle._mid_execution_governance = False
    once(client, "record_llm_calls", lambda: verdict("block", reason="over budget"))
    with idle:
        fill(idle, "a")
        with pytest.raises(PolicyViolationError, match=r"^over budget$"):
            flush(idle)
        assert sends(client) == ORDER[:3]

    assert_arrived_once(client, "a")
    assert client.only("complete_run")["status"] == "blocked"


def test_an_unreadable_answer_still_counts_as_delivery(run, client, flush, caplog):
    fill(run, "a")
    once(client, "record_llm_calls", lambda: {"governance": "yes"})
    flush(run)

    assert sends(client) == ORDER[:3]
    assert [text.partition(": ")[0] for text in caplog.messages] == ["Incremental flush failed"]
    flush(run)
    assert_arrived_once(client, "a")


@pytest.mark.parametrize("spoilt", ["_memory_writes", "_otel_spans"])
def test_a_failure_before_the_first_send_is_raised_and_loses_nothing(run, client, flush, spoilt):
    fill(run, "a")
    getattr(run, spoilt).append("not a record")
    with pytest.raises((TypeError, AttributeError)):
        flush(run)
    assert sends(client) == []

    getattr(run, spoilt).remove("not a record")
    flush(run)
    assert_arrived_once(client, "a")


def test_a_capture_that_arrives_during_the_merge_waits_for_the_next(run, client, flush):
    class Arriving:
        def __bool__(self):
            if not arrived:
                arrived.append(True)
                run._otel_spans.append({"name": "late"})
                run.flush_sync()
                run._otel_spans.append({"name": "later"})
            return False

    arrived = []
    run._otel_spans.append({"name": "early", "_otel_start_ns": Arriving()})
    flush(run)
    assert run._otel_spans == [{"name": "later"}]

    flush(run)
    assert sorted(column(client.arrived("record_spans"), "name")) == ["early", "late", "later"]


class TestEagerFlush:
    def test_it_follows_each_llm_call_and_asks_for_no_verdict(self, run, client):
        client.answers["record_llm_calls"] = verdict("block")
        fill(run, "a")
        run._eager_flush = True
        client.log.clear()
        run.record_llm_call(model="b", tokens_in=1, tokens_out=1)

        assert [(operation, list(keywords)) for operation, keywords in client.log] == [
            ("record_llm_calls", ["run_id", "calls"]),
            ("record_steps", ["run_id", "steps"]),
            ("record_spans", ["run_id", "spans"]),
        ]
        assert column(client.arrived("record_spans"), "name") == ["chat a", "a", "chat b"]
        assert [len(each) for each in (*buffers(run), run._otel_spans)] == [1, 0, 0, 0, 1]

    def test_it_comes_before_the_block_is_raised(self, governed, client, gate):
        governed._eager_flush = True
        gate.return_value.is_block = True
        with pytest.raises(PolicyViolationError):
            governed.record_llm_call(model="a", tokens_in=1, tokens_out=1)

        assert sends(client) == ["record_llm_calls", "record_spans"]

    def test_a_failure_is_silent_and_keeps_the_rest(self, run, client, caplog):
        fill(run, "a")
        before = buffers(run)
        once(client, "record_llm_calls", fail)
        run._flush_eager()

        assert (sends(client), buffers(run), caplog.records) == (["record_llm_calls"], before, [])


class TestOverlap:
    @pytest.fixture
    def idle(self, idle):
        idle._mid_execution_governance = False
        return idle

    @pytest.mark.parametrize("second", ["flush_sync", "eager", "governance"])
    @pytest.mark.parametrize("outcome", [dict, fail], ids=["delivered", "failed"])
    def test_a_flush_during_a_send(self, idle, client, any_flush, second, outcome):
        def overlap():
            fill(idle, "b")
            FLUSHES[second](idle)
            return outcome()

        with idle:
            fill(idle, "a")
            once(client, "record_llm_calls", overlap)
            any_flush(idle)

        assert_arrived_once(client, "a", "b")

    def test_flushes_in_several_tasks(self, run, client):
        async def fill_and_flush(label):
            fill(run, label)
            await run.flush()

        async def main():
            await asyncio.gather(*map(fill_and_flush, "abc"))
            await run.flush()

        once(client, "record_spans", fail)
        asyncio.run(main())
        assert_arrived_once(client, *"abc")

    def test_failed_flushes_leave_the_records_in_order(self, run, client):
        async def record_and_flush(model):
            run.record_llm_call(model=model, tokens_in=1, tokens_out=1)
            await run.flush()

        async def main():
            await asyncio.gather(*map(record_and_flush, "abc"))

        client.answers["record_llm_calls"] = lambda **_: fail()
        asyncio.run(main())
        assert column(run._llm_calls, "model") == ["a", "b", "c"]

    @pytest.mark.parametrize("turns", range(1, 5))
    def test_a_cancelled_flush(self, idle, client, turns):
        async def main():
            async with idle:
                fill(idle, "a")
                task = asyncio.create_task(idle.flush())
                for _ in range(turns):
                    await asyncio.sleep(0)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task

        asyncio.run(main())
        assert_arrived_once(client, "a")

    @pytest.mark.parametrize("outcome", [dict, fail], ids=["delivered", "failed"])
    def test_exit_while_another_thread_is_sending(self, idle, client, any_flush, outcome):
        sending = threading.Event()

        def linger():
            sending.set()
            while not idle._finalized:
                time.sleep(0.001)
            time.sleep(0.02)
            return outcome()

        once(client, "record_llm_calls", linger)
        with ThreadPoolExecutor() as pool:
            with idle:
                fill(idle, "a")
                flushed = pool.submit(any_flush, idle)
                assert sending.wait(PATIENCE)
            flushed.result()

        assert_arrived_once(client, "a")
        assert client.operations()[-1] == "complete_run"

    def test_a_block_that_exit_waited_for_counts(self, idle, client):
        async def block_late(**_):
            while not idle._finalized:
                await asyncio.sleep(0)
            return verdict("block", reason="late")

        async def main():
            async with idle:
                idle.record_step("step")
                flushed = asyncio.create_task(idle.flush())
                while "record_spans" not in client.operations():
                    await asyncio.sleep(0)
            with pytest.raises(PolicyViolationError):
                await flushed

        client.record_steps = block_late
        asyncio.run(main())

        completion = client.only("complete_run")
        assert (completion["status"], completion["error"]) == ("blocked", "late")

    def test_the_loop_runs_on_while_exit_waits_for_another_thread(self, idle, client):
        sending, released = threading.Event(), threading.Event()

        def linger():
            sending.set()
            assert released.wait(PATIENCE)
            fail()

        async def release():
            for _ in range(200):
                await asyncio.sleep(0)
            released.set()

        async def main():
            async with idle:
                fill(idle, "a")
                flushed = asyncio.get_running_loop().run_in_executor(None, idle.flush_sync)
                assert sending.wait(PATIENCE)
                releasing = asyncio.create_task(release())
            await asyncio.gather(flushed, releasing)

        once(client, "record_llm_calls", linger)
        asyncio.run(main())
        assert_arrived_once(client, "a")

    @pytest.mark.parametrize("turns", [1, 200], ids=["brief", "slow"])
    @pytest.mark.parametrize("outcome", [dict, fail], ids=["delivered", "failed"])
    def test_exit_while_another_task_is_sending(self, idle, client, outcome, turns):
        async def linger(**keywords):
            del client.record_scores
            for _ in range(turns):
                await asyncio.sleep(0)
            outcome()
            client.record_scores_sync(**keywords)

        async def main():
            async with idle:
                fill(idle, "a")
                flushed = asyncio.create_task(idle.flush())
                await asyncio.sleep(0)
            await flushed

        client.record_scores = linger
        asyncio.run(main())

        assert_arrived_once(client, "a")
        assert client.operations()[-1] == "complete_run"

    @pytest.mark.parametrize("operation", UPLOADS)
    def test_a_flush_during_exit_and_after_it(self, idle, client, any_flush, operation):
        with idle:
            fill(idle, "a")
            once(client, operation, lambda: any_flush(idle))
        any_flush(idle)

        assert_arrived_once(client, "a")

    def test_a_flush_during_the_completion(self, idle, client):
        def record_and_flush():
            fill(idle, "late")
            idle.flush_sync()

        once(client, "complete_run", record_and_flush)
        with idle:
            pass

        assert_arrived_once(client, "late")
