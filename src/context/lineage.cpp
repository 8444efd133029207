/*
 * Tells a run where it stands among other runs and makes it the current one. Ancestry is sought in
 * the current run, then in the remote hints, then in the environment, and the first to give a
 * parent id settles both ids. activate and deactivate are a pair: the first leaves its tokens in
 * the run's lineage, and the second needs them to put the context variables back.
 */
#include "context/lineage.h"

#include "context/bindings.h"
#include "host/environment.h"
#include "platform/package.h"

namespace tarvon {

Object current_context() {
    const Object found =
        best_effort([] { return package::context_slot("_current_context"_k).method("get"_k); }, {});
    // A run left on another thread stays in the slot of the one that entered it.
    const TarvonContext* const run = TarvonContext::inside(found);
    // An object that is not a TarvonContext yields a null pointer here and is returned as found.
    // Only a finalized run is turned into None.
    return run != nullptr && run->finalized ? Object() : found;
}

Object current_step_position() {
    const auto stack = as<Tuple>(parent_stack().get());
    return stack.empty() ? Object() : stack[stack.size() - 1];
}

Ancestry detect_ancestry() {
    Ancestry found;
    best_effort([&] {
        const Object parent = current_context();
        if (parent.is_none()) return;
        const Object run_info = parent.attr("_run_info"_k);
        if (!run_info) return;
        found.parent_workflow_id = run_info.attr("workflow_id"_k);
        // A parent without a root of its own is the root: if the parent is "w1" and has no root
        // id, both ids become "w1".
        found.root_workflow_id =
            parent.attr("_root_workflow_id"_k, {}).otherwise(found.parent_workflow_id);
    });

    const auto fall_back_on = [&](const Object& parent_id, const Object& root_id) {
        // Both ids are replaced together, so a root from one source is never paired with a parent
        // from another. A root id that comes without a parent id is ignored.
        if (parent_id && !found.parent_workflow_id)
            found = {parent_id, root_id.otherwise(parent_id)};
    };
    best_effort([&] {
        const Object hints = remote_parent().get();
        fall_back_on(hints.get("parent_workflow_id"_k), hints.get("root_workflow_id"_k));
    });
    best_effort([&] {
        fall_back_on(environment::get(spawn_parent_workflow_id),
                     environment::get(spawn_root_workflow_id));
    });
    return found;
}

void activate(TarvonContext& run) {
    Lineage& lineage = run.lineage;
    best_effort([&] {
        const ContextVariable slot(package::context_slot("_current_context"_k));
        const Object push_bridge = package::context_slot("push_bridge"_k);
        // The token is kept before push_bridge runs, so that deactivate can still reset the slot
        // if that call fails.
        lineage.context_token = slot.set(run.self());
        push_bridge(run.self());
        set_spawn_variables(run);
    });

    const auto start_own_stack = [&] {
        // This must be read before the stack is replaced by an empty one, after which the position
        // would be None.
        lineage.parent_step_at_start = current_step_position();
        return parent_stack().set(Tuple());
    };
    lineage.parent_stack_token = best_effort(start_own_stack, {});
}

void deactivate(TarvonContext& run) {
    restore_spawn_variables(run);
    // A context variable token can be used only once. Emptying the field first makes a second
    // deactivate skip this block.
    if (const Object token = std::exchange(run.lineage.context_token, {}); !token.is_none()) {
        best_effort([&] {
            const Object pop_bridge = package::context_slot("pop_bridge"_k);
            ContextVariable(package::context_slot("_current_context"_k)).reset(token);
            pop_bridge(run.self());
        });
    }
    if (const Object token = std::exchange(run.lineage.parent_stack_token, {}); !token.is_none()) {
        best_effort([&] { parent_stack().reset(token); });
    }
}

void bind_lineage(ContextClass& context) {
    // The accessors in the header look these globals up by name, so they must be set before any
    // accessor is used.
    set_global("_PARENT_STACK"_k, ContextVariable::create("tarvon_parent_stack", Tuple()));
    set_global("_SESSION_OVERRIDE"_k, ContextVariable::create("tarvon_session_override", Text()));
    set_global("_USER_OVERRIDE"_k, ContextVariable::create("tarvon_user_override", Text()));
    set_global("_REMOTE_PARENT"_k, ContextVariable::create("tarvon_remote_parent", Dict()));

    context.def_static("_get_parent_ctx", current_context)
        .def("_detect_parent_context",
             [](const TarvonContext& /*run*/) {
                 const Ancestry found = detect_ancestry();
                 return Tuple::of(found.parent_workflow_id, found.root_workflow_id);
             })
        .def("_activate_context_var", activate)
        .def("_clear_context_var", deactivate)
        .def_prop_ro("_current_step_position",
                     [](const TarvonContext& /*run*/) { return current_step_position(); });
}

}  // namespace tarvon
