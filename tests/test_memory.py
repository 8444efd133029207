"""What an agent loads, writes, recalls and remembers, and the embedding of its facts."""

import json
import logging
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from types import SimpleNamespace

import openai
import pytest

import records
import tarvon_observe
from support import ordered, self_containing, verdict, wide_text
from tarvon_observe import PolicyCheckResult, PolicyViolationError, RunInfo, TarvonContext
from tarvon_observe.decisions.local_eval import redact_value

LONG = wide_text(10_000)
EMAIL = "ada@example.com"
SCRUBBED = redact_value(EMAIL)
KEY = "not-a-pattern-that-scrubbing-knows"
VECTOR = [0.25, -0.5]


@pytest.fixture
def gate_policy():
    """A policy that notes what the memory gates ask it, and blocks when given a `reason`."""
    gate_policy = SimpleNamespace(asked=[], reason="")

    def policy(checkpoint, facts):
        names = ("agent_name", "workflow_name", "user_group")
        gate_policy.asked.append((checkpoint, {k: v for k, v in facts.items() if k not in names}))
        return PolicyCheckResult("block", gate_policy.reason) if gate_policy.reason else None

    tarvon_observe.init(policy)
    return gate_policy


def assert_memory_span(run, name, attributes, input_data, output_data):
    (span,) = run._spans
    expected = records.span(
        name,
        "memory",
        duration_ms=int(span["duration_ms"]),
        start_offset_ms=span["start_offset_ms"],
        attributes={f"tarvon.memory.{key}": value for key, value in attributes.items()},
        input_data=input_data,
        output_data=output_data,
    )
    assert ordered(span) == ordered(expected)
    assert (run._steps, run._current_step_position) == ([], None)


def test_memory_state_keeps_its_items_and_the_order_of_its_keys(governed, client):
    items = [{"who": EMAIL}]
    governed.set_memory_state(cross_session_loaded="yes", memory_item_count=2.5)
    assert ordered(list(governed._memory_state.values())) == ordered([True, 2])

    governed.set_memory_state(memory_items=items)
    governed.set_memory_state()
    state = {"cross_session_loaded": False, "memory_item_count": 0, "memory_items": items}
    assert ordered(governed._build_conversation_state()) == ordered({"memory_state": state})
    assert client.calls("record_steps") == []


@pytest.mark.parametrize(
    ("given", "kept"),
    [
        ({}, {"content": ""}),
        ({"data": 0}, {"content": "", "data": 0}),
        (
            {"data": [EMAIL, object()], "scope_key": "k", "slot_name": "s", "content": LONG},
            {
                "content": LONG,
                "slot_name": "s",
                "scope_key": "k",
                "data": [SCRUBBED, "<unserializable: object>"],
            },
        ),
    ],
)
def test_a_write_is_recorded_and_shown_to_its_gate(given, kept, run, gate_policy):
    run.record_memory_write(memory_type="fact", **given)
    assert ordered(run._memory_writes) == ordered([{"memory_type": "fact", **kept}])
    assert gate_policy.asked == [
        ("memory.write", {"memory_type": "fact", "content": kept["content"]})
    ]
    assert run._step_counter == 0


def test_a_write_that_the_control_plane_blocks_is_kept_and_skips_the_gate(
    governed, client, gate_policy
):
    client.answers["record_steps"] = verdict("block", reason="no writes")
    with pytest.raises(PolicyViolationError, match="no writes"):
        governed.record_memory_write(memory_type="fact")
    assert (len(governed._memory_writes), gate_policy.asked) == (1, [])


@pytest.mark.parametrize(
    ("name", "arguments", "flag", "sends"),
    [
        ("record_memory_write", {"memory_type": "fact"}, "_memory_write_blocked", 1),
        ("record_memory_recall", {}, "_memory_read_blocked", 0),
    ],
)
def test_a_gates_block_is_raised_only_later(
    name, arguments, flag, sends, governed, client, gate_policy
):
    gate_policy.reason = "private"
    getattr(governed, name)(**arguments)
    assert getattr(governed, flag) is True
    assert len(client.calls("record_steps")) == sends
    with pytest.raises(PolicyViolationError, match="private"):
        governed.record_network_request(url="a.example")


def test_a_payload_may_record_while_it_is_converted(run):
    class Chatty:
        def model_dump(self):
            run.record_emitted_signal(signal_name="dumped")
            return {"ok": True}

    run.record_memory_write(memory_type="fact", data=Chatty())
    run.record_memory_recall(results=[[Chatty()]])
    assert run._memory_writes[0]["data"] == {"ok": True}
    assert run._memory_recalls[0]["results"] == [[{"ok": True}]]
    assert run._emitted_signals == ["dumped"] * 2


