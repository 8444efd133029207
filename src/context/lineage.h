// Where a run stands among others: the context-local variables that link it to enclosing runs,
// scopes and containers, and the environment variables that link child processes to it.
#pragma once

#include "context/context.h"

namespace tarvon {

/// The positions of the open container spans of this thread or task, innermost last.
inline ContextVariable parent_stack() { return ContextVariable(global("_PARENT_STACK"_k)); }
inline ContextVariable session_override() { return ContextVariable(global("_SESSION_OVERRIDE"_k)); }
inline ContextVariable user_override() { return ContextVariable(global("_USER_OVERRIDE"_k)); }

/// Lineage that arrived over the wire. The dictionary is replaced, never changed.
inline ContextVariable remote_parent() { return ContextVariable(global("_REMOTE_PARENT"_k)); }

inline constexpr char spawn_parent_workflow_id[] = "TARVON_PARENT_WORKFLOW_ID";
inline constexpr char spawn_root_workflow_id[] = "TARVON_ROOT_WORKFLOW_ID";
inline constexpr char spawn_session_id[] = "TARVON_PARENT_SESSION_ID";
inline constexpr char spawn_user_id[] = "TARVON_PARENT_USER_ID";

/// Empty text where there is none.
struct Ancestry {
    Object parent_workflow_id = Text();
    Object root_workflow_id = Text();
};

/// The run that is current in this thread or task; None when there is none, it cannot be read or
/// the run has ended.
Object current_context();

/// The position of the innermost open container in this thread or task, or None.
Object current_step_position();

/// From the current run, else the wire hints, else the environment.
Ancestry detect_ancestry();

/// Publishes the run as the current one and starts its own parent stack.
void activate(TarvonContext& run);
void deactivate(TarvonContext& run);

void set_spawn_variables(const TarvonContext& run);
void restore_spawn_variables(const TarvonContext& run);

}  // namespace tarvon
