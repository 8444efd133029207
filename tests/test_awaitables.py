"""The awaitable operations behave as coroutines do, and do the same as the blocking ones."""

import asyncio
import gc
import logging
import re
import weakref
from contextlib import AsyncExitStack, suppress

import pytest

from support import FakeClient, logged
from tarvon_observe import PolicyCheckResult, PolicyViolationError, TarvonContext, context


class Stalling(FakeClient):
    """Never answers `operation`."""

    def __init__(self, operation, **answers):
        super().__init__(**answers)
        self.stalled = asyncio.Event()
        self.ended_by = None
        setattr(self, operation, self._stall)

    async def _stall(self, **_):
        self.stalled.set()
        try:
            await asyncio.Future()
        except BaseException as error:
            self.ended_by = type(error)
            raise


@pytest.mark.parametrize(
    ("answer", "approve", "error"),
    [
        pytest.param(PolicyCheckResult(), False, None, id="success"),
        pytest.param(PolicyCheckResult(), False, OSError, id="error"),
        pytest.param(PolicyCheckResult("block", "no"), False, None, id="block"),
        pytest.param(PolicyCheckResult("block", "no"), True, None, id="approval"),
        pytest.param(
            PolicyCheckResult("redact", redacted_inputs={"q": "[REDACTED:name]"}),
            False,
            None,
            id="redaction",
        ),
    ],
)
def test_both_forms_make_the_same_calls_and_log_lines(monkeypatch, caplog, answer, approve, error):
    caplog.set_level(logging.DEBUG, "tarvon_observe.context")
    monkeypatch.setattr(context, "time", type("Still", (), {"monotonic": float, "time": float}))

    def body(run):
        run.record_llm_call(model="m", tokens_in=1, tokens_out=2, prompt_preview="Ann")
        run.record_step("step")
        run.record_score("quality", 1)
        if error:
            raise error("boom")

    def blocking(run):
        with run:
            body(run)

    async def awaitable(run):
        async with run:
            body(run)

    def transcript(drive):
        caplog.clear()
        client = FakeClient(check_policy=answer)
        options = {"mid_execution_governance": False, "on_policy_block": lambda _: approve}
        with suppress(OSError, PolicyViolationError):
            drive(TarvonContext("a", inputs={"q": "Ann"}, client=client, **options))
        calls = re.sub(r"Traceback .*?boom", "", repr(client.log))
        return client, (calls, logged(caplog))

    blocking_client, expected = transcript(blocking)
    awaited_client, actual = transcript(lambda run: asyncio.run(awaitable(run)))
    assert actual == expected
    assert blocking_client.awaited == []
    assert awaited_client.awaited == awaited_client.operations()
    assert awaited_client.awaited[-1] == "complete_run"


@pytest.mark.parametrize(
    "schedule",
    [asyncio.create_task, asyncio.gather, lambda work: asyncio.wait_for(work, 60)],
    ids=["create_task", "gather", "wait_for"],
)
def test_asyncio_can_schedule_them(client, schedule):
    run = TarvonContext("a", client=client)

    async def main():
        entering = run.__aenter__()
        await asyncio.sleep(0)
        assert client.log == []
        assert await schedule(entering) in (run, [run])
        leaving = run.__aexit__(None, None, None)
        assert not run._finalized
        assert await schedule(leaving) in (False, [False])
        with pytest.raises(RuntimeError, match="cannot reuse"):
            await leaving

    asyncio.run(main())
    assert client.only("complete_run")["status"] == "success"


def test_concurrent_tasks_each_have_their_own_current_run(client):
    async def agent(name):
        async with AsyncExitStack() as stack:
            run = await stack.enter_async_context(TarvonContext(name, client=client))
            await asyncio.sleep(0)
            assert TarvonContext._get_parent_ctx() is run
            run.set_result({"name": name})
        assert TarvonContext._get_parent_ctx() is None
        return run.run_id, {"name": name}

    async def main():
        return await asyncio.gather(*map(agent, "abc"))

    expected = dict(asyncio.run(main()))
    assert {call["run_id"]: call["result"] for call in client.calls("complete_run")} == expected


@pytest.mark.parametrize(
    ("operation", "action"),
    [
        ("check_policy", "allow"),
        ("start_run", "allow"),
        ("record_spans", "allow"),
        ("complete_run", "allow"),
        ("start_run", "block"),
        ("complete_run", "block"),
    ],
)
def test_cancellation_reaches_the_client_and_passes_every_guard(operation, action):
    client = Stalling(operation, check_policy=PolicyCheckResult(action))

    async def agent():
        async with TarvonContext("a", client=client):
            pass

    async def main():
        task = asyncio.create_task(agent())
        await client.stalled.wait()
        task.cancel()
        await asyncio.wait([task])
        return task.cancelled()

    assert asyncio.run(main())
    assert client.ended_by is asyncio.CancelledError
    assert "complete_run" not in client.operations()


def test_one_that_is_never_awaited_warns_unless_it_is_closed(client):
    run = TarvonContext("a", client=client)
    run.__aenter__().close()
    with pytest.warns(RuntimeWarning, match="__aenter__' was never awaited"):
        run.__aenter__()
    assert client.log == []


def test_one_that_is_dropped_half_way_keeps_its_run_until_then():
    client = Stalling("check_policy")

    async def main():
        run = TarvonContext("a", client=client)
        run.pending = entering = run.__aenter__()
        reference = weakref.ref(run)
        del run
        gc.collect()
        entering.send(None)
        assert reference() is not None
        del entering
        gc.collect()
        assert reference() is None

    asyncio.run(main())
    assert client.ended_by is GeneratorExit


def test_a_second_awaiter_is_refused_and_the_first_undisturbed():
    client = Stalling("check_policy")

    async def wait(awaitable):
        await awaitable

    async def main():
        entering = TarvonContext("a", client=client).__aenter__()
        first = asyncio.create_task(wait(entering))
        await client.stalled.wait()
        second = asyncio.create_task(wait(entering))
        await asyncio.sleep(0)
        assert second.done() and isinstance(second.exception(), RuntimeError)
        assert not first.done() and client.ended_by is None

    asyncio.run(main())
