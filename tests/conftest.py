"""Fixtures shared by every test."""

import asyncio
import os
import sqlite3
from contextlib import closing
from dataclasses import dataclass
from unittest.mock import Mock

import pytest
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

import tarvon_observe
from support import FakeClient
from tarvon_observe import TarvonContext, _finalizer, context


@pytest.fixture(autouse=True)
def clean_slate(monkeypatch, tmp_path):
    """Each test has its own store, the package's defaults, and none of the caller's settings."""
    for name in [name for name in os.environ if name.startswith(("TARVON_", "OPENAI_"))]:
        monkeypatch.delenv(name)
    monkeypatch.setenv("TARVON_STORE", str(tmp_path / "observe.db"))
    yield
    tarvon_observe.init()


@pytest.fixture(autouse=True)
def nothing_left_for_the_end():
    """What a test's exits could not send goes with the test, and is not sent as pytest ends."""
    yield
    for left in list(_finalizer._runs.values()):
        if isinstance(left, context._Remainder):
            _finalizer.unregister(left)


@pytest.fixture
def stored():
    """Queries the embedded store, and gives the rows as dictionaries."""

    def query(sql, *parameters):
        with closing(sqlite3.connect(os.environ["TARVON_STORE"])) as db:
            db.row_factory = sqlite3.Row
            return [dict(row) for row in db.execute(sql, parameters)]

    return query


@pytest.fixture
def client():
    return FakeClient()


@pytest.fixture
def run(client):
    """A started run without mid-run governance, so that its records stay in its buffers."""
    with TarvonContext("agent", "flow", client=client, mid_execution_governance=False) as context:
        yield context


@pytest.fixture
def governed(client):
    """A started run whose recordings are judged as they are made."""
    with TarvonContext("agent", "flow", client=client) as context:
        yield context


@pytest.fixture(params=["with", "async with"])
def within(request):
    """`within(context, body)` runs `body(context)` inside the context, in each of its two forms."""

    def blocking(context, body=lambda _: None):
        with context:
            body(context)

    async def awaitable(context, body=lambda _: None):
        async with context:
            body(context)

    if request.param == "with":
        return blocking
    return lambda *arguments: asyncio.run(awaitable(*arguments))


@dataclass
class Telemetry:
    provider: TracerProvider
    exporter: InMemorySpanExporter

    def spans(self):
        return list(self.exporter.get_finished_spans())


@pytest.fixture
def otel(monkeypatch):
    """The real OpenTelemetry SDK, installed as the application's provider for one test."""
    telemetry = Telemetry(TracerProvider(shutdown_on_exit=False), InMemorySpanExporter())
    telemetry.provider.add_span_processor(SimpleSpanProcessor(telemetry.exporter))
    monkeypatch.setattr(trace, "_TRACER_PROVIDER", telemetry.provider)
    return telemetry


@pytest.fixture
def idle(client):
    """A run that has not been entered: it sends nothing, and its clock stands at zero."""
    return TarvonContext("agent", "flow", client=client)


@pytest.fixture
def mirrors(monkeypatch):
    """Stands in for the starters of per-event spans. `mirrors.mock_calls` is all that was done."""
    starters = Mock()
    for kind in "llm", "step", "tool", "retrieval", "decision", "reasoning", "retry", "governance":
        monkeypatch.setattr(f"tarvon_observe.context.start_{kind}_span", getattr(starters, kind))
    return starters


@pytest.fixture
def gate(monkeypatch):
    """Stands in for the surface gates' decision. It allows until its `return_value` is changed."""
    decide = Mock(return_value=Mock(is_block=False, reason="gated"))
    monkeypatch.setattr("tarvon_observe.decisions.surface_gate.gate_surface", decide)
    return decide


def pytest_addoption(parser):
    parser.addoption("--full-size", action="store_true", help="run the stress tests at full size")


@pytest.fixture(scope="session")
def size(pytestconfig):
    """`size(short, full)` is the first, unless the tests are run with `--full-size`."""
    return lambda short, full: full if pytestconfig.getoption("full_size") else short