def test_a_payload_that_cannot_be_converted(run, client, gate_policy):
    endless = self_containing()
    with pytest.raises(RecursionError):
        run.record_memory_write(memory_type="fact", data=endless)
    run.record_memory_recall(results=[endless])
    run.remember_episodic(slot_name="s", data=endless)

    assert (run._memory_writes, run._memory_recalls) == ([], [])
    assert [span["name"] for span in run._spans] == ["memory.read:recall", "memory.write:s"]
    assert [checkpoint for checkpoint, _ in gate_policy.asked] == ["memory.read"]
    assert client.only("write_episodic_memory")["data"] is endless


def test_a_recall_in_full(run, gate_policy):
    results = [LONG, {"to": EMAIL}, [EMAIL], EMAIL, *range(21)]
    run.record_memory_recall(
        query=LONG, tier="semantic", store="pg", results_count=25, top_score=1, results=results
    )

    outcome = {"hit": True, "results_count": 25, "top_score": 1.0}
    kept = [LONG[:1000], {"to": SCRUBBED}, [SCRUBBED], EMAIL, *map(str, range(16))]
    assert ordered(run._memory_recalls) == ordered(
        [{"tier": "semantic", "store": "pg", "query": LONG[:200], **outcome, "results": kept}]
    )
    assert_memory_span(
        run,
        f"memory.read:{LONG[:40]}",
        {
            "operation": "read",
            "tier": "semantic",
            "store": "pg",
            "hit": True,
            "recall_results_count": 25,
            "recall_top_score": 1.0,
        },
        {"tier": "semantic", "slot_name": LONG[:40], "summary": LONG[:200]},
        outcome,
    )
    assert gate_policy.asked == [
        ("memory.read", {"query": LONG, "store": "pg", "tier": "semantic"})
    ]


@pytest.mark.parametrize(
    ("given", "label"),
    [({}, "recall"), ({"slot_name": "s", "query": "q", "results_count": -1, "results": []}, "s")],
)
def test_a_miss(given, label, run):
    run.record_memory_recall(**given)

    query, count = given.get("query", ""), given.get("results_count", 0)
    outcome = {"hit": False, "results_count": count, "top_score": None}
    assert run._memory_recalls == [{"tier": "episodic", "store": "", "query": query, **outcome}]
    assert_memory_span(
        run,
        f"memory.read:{label}",
        {"operation": "read", "tier": "episodic", "hit": False, "recall_results_count": count},
        {"tier": "episodic", "slot_name": label, "summary": query},
        outcome,
    )


@pytest.mark.parametrize(
    ("agent", "session", "run_id", "scope"),
    [
        ("billing", "s1", "r1", "billing:s1"),
        ("billing", "", "r1", "billing:r1"),
        ("billing", "", "", "billing"),
        ("", "s1", None, "agent:s1"),
        ("", "", None, "agent"),
    ],
)
def test_the_default_scope_and_that_only_a_run_with_an_id_stores(
    agent, session, run_id, scope, client, service
):
    context = TarvonContext(agent, session_id=session, client=client)
    context._run_info = None if run_id is None else RunInfo(run_id, "wf")
    context.remember_episodic(slot_name="s", data=1, scope_key="")
    context.remember_semantic(slot_name="s", content="fact")

    sent = client.calls("write_episodic_memory") + client.calls("write_semantic_fact")
    assert context._default_memory_scope() == scope
    assert [write["scope_key"] for write in context._memory_writes] == [scope] * 2
    assert [write["scope_key"] for write in sent] == ([scope] * 2 if run_id else [])
    assert len(service.requests) == bool(run_id)


def test_an_episode_is_traced_scrubbed_but_sent_as_it_is(run, client):
    data = {"text": LONG, "to": EMAIL}
    run.remember_episodic(slot_name="deal", data=data)

    place = {"slot_name": "deal", "scope_key": "agent:run-1"}
    write = {"memory_type": "episodic", "content": str(data)[:2000], **place}
    assert ordered(run._memory_writes) == ordered([{**write, "data": {**data, "to": SCRUBBED}}])
    assert_memory_span(
        run,
        "memory.write:deal",
        {"operation": "write", "tier": "episodic"},
        {"tier": "episodic", "slot_name": "deal", "summary": str(data)[:200]},
        {"tier": "episodic"},
    )
    sent = client.only("write_episodic_memory")
    defaults = {"memory_type": None, "ttl_seconds": 86400, "max_items": None}
    assert ordered(sent) == ordered({"run_id": "run-1", **place, "data": data, **defaults})
    assert sent["data"] is data


