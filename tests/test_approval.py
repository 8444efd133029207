"""Approval handlers, the error that they receive, and the surface gate."""

import asyncio
import contextvars
import pickle

import pytest

from tarvon_observe import _init
from tarvon_observe.approval import ApprovalDecision, handle_policy_block, handle_policy_block_sync
from tarvon_observe.decisions.surface_gate import gate_surface
from tarvon_observe.errors import PolicyViolationError
from tarvon_observe.types import PolicyCheckResult

ERROR = PolicyViolationError("too costly")


def awaited(handler):
    return asyncio.run(handle_policy_block(handler, ERROR))


def blocking(handler):
    return handle_policy_block_sync(handler, ERROR)


def blocking_inside_a_loop(handler):
    async def main():
        return blocking(handler)

    return asyncio.run(main())


# Each form, with each kind of handler that it can wait for.
ASKING = [
    (blocking, "plain"),
    (blocking, "async"),
    (awaited, "plain"),
    (awaited, "async"),
    (blocking_inside_a_loop, "plain"),
]


@pytest.fixture(params=ASKING, ids=lambda asking: "-".join([asking[0].__name__, asking[1]]))
def ask(request):
    form, kind = request.param

    def ask(handler):
        async def asynchronous(error):
            await asyncio.sleep(0)
            return handler(error)

        return form(handler if kind == "plain" else asynchronous)

    return ask


def test_only_a_real_yes_approves(ask):
    for yes in True, ApprovalDecision(True):
        assert ask(lambda _, yes=yes: yes).approved is True
    for no in False, None, "no", object(), ApprovalDecision(False):
        assert ask(lambda _, no=no: no).approved is False


@pytest.mark.parametrize("form", [blocking, awaited])
def test_a_coroutine_that_the_handler_forgot_to_await_is_no_yes(form):
    forgotten = asyncio.sleep(0, result=False)

    async def handler(error):
        return forgotten

    assert not form(handler).approved
    forgotten.close()


def test_the_handler_gets_the_error_and_the_context_and_may_raise(ask):
    user = contextvars.ContextVar("user")
    user.set("ada")

    def handler(error):
        raise KeyError(error, user.get())

    with pytest.raises(KeyError) as raised:
        ask(handler)
    assert raised.value.args == (ERROR, "ada")


@pytest.mark.parametrize("kind", ["coroutine function", "coroutine", "task"])
def test_a_blocking_question_inside_a_loop_fails_for_an_asynchronous_handler(recwarn, kind):
    asked = []

    async def question(error):
        asked.append(error)
        return True

    handlers = {
        "coroutine function": question,
        "coroutine": lambda error: question(error),
        "task": lambda error: asyncio.ensure_future(question(error)),
    }

    async def main():
        with pytest.raises(RuntimeError, match="Give a plain handler"):
            blocking(handlers[kind])
        await asyncio.sleep(0)

    asyncio.run(main())
    assert (asked, [str(warning.message) for warning in recwarn]) == ([], [])


@pytest.mark.parametrize("reason", ["too costly", None, ("a", 1)])
def test_the_error_reads_as_its_reason_and_pickles(reason):
    result = PolicyCheckResult(action="block", metadata={"limit": 3})
    error = pickle.loads(pickle.dumps(PolicyViolationError(reason, result)))
    assert (str(error), error.reason, error.result) == (str(reason), reason, result)


def test_a_policy_that_fails_at_a_gate_is_logged(caplog):
    _init.init(policy=lambda checkpoint, facts: facts["misspelt"])
    with pytest.raises(KeyError):
        gate_surface("memory.read", {}, agent_name="", workflow_name="", user_group="")
    assert caplog.messages == ["The policy failed at memory.read"]


def test_the_surface_gate_blocks_only_on_a_block_verdict():
    names = {"agent_name": "a", "workflow_name": "w", "user_group": "g"}
    asked = []

    def policy(checkpoint, facts):
        asked.append((checkpoint, facts))
        return PolicyCheckResult(action=facts["text"], reason="why")

    _init.init(policy=policy)
    decision = gate_surface("llm.after", {"text": "block"}, **names)
    assert (decision.is_block, decision.reason) == (True, "why")
    assert asked == [("llm.after", {"text": "block", **names})]
    assert not gate_surface("llm.after", {"text": "warn"}, **names).is_block

    _init.init()
    assert not gate_surface("llm.after", {"text": "block"}, **names).is_block
