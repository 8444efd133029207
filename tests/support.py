"""A control plane that tests can watch and script, and ways to drive a run."""

import asyncio
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import Future
from types import SimpleNamespace

from tarvon_observe import PolicyCheckResult, RunInfo

UPLOADS = {
    "record_llm_calls": "calls",
    "record_steps": "steps",
    "record_scores": "scores",
    "record_spans": "spans",
}


class FakeClient:
    """Logs each call as `(operation, keywords)`, under one name for both of its forms.

    `answers[operation]` is what to return, an exception to raise, or a function of the keywords.
    """

    config = SimpleNamespace(interaction_mode="auto")

    def __init__(self, **answers):
        self.answers = {"check_policy": PolicyCheckResult(), "start_run": self._start, **answers}
        self.log = []
        self.awaited = []  # the operations that were called in their awaitable form
        self._arrived = {operation: [] for operation in UPLOADS}

    def __getattr__(self, name):
        if name.endswith("_sync"):
            return lambda **keywords: self._answer(name.removesuffix("_sync"), keywords)
        if name not in {"check_policy", "start_run", "complete_run", *UPLOADS}:
            raise AttributeError(name)

        async def operation(**keywords):
            self.awaited.append(name)
            await asyncio.sleep(0)
            return self._answer(name, keywords)

        return operation

    def operations(self):
        return [operation for operation, _ in self.log]

    def calls(self, operation):
        """The keywords of each call of `operation`."""
        return [keywords for name, keywords in self.log if name == operation]

    def only(self, operation):
        (keywords,) = self.calls(operation)
        return keywords

    def arrived(self, operation):
        """The records of every call of an upload that did not raise."""
        return self._arrived[operation]

    def _start(self, **_):
        number = len(self.calls("start_run"))
        return RunInfo(run_id=f"run-{number}", workflow_id=f"wf-{number}")

    def _answer(self, operation, keywords):
        self.log.append((operation, keywords))
        answer = self.answers.get(operation)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            answer = answer(**keywords)
        if operation in UPLOADS:
            self._arrived[operation].extend(keywords[UPLOADS[operation]])
        return answer


def verdict(action, **governance):
    """The control plane's answer to a mid-run send."""
    return {"governance": {"action": action, **governance}}


def ordered(value):
    """`value` in a form that compares equal only if every dictionary's key order does too."""
    if isinstance(value, dict):
        return "dict", [(key, ordered(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [ordered(item) for item in value]
    return type(value).__name__, value


def text_that_notes_the_lock(run, noted):
    """A `str` subclass whose comparisons note in `noted` whether the run's lock is held."""

    class Noting(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            noted.append(run._lock.locked())
            return str.__eq__(self, other)

    return Noting


def run_script(source, *, args=(), env=None, timeout=120, **options):
    """Run Python source in a fresh interpreter, and return the finished process."""
    command = [sys.executable, "-c", textwrap.dedent(source), *args]
    return subprocess.run(
        command, env=env, timeout=timeout, capture_output=True, text=True, **options
    )


def run_bounded(coroutine, seconds=10):
    """Runs `coroutine` on a loop of its own, on a daemon thread, so that a hang fails the test."""
    outcome = Future()

    def run():
        try:
            outcome.set_result(asyncio.run(coroutine))
        except BaseException as error:
            outcome.set_exception(error)

    threading.Thread(target=run, daemon=True).start()
    return outcome.result(timeout=seconds)


def wide_text(length):
    """Text whose every cut differs by whether it counts code points, bytes or UTF-16 units."""
    return ("😀漢é字" * length)[:length]


def logged(caplog, logger="tarvon_observe.context"):
    """The level and the formatted text of each record that `logger` wrote."""
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == logger]


def raising(error):
    """A function that raises `error`, whatever it is given."""

    def fail(*_, **__):
        raise error

    return fail


def self_containing():
    """A payload that cannot be converted."""
    payload = {}
    payload["again"] = payload
    return payload


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")
