// The constructor: what a new run takes from its arguments and what from its surroundings.

#include "context/bindings.h"
#include "context/lineage.h"
#include "host/environment.h"
#include "platform/package.h"

namespace tarvon {
namespace {

using Client = Annotated<"tarvon_observe.client.ControlPlaneClient">;
using BlockHandler = Annotated<"tarvon_observe.approval.BlockHandler">;

/// The first source that gives a true value, or else what the last gives. Each is read only when
/// those before it gave nothing.
template <class Source, class... Later>
Object first_of(const Source& source, const Later&... later) {
    // Each source runs at most once, as its value is kept and not asked for again. With an
    // argument of "" and a parent's "u1", the second call returns "u1" and the sources after it
    // are never run.
    Object value = source();
    if constexpr (sizeof...(later) > 0) {
        // The `if constexpr` around this ends the recursion: with no sources left, the call would
        // not compile.
        if (!value) return first_of(later...);
    }
    // The last source's value is returned even if it is false, so that source decides whether
    // "nothing found" is an empty text or None.
    return value;
}

/// Where a run finds what it was not given. `parent` is the run current at construction, or None.
struct Surroundings {
    // Read once, so that everything inherited comes from the same run.
    Object parent = current_context().otherwise({});

    Object inherited(const Text& name) const {
        // Having no parent gives empty text, which `first_of` passes over.
        return parent.is_none() ? Text() : parent.attr(name);
    }

    Object client(const Object& given) const {
        // A new client is created only when neither the caller nor the parent has one.
        return first_of([&] { return given; }, [&] { return inherited("client"_k); },
                        client::create);
    }

    /// The session id or the user id.
    Object id(const Text& name, const Text& given, const ContextVariable& scoped,
              const char* spawn_variable) const {
        // The order is argument, parent, scoped override, remote parent, then environment. A value
        // set in the environment is therefore used only if the other four are empty, and if it is
        // unset too the id is empty text.
        return first_of([&] { return given; }, [&] { return inherited(name); },
                        [&] { return scoped.get(); },
                        [&] { return remote_parent().get().get(name, Text()); },
                        [&] { return environment::get(spawn_variable).or_empty(); });
    }

    Object interaction_mode(const Maybe<Text>& given, const Object& client) const {
        // Only the argument is normalised: " Auto " becomes "auto", and blank text becomes empty
        // and falls through. The lookups below supply a default, so they also work when `parent`
        // is None.
        return first_of([&] { return given.or_empty().strip().lower(); },
                        [&] { return parent.attr("interaction_mode"_k, {}); },
                        [&] { return client.attr("config"_k).attr("interaction_mode"_k, {}); },
                        [] { return "auto"_k; });
    }

    Object block_handler(const Object& given) const {
        // Tested against None and not for truth, so a given handler that happens to count as false
        // is still used.
        if (!given.is_none()) return given;
        return first_of([&] { return parent.attr("_on_policy_block"_k, {}); },
                        [] { return best_effort(package::default_block_handler, {}); });
    }
};

// Runs as `__init__` on memory that holds no `TarvonContext` yet. Everything that can fail while
// arguments are resolved comes before the placement `new`, so an error leaves the instance
// unconstructed, the state that `clear` checks for.
void construct(nb::pointer_and_handle<TarvonContext> self, const Text& agent_name,
               const Text& workflow_name, const Maybe<Dict>& inputs, const Maybe<Dict>& metadata,
               const Client& client, Flag enforce_policy, const Text& session_id,
               const Text& user_id, const Text& user_group, const Text& end_user_id,
               const Maybe<Boolean>& mid_execution_governance, Flag auto_grounding,
               const Maybe<Text>& interaction_mode, const BlockHandler& on_policy_block) {
    const Dict run_metadata = metadata.or_empty();
    // An entry already in the metadata wins: with "a" stored there and "b" passed as
    // `end_user_id`, "a" stays.
    if (end_user_id) run_metadata.set_if_absent("tenant_sub_user_id"_k, end_user_id);
    // An explicit True or False settles this, and the environment variable is consulted only for
    // None.
    const bool mid_execution =
        mid_execution_governance.is_none()
            ? !environment::says_yes("TARVON_DISABLE_MID_EXECUTION_GOVERNANCE")
            : static_cast<bool>(mid_execution_governance);

    const Surroundings around;
    // Resolved before the identity, because the interaction mode may come from this client's
    // configuration.
    Object run_client = around.client(client);
    // The user group has fewer sources than the two ids: the argument, then the parent, and
    // otherwise empty text.
    Identity identity{
        .agent_name = agent_name,
        .workflow_name = workflow_name,
        .inputs = inputs.or_empty(),
        .metadata = run_metadata,
        .session_id = around.id("session_id"_k, session_id, session_override(), spawn_session_id),
        .user_id = around.id("user_id"_k, user_id, user_override(), spawn_user_id),
        .user_group = user_group ? Object(user_group) : around.inherited("user_group"_k),
        .interaction_mode = around.interaction_mode(interaction_mode, run_client),
    };
    Governance governance{
        .enforce_policy = enforce_policy,
        .mid_execution = mid_execution,
        .auto_grounding = auto_grounding,
        .on_policy_block = around.block_handler(on_policy_block),
    };
    // The context keeps the instance as a bare pointer, without a reference of its own; an owned
    // one would keep the run alive for ever.
    new (self.p) TarvonContext(self.h.ptr(), std::move(identity), std::move(governance),
                               std::move(run_client));
}

Text generate_session_id() {
    // Sixteen of the 32 hexadecimal digits are kept, giving 21 characters with the prefix. The
    // thirteenth is the fixed UUID version, 4, so 15 digits, or 60 bits, are random.
    return "sess_"_k + as<Text>(global("uuid"_k).method("uuid4"_k).attr("hex"_k)).first(16);
}

}  // namespace

void bind_construction(Module& module, ContextClass& context) {
    // Names and defaults are matched to the parameters of `construct` by position, so both lists
    // must change together. An empty string or None stands for "not given" and starts the search
    // through the surroundings.
    context.def(
        "__init__", construct, "agent_name"_a, "workflow_name"_a = "default",
        "inputs"_a = nb::none(), "metadata"_a = nb::none(), "client"_a = nb::none(),
        "enforce_policy"_a = true, "session_id"_a = "", "user_id"_a = "", "user_group"_a = "",
        "end_user_id"_a = "", "mid_execution_governance"_a = nb::none(), "auto_grounding"_a = false,
        "interaction_mode"_a = nb::none(), "on_policy_block"_a = nb::none(),
        "Configure a run. Nothing is started until the context is entered.\n\n"
        "A run made inside another inherits its client, session, user, user group,\n"
        "interaction mode and `on_policy_block` handler unless it is given its own.\n"
        "`enforce_policy` governs the checks at entry and exit, and\n"
        "`mid_execution_governance` the one that follows each recording.\n\n"
        "`metadata` is not copied, and `end_user_id` is written into it unless it names an\n"
        "end user already: give each run a dictionary of its own.");
    // The constructor does not call this, so a run that finds no session id keeps an empty one.
    module.def("generate_session_id", generate_session_id,
               "Return a new random session id, such as 'sess_3f9a1c0b7d2e4a55'.");
}

}  // namespace tarvon