def test_a_fact_is_cut_for_each_destination(run, client, service):
    run.remember_semantic(slot_name="facts", content=LONG, scope_key="k", content_embedding=[])

    place = {"slot_name": "facts", "scope_key": "k"}
    assert run._memory_writes == [
        {"memory_type": "semantic", "content": LONG[:2000], **place, "data": LONG}
    ]
    assert_memory_span(
        run,
        "memory.write:facts",
        {"operation": "write", "tier": "semantic"},
        {"tier": "semantic", "slot_name": "facts", "summary": LONG[:200]},
        {"tier": "semantic"},
    )
    ((path, authorization, body),) = service.requests
    assert (path, authorization) == ("/v1/embeddings", f"Bearer {KEY}")
    assert (body["model"], body["input"]) == ("text-embedding-3-small", [LONG[:8000]])
    fact = {"content": LONG[:8000], "content_embedding": VECTOR}
    defaults = {"importance": 0.7, "tags": None, "fact_key": None, "source_tool": ""}
    assert ordered(client.only("write_semantic_fact")) == ordered(
        {"run_id": "run-1", **place, **fact, **defaults}
    )


def test_an_empty_fact_does_nothing(run, client):
    run.remember_semantic(slot_name="s", content="", content_embedding=VECTOR)
    assert (run._spans, run._memory_writes, client.calls("write_semantic_fact")) == ([], [], [])


def test_memories_arrive_in_the_embedded_store(stored, service):
    episode = {"slot_name": "deal", "memory_type": "note", "ttl_seconds": 60, "max_items": 3}
    fact = {"slot_name": "facts", "content": "sky", "fact_key": "f1", "source_tool": "eye"}
    with TarvonContext("agent", session_id="s1") as context:
        context.remember_episodic(**episode, data={"to": EMAIL})
        context.remember_semantic(**fact, importance=1, tags=["t"], content_embedding=[1.5])

    place = {"run_id": context.run_id, "scope_key": "agent:s1"}
    (row,) = stored("SELECT * FROM episodic_memories")
    assert row.items() >= {**place, **episode}.items()
    assert json.loads(row["data"]) == {"to": EMAIL}
    (row,) = stored("SELECT * FROM semantic_facts")
    assert row.items() >= {**place, **fact, "importance": 1.0}.items()
    assert (json.loads(row["tags"]), json.loads(row["content_embedding"])) == (["t"], [1.5])
    assert [write["memory_type"] for write in context._memory_writes] == ["episodic", "semantic"]
    assert service.requests == []


@pytest.mark.parametrize(
    ("name", "arguments", "write"),
    [
        ("remember_episodic", {"data": 1}, "write_episodic_memory"),
        ("remember_semantic", {"content": "c", "content_embedding": [1]}, "write_semantic_fact"),
    ],
)
def test_remembering_swallows_a_block_and_a_failed_write_but_not_an_interrupt(
    name, arguments, write, governed, client, caplog
):
    client.answers.update({"record_steps": verdict("block", reason="no"), write: OSError("down")})
    with caplog.at_level(logging.DEBUG, "tarvon_observe.context"):
        getattr(governed, name)(slot_name="s", **arguments)
    assert (len(client.calls(write)), len(governed._memory_writes), caplog.records) == (1, 1, [])
    with pytest.raises(PolicyViolationError, match="no"):
        governed.record_network_request(url="a.example")

    client.answers[write] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        getattr(governed, name)(slot_name="s", **arguments)


@pytest.mark.parametrize(
    ("name", "arguments"),
    [
        ("set_memory_state", {"memory_items": {}}),
        ("record_memory_write", {"content": "no type"}),
        ("record_memory_recall", {"top_score": "high"}),
        ("remember_episodic", {"slot_name": "s"}),
        ("remember_episodic", {"slot_name": "s", "data": 1, "max_items": "3"}),
        ("remember_semantic", {"slot_name": "s", "content": None}),
    ],
)
def test_bad_arguments_record_nothing(name, arguments, run):
    with pytest.raises(TypeError, match=name):
        getattr(run, name)(**arguments)
    assert (run._step_counter, run._build_conversation_state()) == (0, None)


@pytest.fixture
def service(monkeypatch):
    """An embedding service on loopback, which gives its `status` and `answer` to each request."""
    service = SimpleNamespace(
        requests=[], status=200, answer={"data": [{"embedding": VECTOR}]}, trickle=None, over=False
    )

    class Handler(BaseHTTPRequestHandler):
        def dribble(self, data):
            for byte in data:
                if service.over:
                    return
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(0.1)

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            service.requests.append((self.path, self.headers["Authorization"], body))
            if service.trickle == "headers":
                return self.dribble(b"HTTP/1.1 200 OK\r\nX-Slow: " + b"s" * 10_000)
            if service.trickle == "body":
                self.send_response(200)
                self.send_header("Content-Length", "10000")
                self.end_headers()
                return self.dribble(b" " * 10_000)
            self.send_response(service.status)
            self.send_header("Content-Type", "application/json")
            self.end_headers()
            self.wfile.write(json.dumps(service.answer).encode())

        def log_message(self, *_):
            pass

    for name in [name for name in os.environ if name.lower().endswith("_proxy")]:
        monkeypatch.delenv(name)
    with HTTPServer(("127.0.0.1", 0), Handler) as server:
        monkeypatch.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{server.server_port}/v1")
        monkeypatch.setenv("OPENAI_API_KEY", KEY)
        thread = threading.Thread(target=server.serve_forever, args=(0.01,))
        thread.start()
        yield service
        service.over = True
        server.shutdown()
        thread.join()


