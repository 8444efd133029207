// The scopes that give lineage to every run made inside them.

#include "context/bindings.h"
#include "context/lineage.h"

namespace tarvon {
namespace {

/// Sets a variable when there is a value for it.
class Override {
public:
    Override(ContextVariable variable, const Object& value)
        : variable_(std::move(variable)), token_(value ? variable_.set(value) : Object()) {}

    void undo() const {
        if (!token_.is_none()) variable_.reset(token_);
    }

private:
    ContextVariable variable_;
    Object token_;
};

Task<void> session_scope(Text session_id, Text user_id) {
    const Override session(session_override(), session_id);
    const Override user(user_override(), user_id);
    const Failure raised = co_await WithBlock();
    session.undo();
    user.undo();
    if (raised) throw Error(*raised);
}

/// The outer hints with `inner` laid over them; empty when `inner` has nothing to say.
Dict merged_hints(const Dict& inner) {
    if (inner.empty()) return inner;
    Dict merged = as<Dict>(remote_parent().get()).copy();
    merged.update(inner);
    return merged;
}

Task<void> remote_parent_scope(Text parent_workflow_id, Text root_workflow_id, Text session_id,
                               Text user_id) {
    const Dict hints;
    hints.set_if_true("parent_workflow_id"_k, parent_workflow_id);
    hints.set_if_true("root_workflow_id"_k, root_workflow_id.otherwise(parent_workflow_id));
    hints.set_if_true("session_id"_k, session_id);
    hints.set_if_true("user_id"_k, user_id);

    const Override remote(remote_parent(), merged_hints(hints));
    const Failure raised = co_await WithBlock();
    remote.undo();
    if (raised) throw Error(*raised);
}

/// The function that Python calls for a scope. It checks its arguments at once.
template <class... Parameters>
auto scope_function(const char* name, Task<void> (*scope)(Parameters...)) {
    const auto start = [name, scope](Parameters... arguments) {
        return make_generator(Text(name), {}, scope(std::move(arguments)...));
    };
    return [factory = scope_factory(start)](const Parameters&... arguments) -> Scope {
        return factory(arguments...);
    };
}

}  // namespace

void bind_scopes(Module& module) {
    module.def(
        "remote_parent_scope", scope_function("remote_parent_scope", remote_parent_scope),
        "parent_workflow_id"_a = "", "root_workflow_id"_a = "", "session_id"_a = "",
        "user_id"_a = "",
        "Link the runs inside this scope to an upstream agent's ids, received over the wire.");
    module.def("session_scope", scope_function("session_scope", session_scope), "session_id"_a = "",
               "user_id"_a = "",
               "Give a session and a user to the runs constructed inside this scope.");
}

}  // namespace tarvon
