// The package's smaller services: defaults, approvals, local decisions, prices, the exit finalizer
// and the instrumentors' current-context slot. Each is found by name at the moment of the call.
#pragma once

#include "host/containers.h"
#include "host/module.h"
#include "host/numbers.h"
#include "host/task.h"
#include "platform/under_way.h"

namespace tarvon::package {

inline Object default_block_handler() {
    return import_from("tarvon_observe._init"_k, "get_default_on_policy_block"_k)();
}

/// Puts a violation before the run's handler. The answer has an `approved` attribute.
inline Reply ask_for_approval(Form form, const Object& handler, const Object& violation) {
    const Text& name =
        form == Form::blocking ? "handle_policy_block_sync"_k : "handle_policy_block"_k;
    return {form, import_from("tarvon_observe.approval"_k, name)(handler, violation)};
}

inline Object policy_check_result(Fields keywords) {
    return import_from("tarvon_observe.types"_k, "PolicyCheckResult"_k).call(keywords);
}

/// The answer has the attributes `is_block` and `reason`.
inline Object gate_surface(const Text& surface, const Dict& signal, Fields identity) {
    return import_from("tarvon_observe.decisions.surface_gate"_k, "gate_surface"_k)
        .call({surface, signal}, identity);
}

inline Object redact_value(const Object& value) {
    return import_from("tarvon_observe.decisions.local_eval"_k, "redact_value"_k)(value);
}

/// `create(**request)` on a thread of its own; `TimeoutError` once the embedding's deadline passed.
inline Object create_embedding(const Object& create, Fields request) {
    return import_from("tarvon_observe._deadline"_k, "create_embedding"_k).call({create}, request);
}

inline Real estimate_cost(const Text& model, Whole tokens_in, Whole tokens_out) {
    return as<Real>(global("estimate_cost"_k)(model, tokens_in, tokens_out));
}

/// The run's start is marked as under way already (`UnderWay`). Gives None, or, to an awaitable
/// start once the process is ending, what it is to await instead of starting the run.
inline Object register_with_finalizer(const Object& run, bool awaitable) {
    return import_from("tarvon_observe._finalizer"_k, "register"_k)(run, Object(awaitable));
}

/// A start or an exit of the run has just been marked as under way, while a fatal signal waits.
inline void announce_under_way(const Object& run) {
    import_from("tarvon_observe._finalizer"_k, "under_way"_k)(run);
}

/// What an exit could not store, for the finalizer to send.
inline void leave_to_finalizer(const Object& left) {
    import_from("tarvon_observe._finalizer"_k, "keep"_k)(left);
}

/// Whether the end has finalized the runs once, and the process is on its way out.
inline bool process_is_ending() {
    return as<Flag>(import_from("tarvon_observe._finalizer"_k, "ending"_k)());
}

/// What an exit left has been sent, or has nothing left to send.
inline void let_go_of(const Object& left) {
    import_from("tarvon_observe._finalizer"_k, "unregister"_k)(left);
}

/// Whether what an exit left for `client` may still be sent as the process ends: the sends of a
/// client other than the package's own share the wait that the end gives such a client.
inline bool may_still_send(const Object& client) {
    return static_cast<bool>(
        import_from("tarvon_observe._finalizer"_k, "may_still_send"_k)(client));
}

/// Whether what the finalize cannot store now is lost: a fatal signal is ending the process, which
/// dies once its runs are finalized, or the interpreter is exiting, and no exit is to come.
inline bool finalizing_for_good() {
    return as<Flag>(import_from("tarvon_observe._finalizer"_k, "for_good"_k)());
}

/// Also ends the wait for the run's start or exit: its completion has been sent, or its start
/// failed.
inline void unregister_from_finalizer(const Object& run) {
    import_from("tarvon_observe._finalizer"_k, "unregister"_k)(run);
    drop_marks(run);
}

/// One of `_current_context`, `push_bridge` and `pop_bridge`.
inline Object context_slot(const Text& name) {
    return import_from("tarvon_observe.instrumentors._context_var"_k, name);
}

}  // namespace tarvon::package
