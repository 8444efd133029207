// Loads `tarvon_observe.context`.

#include "context/bindings.h"
#include "conversation/bindings.h"
#include "flush/bindings.h"
#include "governance/bindings.h"
#include "lifecycle/bindings.h"
#include "memory/bindings.h"
#include "platform/client.h"
#include "platform/collector_pause.h"
#include "platform/file_identity.h"
#include "platform/flush_latch.h"
#include "platform/imports.h"
#include "platform/under_way.h"
#include "recording/bindings.h"

// The first argument must match the name the extension is imported under, since Python looks for
// an init function called `PyInit_context`.
NB_MODULE(context, module) {
    using namespace tarvon;

    module.doc() =
        "The run context: wrap each run of an agent in `TarvonContext`, with `with` or\n"
        "`async with`, to record what it does and to let policies stop it.";

    load_extension([&] {
        set_home_module(adopt(module));
        watch_forks();
        watch_the_end_of_the_exit_handlers();
        create_resumable_type();
        bind_imports();
        // These take the module and not the class, because what they define belongs to no run:
        // `_thread_mark`, for one, is a plain function that the package's client calls.
        bind_collector_pause(module);
        bind_file_identity(module);
        bind_flush_latch(module);
        bind_under_way(module);
        client::bind_thread_mark(module);

        // Creates the class that the calls below extend, so it must come before them. Those that
        // are passed the module too, or alone, can add names beside the class.
        ContextClass context = bind_context_class(module);
        bind_construction(module, context);
        bind_lineage(context);
        bind_scopes(module);
        bind_spawn_variables(context);

        // From here on each folder adds its own methods to the one class. Names must differ across
        // folders: nanobind treats a second `def` of a name as an overload and does not replace
        // the first.
        bind_checks(context);
        bind_code_execution(context);
        bind_communication(context);
        bind_configuration(context);
        bind_conversation_state(context);
        bind_evidence(context);
        bind_memory_snapshot(context);
        bind_signals(context);
        bind_surface_gate(context);
        bind_timeline(context);

        bind_flushes(context);
        bind_merge(context);
        bind_placeholders(context);
        bind_span_cap(context);

        bind_agent_span(context);
        bind_annotations(context);
        bind_container_spans(context);
        bind_events(context);
        bind_llm_calls(context);
        bind_payloads(module, context);
        bind_print_capture(module, context);
        bind_redaction(module, context);
        bind_steps(context);

        // Both come from the memory folder: the first reports on stores of the agent's own, the
        // second writes to the control plane's.
        bind_memory_activity(context);
        bind_remember(context);
        bind_human_interactions(module, context);
        bind_messages(context);
        bind_pauses(context);

        bind_abrupt_exit(context);
        bind_entry(context);
        bind_exit(context);
        bind_remainder(module);
        bind_run_spans(context);
        bind_run_start(context);
    });
}
