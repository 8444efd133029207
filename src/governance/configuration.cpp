/*
 * Turns the metadata of a run's pre-execution evaluations into settings on the run. Both appliers
 * go through one filter that walks the evaluations in list order and hands over the metadata of
 * those in the wanted category. Audit settings are overwritten as the walk goes on, while the
 * review flag for code is only ever switched on. The evaluations must be set on the run before
 * either applier is called.
 */
#include "governance/configuration.h"

#include "governance/bindings.h"

namespace tarvon {
namespace {

/// In list order, so that a later, more specific policy wins.
template <class Apply>
void for_each_metadata(const TarvonContext& run, const Text& category, const Apply& apply) {
    // An evaluation without metadata is passed on as an empty dict, so the callbacks can look up
    // keys without a test.
    for (const Object& evaluation : elements(pre_execution_evaluations(run))) {
        if (evaluation.get("category"_k) == category) apply(evaluation.get("metadata"_k, Dict()));
    }
}

/// A value without a truth fails here, and not once the run is published or while it is being left.
Object switch_in(const Object& settings, const Text& name, bool fallback) {
    Object value = settings.get(name, fallback);
    // The converted value is dropped, because only the exception that the conversion may raise
    // matters. The caller gets the value as it was given: 1 stays 1.
    std::ignore = static_cast<bool>(value);
    return value;
}

}  // namespace

void apply_audit_log_config(TarvonContext& run) {
    Audit& audit = run.audit;
    for_each_metadata(run, "audit"_k, [&](const Object& metadata) {
        // A log config replaces all three settings, with defaults for the keys it lacks. If one
        // policy asks for "debug" and a later one gives only `max_log_entries`, the level ends at
        // INFO.
        if (const Object config = metadata.get("log_config"_k)) {
            const Text level = as<Text>(config.get("min_log_level"_k, "INFO"_k)).upper();
            // The name was put in upper case to match the map's keys, and a name that is not in
            // the map gives the info level.
            audit.min_level = run.self().attr("_LOG_LEVEL_MAP"_k).get(level, +log::info_level);
            audit.max_entries = config.get("max_log_entries"_k, Audit::default_max_entries);
            audit.capture_stdout = switch_in(config, "capture_stdout"_k, false);
        }
        // The rules are independent of the log config: metadata may carry either or both. A rule
        // that is not named is on.
        if (const Object rules = metadata.get("audit_rules"_k)) {
            audit.log_inputs = switch_in(rules, "log_inputs"_k, true);
            audit.log_outputs = switch_in(rules, "log_outputs"_k, true);
            audit.log_steps = switch_in(rules, "log_steps"_k, true);
            audit.log_tool_calls = switch_in(rules, "log_tool_calls"_k, true);
        }
    });
}

void apply_code_execution_config(TarvonContext& run) {
    for_each_metadata(run, "code-execution"_k, [&](const Object& metadata) {
        // One evaluation that requires review is enough, and a later one without the key does not
        // undo it.
        if (metadata.get("require_review"_k)) run.governance.code_review_required = true;
    });
}

void bind_configuration(ContextClass& context) {
    // `apply_audit_log_config` finds the map by this attribute name through the run's Python
    // object, so the name and the upper-case keys must stay as they are.
    adopt(context).set_attr("_LOG_LEVEL_MAP"_k, Dict{{"DEBUG"_k, +log::debug_level},
                                                     {"INFO"_k, +log::info_level},
                                                     {"WARNING"_k, +log::warning_level},
                                                     {"ERROR"_k, +log::error_level},
                                                     {"CRITICAL"_k, +log::critical_level}});
    context.def("_apply_audit_log_config", apply_audit_log_config)
        .def("_apply_code_execution_config", apply_code_execution_config);
}

}  // namespace tarvon
