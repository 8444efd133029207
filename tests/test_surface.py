"""The names that agents, instrumentors and the rest of the package rely on, each of its kind."""

import asyncio
import inspect

import pytest

from tarvon_observe import PolicyCheckResult, TarvonContext
from tarvon_observe import context as module

FUNCTIONS = """
    remote_parent_scope session_scope _telemetry_redaction_enabled _scrub_telemetry _json_safe
    _safe_json_payload generate_session_id _strip_ansi _capturing_print
"""
METHODS = """
    __init__ update_conversation_state _build_conversation_state _detect_parent_context
    _apply_audit_log_config _apply_code_execution_config _attach_stdout_capture
    _detach_stdout_capture _start_run_kwargs _resolve_run_interaction_mode _post_start_run
    _create_otel_span _extract_otel_trace_context _elapsed_ms _activate_context_var
    _emit_governance_otel_spans _determine_exit_status _end_otel_span _detach_otel_context
    _set_spawn_env _restore_spawn_env _clear_context_var _inject_summary_into_parent
    _record_blocked_and_raise_sync __enter__ __exit__ record_llm_call _flush_eager
    _record_integration _annotate_framework enter_span exit_span record_step set_result
    record_score _setup_content_redaction _redact_text _redact_dict check_tool_before_execution
    record_tool_call record_code_execution record_communication record_data_access
    record_network_request record_scope_impact record_grounding record_retrieval_result
    record_bias_flag record_delegation set_privacy_context record_intermediate_output
    set_output_text set_memory_state _surface_gate_detective record_memory_write
    _emergency_finalize _enforce_span_cap _build_memory_snapshot _default_memory_scope
    _memory_trace_span record_memory_recall _embed_text remember_episodic remember_semantic
    record_prompt_use record_retrieval record_decision record_reasoning record_retry
    record_user_message record_agent_response input human_turn mark_resumed
    record_human_interaction record_policy_check record_approval_request
    record_approval_response flush_sync set_tag set_metadata _merge_otel_spans
    _enrich_manual_span _deduplicate_retrieval_spans record_breach_signal record_erasure_request
    record_domain_intent set_prompt_name record_emitted_signal record_pending_action
    _flush_and_check_governance _check_governance_response check_policy_sync pause
"""
AWAITABLE_METHODS = """
    _record_blocked_and_raise __aenter__ __aexit__ check_governance flush check_policy
"""
STATIC_METHODS = """
    _get_parent_ctx _strip_ansi _is_placeholder_retrieval
"""
PROPERTIES = """
    conversation_turns context_utilization message_count run_id _current_step_position
"""

CONSTANTS = {
    "_LOG_LEVEL_MAP": dict,
    "_ALWAYS_KEEP_KINDS": frozenset,
    "_FRAMEWORK_ATTR_PREFIXES": tuple,
    "_PLACEHOLDER_ID_PREFIXES": tuple,
}


@pytest.fixture
def context(client):
    return TarvonContext("agent", client=client)


def test_functions_and_constants():
    assert [name for name in FUNCTIONS.split() if not callable(getattr(module, name, None))] == []
    assert {name: type(getattr(TarvonContext, name)) for name in CONSTANTS} == CONSTANTS
    assert TarvonContext.__bases__ == module.HumanTurn.__bases__ == (object,)


def test_methods_bind_to_the_instance_and_static_ones_do_not(context):
    for name in METHODS.split() + AWAITABLE_METHODS.split():
        assert getattr(context, name).__self__ is context, name
    for name in STATIC_METHODS.split():
        assert callable(getattr(context, name)), name
        assert getattr(context, name) is getattr(TarvonContext, name), name


@pytest.mark.parametrize("name", AWAITABLE_METHODS.split())
def test_awaitable_methods_give_a_coroutine(name, context):
    blocked = [PolicyCheckResult("block"), "", ""]
    arguments = {"__aexit__": [None] * 3, "_record_blocked_and_raise": blocked}
    coroutine = getattr(context, name)(*arguments.get(name, []))
    assert inspect.isawaitable(coroutine) and asyncio.iscoroutine(coroutine)
    coroutine.close()


@pytest.mark.parametrize("name", PROPERTIES.split())
def test_properties_are_read_only(name, context):
    value = getattr(context, name)
    with pytest.raises(AttributeError):
        setattr(context, name, value)