@pytest.mark.parametrize(
    ("status", "answer"),
    [(500, {}), (200, {"data": []}), (200, {"data": [{"embedding": {"not": "a list"}}]})],
)
def test_a_fact_is_not_sent_when_the_service_fails(status, answer, run, client, service):
    service.status, service.answer = status, answer
    assert run._embed_text("fact") is None
    run.remember_semantic(slot_name="s", content="fact")
    assert service.requests
    assert (len(run._memory_writes), client.calls("write_semantic_fact")) == (1, [])


@pytest.mark.parametrize(
    "take_away",
    [
        lambda patch: patch.delenv("OPENAI_API_KEY"),
        lambda patch: patch.setenv("OPENAI_API_KEY", ""),
        lambda patch: patch.setitem(sys.modules, "openai", None),
    ],
    ids=["no key", "empty key", "no package"],
)
def test_the_service_is_optional(take_away, run, client, service, monkeypatch, caplog):
    assert run._embed_text("first") == VECTOR
    take_away(monkeypatch)
    with caplog.at_level(logging.DEBUG):
        run.remember_semantic(slot_name="s", content="fact")

    assert (len(service.requests), len(run._spans), len(run._memory_writes)) == (1, 1, 1)
    assert (client.calls("write_semantic_fact"), caplog.records) == ([], [])


def test_the_fact_is_scrubbed_before_it_is_embedded(run, client, service):
    run.remember_semantic(slot_name="s", content=f"ask {EMAIL}")
    ((_, _, body),) = service.requests
    assert body["input"] == [f"ask {SCRUBBED}"]
    assert client.only("write_semantic_fact")["content"] == f"ask {EMAIL}"


@pytest.mark.parametrize("trickle", ["headers", "body"])
def test_a_service_that_answers_slowly_gives_no_embedding_at_the_deadline(
    trickle, run, service, monkeypatch
):
    monkeypatch.setattr("tarvon_observe._deadline.EMBEDDING_SECONDS", 1.0)
    service.trickle = trickle
    started = time.monotonic()
    assert run._embed_text("fact") is None
    assert time.monotonic() - started < 5
    assert service.requests

    def waiting():
        return [thread for thread in threading.enumerate() if "deadline" in thread.name]

    while waiting() and time.monotonic() - started < 10:
        time.sleep(0.05)
    assert not waiting()


def test_the_wait_for_an_embedding_is_bounded(run, service, monkeypatch):
    clients = []

    class Watched(openai.OpenAI):
        def __init__(self, **options):
            super().__init__(**options)
            clients.append(self)

    monkeypatch.setattr(openai, "OpenAI", Watched)
    assert run._embed_text("fact") == VECTOR
    (used,) = clients
    assert used.timeout * (1 + used.max_retries) <= 60
    assert used.is_closed()


def test_the_key_reaches_no_record_no_line_and_no_file(otel, service, stored, caplog, tmp_path):
    with caplog.at_level(logging.DEBUG), TarvonContext("agent") as context:
        context.remember_semantic(slot_name="s", content="accepted")
        service.status, service.answer = 401, {"error": {"message": f"Bad key: {KEY}"}}
        context.remember_semantic(slot_name="s", content="refused")

    assert stored("SELECT content FROM semantic_facts") == [{"content": "accepted"}]
    assert len(service.requests) == 2
    files = [path.read_text("latin-1") for path in tmp_path.iterdir()]
    written = [
        caplog.text,
        repr(context._build_conversation_state()),
        *(span.to_json() for span in otel.spans()),
        *files,
    ]
    assert any("accepted" in text for text in files)
    assert not [text for text in written if KEY in text]


@pytest.mark.parametrize("key", [f"{KEY}\n", f"{KEY} ", f"{KEY}\nmore"])
def test_a_key_that_is_no_valid_header_is_not_logged_either(key, run, service, monkeypatch, caplog):
    # A key read from a file ends in a line feed, and the HTTP library logs a header it rejects.
    monkeypatch.setenv("OPENAI_API_KEY", key)
    with caplog.at_level(logging.DEBUG):
        run.remember_semantic(slot_name="s", content="fact")
    assert [line for line in caplog.text.splitlines() if KEY in line] == []
