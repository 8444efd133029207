/*
 * Puts a signal and the run's identity before package::gate_surface, and turns a verdict to block
 * into a block on the run; Python reaches it as _surface_gate_detective.
 */
#include "governance/surface_gate.h"

#include "governance/bindings.h"
#include "governance/checks.h"
#include "host/environment.h"
#include "platform/package.h"

namespace tarvon {

void consult_gate(TarvonContext& run, const Text& surface, const Dict& signal, const Text& flag) {
    if (environment::says_no("TARVON_SURFACE_GATE")) return;
    best_effort([&] {
        if (run.self().attr(flag, false)) return;
        const Object decision = package::gate_surface(
            surface, signal,
            {{"agent_name"_k, run.identity.agent_name.otherwise(Text())},
             {"workflow_name"_k, run.identity.workflow_name.otherwise(Text())},
             {"user_group"_k, run.identity.user_group.otherwise(Text())}});
        if (!decision.attr("is_block"_k)) return;
        block_run(run, decision.attr("reason"_k).otherwise("blocked by governance policy"_k));
        // Set last, so that an error thrown by block_run leaves the flag unset and a later signal
        // is still judged.
        run.self().set_attr(flag, true);
    });
}

void bind_surface_gate(ContextClass& context) {
    context.def("_surface_gate_detective", consult_gate, "surface"_a, "signal"_a, "dedupe_attr"_a);
}

}  // namespace tarvon
