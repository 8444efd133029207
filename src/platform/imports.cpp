#include "platform/imports.h"

#include "host/log.h"
#include "host/module.h"

namespace tarvon {
namespace {

void bind_from(const Text& module, std::initializer_list<Text> names) {
    for (const Text& name : names) set_global(name, import_from(module, name));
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

    set_global("logger"_k, global("logging"_k).method("getLogger"_k, "tarvon_observe.context"_k));
    log::escape_tracebacks(global("logger"_k));
}

}  // namespace tarvon
