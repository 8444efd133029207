"""Readying the span tree: merging captured spans, dropping placeholders, and the cap."""

import logging
import os

import pytest

from records import column, span
from support import ordered, run_script, text_that_notes_the_lock
from tarvon_observe import TarvonContext
from tarvon_observe.tracing import TarvonSpanProcessor


def merge(run, *captures):
    run._otel_spans.extend(captures)
    run._merge_otel_spans()


def linked(name, span_id, parent_id="", **more):
    return {"name": name, "_otel_span_id": span_id, "_otel_parent_id": parent_id, **more}


def tree(spans):
    return [(each["name"], each["position"], each["parent_position"]) for each in spans]


class TestMerge:
    def test_captures_become_span_records(self, idle):
        given = {
            "status": "error",
            "duration_ms": 1.5,
            "attributes": None,
            "input_data": "in",
            "output_data": ["out"],
        }
        captures = [{}, {"kind": "agent"}, {"kind": "governance"}]
        captures.append({"name": "query", "kind": "db", "_otel_end_ns": 9, **given})
        merge(idle, *captures)

        assert ordered(idle._spans) == ordered(
            [span("otel-span", "chain"), span("query", "db", position=2, **given)]
        )
        assert (idle._otel_spans, idle._step_counter) == (captures, 2)

    def test_start_offsets(self, run):
        run._context_start_wall_ms = 1_700_000_000_000.0
        run._context_start_ms -= 1_000
        start_ns = 1_700_000_000_000 * 10**6
        merge(run, *({"_otel_start_ns": start_ns + ns} for ns in (12_900_000, -(10**7))), {})

        *timed, untimed = column(run._spans, "start_offset_ms")
        assert ordered(timed) == ordered([12, 0])
        assert 1_000 <= untimed <= run._elapsed_ms()

    def test_llm_captures_fold_into_the_first_recorded_call_of_their_model(self, idle):
        for _ in range(2):
            idle.record_llm_call(model="m", tokens_in=1, tokens_out=1, duration_ms=0)
        first, second = idle._spans
        first["attributes"]["system"] = None
        known = dict(first["attributes"])

        def llm(duration_ms, **attributes):
            return {"kind": "llm", "duration_ms": duration_ms, "attributes": attributes}

        prefixed = TarvonContext._FRAMEWORK_ATTR_PREFIXES[1] + "role"
        extras = {prefixed: "r", "tarvon.other": 1, "system": "s", "response_model": "m1"}
        merge(
            idle,
            llm(120, model="m", **extras),
            llm(80, model="m", response_model="m2", finish_reasons=None),
            llm(1, model="other"),
            llm(2, model=""),
        )

        gained = {"response_model": "m1", prefixed: "r", "finish_reasons": None}
        assert ordered(first["attributes"]) == ordered(known | gained)
        assert "response_model" not in second["attributes"]
        assert column(idle._spans, "duration_ms") == [120, 0, 1, 2]
        assert column(idle._spans, "position") == [1, 2, 3, 4]

    def test_a_retriever_capture_is_a_repeat_by_one_attribute_only(self, idle):
        idle.record_retrieval(query="q", documents=[], source="wiki")
        idle.record_step("own", kind="retriever", attributes={"retrieval.source": "docs"})
        merge(
            idle,
            *(
                {"name": source, "kind": "retriever", "attributes": {"retrieval.source": source}}
                for source in ("docs", "wiki")
            ),
        )

        assert tree(idle._spans[2:]) == [("wiki", 3, None)]

    @pytest.mark.parametrize(
        ("captures", "expected"),
        [
            pytest.param(
                [linked("child", "c", "p"), linked("parent", "p", "unknown")],
                [("child", 2, 3), ("parent", 3, 1)],
                id="parent captured later",
            ),
            pytest.param(
                [linked("agent", "a", kind="agent"), linked("child", "c", "a")],
                [("child", 2, 1)],
                id="parent passed over",
            ),
            pytest.param(
                [
                    linked("leaf", "4", "3"),
                    linked("get", "3", "2"),
                    linked("get", "2", "1"),
                    linked("get", "1"),
                    linked("twig", "5", "2"),
                ],
                [("leaf", 2, 5), ("get", 5, 1), ("twig", 6, 5)],
                id="children of repeats hang on the surviving ancestor",
            ),
            pytest.param(
                [linked("leaf", "l", "a"), linked("get", "a", "b"), linked("get", "b", "a")],
                [("leaf", 2, 1)],
                id="loop of repeats",
            ),
            pytest.param(
                [linked("get", "a", "a"), linked("leaf", "l", "a")],
                [("leaf", 3, 1)],
                id="its own parent",
            ),
        ],
    )
    def test_parents(self, idle, captures, expected):
        container = idle.enter_span("container")
        merge(idle, *captures)
        idle.exit_span(container)

        assert tree(idle._spans[1:]) == expected

    def test_a_recorded_span_with_the_parents_id_wins_whatever_its_name(self, idle):
        for name in "get", "put":
            idle.record_step(name)
            idle._spans[-1]["_otel_span_id"] = name
        merge(idle, linked("get", "1", "get"), linked("twin", "put"), linked("leaf", "2", "put"))

        assert tree(idle._spans[2:]) == [("get", 3, 1), ("twin", 4, None), ("leaf", 5, 2)]

    def test_a_very_deep_chain_of_repeats(self, idle):
        depth = 100_000
        repeats = (linked("get", str(at), str(at + 1)) for at in range(depth))
        merge(idle, linked("leaf", "leaf", "0"), *repeats)

        assert tree(idle._spans) == [("leaf", 1, depth + 1), ("get", depth + 1, None)]

    @pytest.mark.parametrize(
        "capture",
        [None, {"attributes": ["a"]}, {"kind": "llm", "attributes": 1}, {"_otel_start_ns": "1"}],
    )
    def test_a_malformed_capture_raises_and_at_exit_is_a_warning(
        self, idle, client, caplog, capture
    ):
        with idle:
            idle.record_step("kept")
            with pytest.raises((TypeError, AttributeError)):
                merge(idle, capture)
            assert idle._otel_spans == [capture]

        (warning,) = caplog.messages
        assert warning.startswith("Failed to flush observe context: ")
        assert column(client.arrived("record_spans"), "kind") == ["agent", "chain"]
        assert client.only("complete_run")["status"] == "success"

    def test_plain_opentelemetry_spans_join_the_stored_tree(self, otel, within, stored):
        otel.provider.add_span_processor(TarvonSpanProcessor())
        tracer = otel.provider.get_tracer("a.library")

        def body(run):
            run.record_step("plan")
            with tracer.start_as_current_span("request"), tracer.start_as_current_span("connect"):
                pass
            run.flush_sync()
            tracer.start_span("close").end()

        within(TarvonContext("agent", "flow"), body)

        assert tree(stored("SELECT * FROM spans WHERE kind != 'agent' ORDER BY position")) == [
            ("plan", 1, None),
            ("connect", 2, 3),
            ("request", 3, None),
            ("close", 4, None),
        ]


