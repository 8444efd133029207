#include "platform/imports.h"

#include "host/error.h"
#include "host/log.h"
#include "host/module.h"

namespace tarvon {
namespace {

void bind_from(const Text& module, std::initializer_list<Text> names) {
    for (const Text& name : names) set_global(name, import_from(module, name));
}

/// The package's modules that operations find by name only as they call them (`package.h`) are
/// loaded now, so that no run loads one. A daemon thread that the interpreter's end stops in the
/// middle of a load holds that module's lock for good, and a run that a finalizer then opens, in
/// the last collection, would wait for it. A module that is missing is done without, as at a call.
void load_the_modules_found_at_call_time() {
    for (const Text& module :
         {"tarvon_observe.instrumentors._context_var"_k, "tarvon_observe.decisions.surface_gate"_k,
          "tarvon_observe.decisions.local_eval"_k, "tarvon_observe._deadline"_k,
          "tarvon_observe.utils.exception_attrs"_k}) {
        best_effort([&] { import_module(module); });
    }
}

}  // namespace

void bind_imports() {
    for (const Text& module : {"logging"_k, "threading"_k, "time"_k, "uuid"_k}) {
        set_global(module, import_module(module));
    }
    set_global("_traceback_mod"_k, import_module("traceback"_k));
    set_global("_os"_k, import_module("os"_k));
    set_global("_builtins"_k, import_module("builtins"_k));
    bind_from("contextlib"_k, {"contextmanager"_k});
    bind_from("contextvars"_k, {"ContextVar"_k, "Token"_k});
    bind_from("typing"_k, {"Any"_k, "Optional"_k});

    bind_from("tarvon_observe.client"_k, {"TarvonObserveClient"_k});
    bind_from("tarvon_observe.cost"_k, {"estimate_cost"_k});
    bind_from("tarvon_observe.errors"_k, {"PolicyViolationError"_k});
    bind_from("tarvon_observe.tracing._compat"_k, {"_HAS_OTEL"_k, "NoOpSpan"_k});
    // Its other names are read at each use, some of them for each record.
    set_global("_tracing_compat"_k, import_module("tarvon_observe.tracing._compat"_k));
    bind_from("tarvon_observe.tracing.attributes"_k, {"TarvonAttributes"_k});
    bind_from(
        "tarvon_observe.tracing.spans"_k,
        {"_infer_provider"_k, "start_agent_span"_k, "start_decision_span"_k,
         "start_governance_span"_k, "start_llm_span"_k, "start_reasoning_span"_k,
         "start_retrieval_span"_k, "start_retry_span"_k, "start_step_span"_k, "start_tool_span"_k});
    bind_from("tarvon_observe.types"_k, {"PolicyCheckResult"_k, "RunInfo"_k});
    load_the_modules_found_at_call_time();
    remember_loaded_modules();

    set_global("logger"_k, global("logging"_k).method("getLogger"_k, "tarvon_observe.context"_k));
    log::escape_tracebacks(global("logger"_k));
}

}  // namespace tarvon
