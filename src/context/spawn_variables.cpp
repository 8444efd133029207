// The four environment variables through which a child process finds the run that spawned it.
//
// They are process-wide, while runs in different threads or tasks end in any order. So a run that
// ends beneath a later one does not restore what it saved: it hands that to the later run. The
// variables thus show the latest run still live, and at last what they held before the first.
// Through the genuine `os.environ`, reading and writing them runs no Python code, so the GIL keeps
// each change whole. A replaced mapping runs its own, between which other threads may run.

#include "context/bindings.h"
#include "context/lineage.h"
#include "host/environment.h"
#include "host/log.h"

namespace tarvon {
namespace {

constexpr std::array variables{spawn_parent_workflow_id, spawn_root_workflow_id, spawn_session_id,
                               spawn_user_id};

/// A variable's name as the key of a run's `_prior_spawn_env`, made once: every run reads and
/// writes each of them several times.
const Text& key_of(std::size_t variable) {
    static const auto& keys = *[] {
        auto* const made = new std::array<const Text*, variables.size()>;
        std::ranges::transform(variables, made->begin(),
                               [](const char* name) { return &Text::immortal(name); });
        return made;
    }();
    return *keys.at(variable);
}

struct Publication {
    Dict saved;  // the run's `_prior_spawn_env`
    std::array<bool, variables.size()> wrote{};
};

/// In order of activation. Never destroyed: it holds Python objects.
std::vector<Publication>& live_publications() {
    static auto& publications = *new std::vector<Publication>;
    return publications;
}

/// Gives `value` to the later runs, up to the first that set the variable itself. False if there is
/// none, so that the value belongs in the environment.
bool hand_on(std::span<const Publication> later, std::size_t variable, const Object& value) {
    const Text& name = key_of(variable);
    return std::ranges::any_of(later, [&](const Publication& publication) {
        if (publication.saved.get(name).equals(value)) return true;  // nothing changed in between
        publication.saved.set(name, value);
        return publication.wrote.at(variable);
    });
}

void withdraw(const Dict& saved) {
    std::vector<Publication>& live = live_publications();
    auto next =
        std::ranges::find_if(live, [&](const Publication& each) { return each.saved.is(saved); });
    if (next != live.end()) next = live.erase(next);
    const auto place = static_cast<std::size_t>(next - live.begin());

    for (std::size_t variable = 0; variable < variables.size(); ++variable) {
        best_effort([&] {
            const Object value = saved.item(key_of(variable));
            if (hand_on(std::span(live).subspan(std::min(place, live.size())), variable, value))
                return;
            environment::set(variables.at(variable), as<Maybe<Text>>(value));
        });
    }
}

}  // namespace

void set_spawn_variables(const TarvonContext& run) {
    const Object workflow_id = run.workflow_id();
    if (!workflow_id) return;
    restore_spawn_variables(run);  // in case the run is entered again before it has ended

    const std::array values{workflow_id, run.lineage.root_workflow_id.otherwise(workflow_id),
                            run.identity.session_id.otherwise({}),
                            run.identity.user_id.otherwise({})};
    Publication own;
    run.self().set_attr("_prior_spawn_env"_k, own.saved);
    for (std::size_t variable = 0; variable < variables.size(); ++variable) {
        own.saved.set(key_of(variable), environment::get(variables.at(variable)));
    }
    std::vector<std::pair<std::size_t, Text>> removed;
    best_effort([&] {
        for (std::size_t variable = 0; variable < variables.size(); ++variable) {
            if (values.at(variable).is_none()) continue;
            const auto value = as<Text>(values.at(variable));
            Text why = environment::unfit(value);
            // Left as it is, an earlier run's value would link a child to that run.
            environment::set(variables.at(variable), why ? Maybe<Text>() : value);
            own.wrote.at(variable) = true;
            if (why) removed.emplace_back(variable, std::move(why));
        }
    });
    live_publications().push_back(std::move(own));
    // Only now, as a handler may let another run begin or end, which must find this one in place.
    for (const auto& [variable, why] : removed) {
        log::warning("%s is removed for child processes: %s"_k, key_of(variable), why);
    }
}

void restore_spawn_variables(const TarvonContext& run) {
    const Object saved = run.self().attr("_prior_spawn_env"_k, {});
    if (saved.is_none()) return;
    withdraw(as<Dict>(saved));
    run.self().set_attr("_prior_spawn_env"_k, {});
}

void bind_spawn_variables(ContextClass& context) {
    context.def("_set_spawn_env", set_spawn_variables)
        .def("_restore_spawn_env", restore_spawn_variables);
}

}  // namespace tarvon