class TestPlaceholders:
    @pytest.mark.parametrize(
        ("documents", "placeholder"),
        [
            (None, True),
            ([], True),
            ([{"id": f"{prefix}_1"} for prefix in ("hit", "match", "row", "result")], True),
            (["plain text", {"id": "hit_1"}], True),
            ([{"id": "hit_1"}, {"id": "hit_2", "title": "t"}], False),
            ([{"id": "HIT_1"}], False),
            ([{"id": 1}], False),
            ([{"name": "hit_1"}], False),
            ([{}], False),
        ],
    )
    def test_what_counts_as_one(self, documents, placeholder):
        record = {"output_data": {"documents": documents}}
        assert TarvonContext._is_placeholder_retrieval(record) is placeholder

    @pytest.mark.parametrize("leave", ["flush", "exit"])
    def test_they_give_way_to_a_real_retrieval_of_their_family(self, idle, client, leave):
        real, made_up = [{"id": "doc", "title": "t"}], [{"id": "hit_0"}]
        retrievals = [
            ("db.v1.docs", made_up, False),
            ("docs", real, True),
            ("docs", [], False),
            ("docs.other", made_up, True),
            ("other", made_up, True),
            ("a.", made_up, False),
            ("b.", real, True),
            ("", made_up, True),
        ]
        with idle:
            for source, documents, _ in retrievals:
                idle.record_retrieval(query="q", documents=documents, source=source)
            idle.record_step("other kind", attributes={"source": "docs"})
            preferred = {"tarvon.retrieval.source": "own", "source": "docs"}
            idle.record_step("other family", kind="retriever", attributes=preferred)
            idle._otel_spans.append({"kind": "retriever", "attributes": {"source": "docs"}})
            if leave == "flush":
                idle.flush_sync()

        kept = [at for at, (*_, stays) in enumerate(retrievals, start=1) if stays]
        assert [at for at in column(client.arrived("record_spans"), "position") if at] == [
            *kept,
            9,
            10,
        ]

    @pytest.mark.parametrize(
        "malformed", [{"attributes": {"source": 1}}, {"output_data": "text"}], ids=str
    )
    def test_a_malformed_span_raises_before_anything_is_removed(self, idle, malformed):
        for documents in [], [{"title": "t"}]:
            idle.record_retrieval(query="q", documents=documents, source="docs")
        idle._spans.append({"kind": "retriever", "attributes": {"source": "docs"}} | malformed)
        with pytest.raises((TypeError, AttributeError)):
            idle._deduplicate_retrieval_spans()

        assert len(idle._spans) == 3


class TestCap:
    @pytest.fixture
    def cut(self, idle, monkeypatch):
        """Caps a root followed by spans of these kinds, and gives the indexes that survive."""

        def cut(cap, kinds):
            monkeypatch.setattr("tarvon_observe.context._MAX_SPANS_PER_RUN", cap)
            for at, kind in enumerate(["root", *kinds]):
                status = "error" if kind == "failed" else "ok"
                idle._spans.append({"kind": kind, "status": status, "position": at})
            idle._enforce_span_cap()
            return column(idle._spans, "position")

        return cut

    @pytest.mark.parametrize(
        ("cap", "kinds", "kept", "dropped"),
        [
            (10, ["llm"] * 2 + ["tool"] * 20, [0, 1, 2, 3, 4, 7, 10, 13, 16, 22], {"tool": 13}),
            (20, ["tool"] * 100, [*range(5), *range(5, 86, 8), *range(97, 101)], {"tool": 81}),
            (4, ["llm"] * 2 + ["tool"] * 10, [0, 1, 2, 3], {"tool": 9}),
            (3, ["llm"] * 5 + ["tool"] * 3, [0, 1, 2], {"llm": 3, "tool": 3}),
            (5, ["tool"] * 5, [0, 1, 2, 3, 5], {"tool": 1}),
            (
                4,
                ["tool", "tool", "failed", "tool", "tool", "tool", None, ""],
                [0, 1, 3, 8],
                {"tool": 4, "custom": 1},
            ),
            (
                8,
                [
                    "tool",
                    "agent",
                    "llm",
                    "governance",
                    "memory",
                    "prompt",
                    "handoff",
                    "a2a_message",
                ],
                [0, *range(2, 9)],
                {"tool": 1},
            ),
        ],
    )
    def test_what_survives(self, idle, cut, cap, kinds, kept, dropped):
        assert cut(cap, kinds) == kept

        report = {
            "buffered": len(kinds) + 1,
            "kept": cap,
            "dropped": sum(dropped.values()),
            "cap": cap,
            "dropped_by_kind": dropped,
            "strategy": "priority_sampled",
        }
        assert ordered(idle._result) == ordered({"_span_cap_hit": report})

    def test_a_span_without_a_kind_of_its_own_is_not_kept_for_one(self, idle, monkeypatch):
        monkeypatch.setattr("tarvon_observe.context._MAX_SPANS_PER_RUN", 2)
        idle._ALWAYS_KEEP_KINDS = frozenset({"custom"})
        kinds = [{}, {"kind": None}, {"kind": ""}, {"kind": 5}, {"kind": "custom"}]
        idle._spans.extend({"position": at, **kind} for at, kind in enumerate([{}, *kinds]))
        idle._enforce_span_cap()
        assert column(idle._spans, "position") == [0, 5]
        assert idle._result["_span_cap_hit"]["dropped_by_kind"] == {"custom": 4}

    def test_kinds_kept_of_a_callers_own_text_type_are_compared_outside_the_lock(self, idle, cut):
        compared_under_lock = []
        Kind = text_that_notes_the_lock(idle, compared_under_lock)

        idle._ALWAYS_KEEP_KINDS = frozenset({Kind("llm"), 5})
        assert cut(2, ["tool", "llm", "tool"]) == [0, 2]
        assert True not in compared_under_lock

    @pytest.mark.parametrize("cap", [4, 0, -1, 10**30])
    def test_nothing_is_cut_within_the_cap_or_without_one(self, idle, cut, caplog, cap):
        assert cut(cap, ["tool"] * 3) == [0, 1, 2, 3]
        assert (idle._result, caplog.records) == ({}, [])

    def test_a_result_that_takes_no_report_does_not_stop_the_cut(self, idle, cut, caplog):
        idle._result = "done"
        assert cut(1, ["tool"]) == [0]
        assert (idle._result, len(caplog.records)) == ("done", 1)

    def test_only_exit_applies_it_and_says_so(self, idle, client, within, monkeypatch, caplog):
        def body(run):
            for name in "abcd":
                run.record_step(name)
            run.flush_sync()
            for name in "efg":
                run.record_step(name)
            run._otel_spans.append({"kind": "db"})

        monkeypatch.setattr("tarvon_observe.context._MAX_SPANS_PER_RUN", 2)
        within(idle, body)

        assert column(client.arrived("record_spans"), "position") == [1, 2, 3, 4, 0, 5]
        assert client.only("complete_run")["result"]["_span_cap_hit"]["dropped"] == 3
        warning = (
            "[tarvon] span cap hit for run run-1: buffered 5, kept 2 (all high-signal kinds + "
            "errors + sampled head/tail/middle), dropped 3 {'chain': 2, 'db': 1}. Raise "
            "TARVON_MAX_SPANS_PER_RUN or split the run to capture everything."
        )
        assert caplog.record_tuples == [("tarvon_observe.context", logging.WARNING, warning)]

    def test_spans_that_the_finalizer_sent_do_not_count(self, idle, client, monkeypatch):
        monkeypatch.setattr("tarvon_observe.context._MAX_SPANS_PER_RUN", 2)
        with idle:
            for name in "abc":
                idle.record_step(name)
            idle._emergency_finalize()
            idle.record_step("d")

        assert column(client.arrived("record_spans"), "position") == [1, 2, 3, 0, 4]
        assert idle._result == {}

    @pytest.mark.parametrize(("setting", "cap"), [(None, 50_000), (" -7 ", -7), ("1.5", 50_000)])
    def test_it_is_read_from_the_environment_at_import(self, setting, cap):
        env = dict(os.environ)
        if setting is not None:
            env["TARVON_MAX_SPANS_PER_RUN"] = setting
        script = "from tarvon_observe import context; print(context._MAX_SPANS_PER_RUN)"

        assert run_script(script, env=env).stdout == f"{cap}\n"
