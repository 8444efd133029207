#include "platform/client.h"

#include <utility>

#include "host/module.h"
#include "host/runtime.h"

namespace tarvon::client {
namespace {

struct Operation {
    const Text& blocking;
    const Text& awaitable;
};

struct Upload {
    Operation operation;
    const Text& keyword;
};

Upload upload_of(Records kind) {
    switch (kind) {
        case Records::llm_calls:
            return {{"record_llm_calls_sync"_k, "record_llm_calls"_k}, "calls"_k};
        case Records::steps:
            return {{"record_steps_sync"_k, "record_steps"_k}, "steps"_k};
        case Records::scores:
            return {{"record_scores_sync"_k, "record_scores"_k}, "scores"_k};
        case Records::spans:
            break;
    }
    return {{"record_spans_sync"_k, "record_spans"_k}, "spans"_k};
}

/// Holds a context variable at a value while it lives.
class Marked {
public:
    Marked(ContextVariable variable, const Object& value)
        : variable_(std::move(variable)), token_(variable_.set(value)) {}
    ~Marked() {
        best_effort([&] { variable_.reset(token_); });
    }
    Marked(const Marked&) = delete;
    Marked& operator=(const Marked&) = delete;

private:
    ContextVariable variable_;
    Object token_;
};

/// The mark of this thread's blocking send, while it makes one: whether the send is made mid-run.
/// Such a send runs no other task while it lasts, so its thread keeps the mark. It may be made from
/// inside a collection or a finalizer that interrupted the program while it was changing a context
/// variable, and then must set none; here, setting the mark runs no Python code at all.
thread_local std::optional<bool> thread_mark;

/// Holds the mark of this thread's blocking send at a value while it lives, then puts back the one
/// it found, which a send that this one interrupted still needs.
class ThreadMarked {
public:
    explicit ThreadMarked(bool mid_run) noexcept : prior_(std::exchange(thread_mark, mid_run)) {}
    ~ThreadMarked() { thread_mark = prior_; }
    ThreadMarked(const ThreadMarked&) = delete;
    ThreadMarked& operator=(const ThreadMarked&) = delete;

private:
    std::optional<bool> prior_;
};

const Text& named(Form form, const Operation& operation) {
    return form == Form::blocking ? operation.blocking : operation.awaitable;
}

Reply call(const Object& client, Form form, const Operation& operation, const Dict& keywords) {
    return {form, apply(client.attr(named(form, operation)), Tuple(), keywords)};
}

}  // namespace

Object create() { return global("TarvonObserveClient"_k)(); }

Reply check_policy(const Object& client, Form form, const Dict& keywords) {
    return call(client, form, {"check_policy_sync"_k, "check_policy"_k}, keywords);
}

Reply start_run(const Object& client, Form form, const Dict& keywords) {
    return call(client, form, {"start_run_sync"_k, "start_run"_k}, keywords);
}

/// A completion made again for a run carries the verdict that its exit was given, which a client
/// written to the interface's keywords alone is not told.
Reply complete_run(const Object& client, Form form, const Dict& keywords) {
    const Object operation = client.attr(named(form, {"complete_run_sync"_k, "complete_run"_k}));
    if (!keywords.contains("governance_action"_k))
        return {form, apply(operation, Tuple(), keywords)};
    const Object fitted =
        import_from("tarvon_observe.client"_k, "_fitted_completion"_k)(operation, keywords);
    return {form, apply(operation, Tuple(), as<Dict>(fitted))};
}

Task<Object> record(Object client, Form form, Records kind, Moment moment, Object run_id,
                    List records, std::optional<Object> conversation_state) {
    const Upload upload = upload_of(kind);
    const std::array keywords{Field{"run_id"_k, run_id}, Field{upload.keyword, records},
                              Field{"conversation_state"_k, conversation_state.value_or(Object())}};
    const auto given = std::span(keywords).first(conversation_state.has_value() ? 3 : 2);
    // Marked from here, and not by a function of the package around the call: no code but the
    // client's may run between its return and ours, or an interrupt there would hide that the batch
    // was stored, and it would be sent again. A blocking send marks its thread: it may be made from
    // inside a collection, which must set no context variable, since it may have interrupted the
    // program's own change of one. An awaited send marks its task, in whose context the client
    // starts the work; a mark that already stands there, as the unmarked default does for a send at
    // the end, is left as it is.
    std::optional<ThreadMarked> thread_marked;
    std::optional<Marked> marked;
    if (form == Form::blocking) {
        thread_marked.emplace(moment == Moment::mid_run);
    } else {
        const Object mid_run(moment == Moment::mid_run);
        const ContextVariable mark(import_from("tarvon_observe.client"_k, "_mid_run"_k));
        if (!mark.get().is(mid_run)) marked.emplace(mark, mid_run);
    }
    Object answer =
        co_await Reply(form, client.method_by_keyword(named(form, upload.operation), given));
    co_return answer;
}

Object answer_despite(const Error& error) {
    const Object not_stored = import_from("tarvon_observe.errors"_k, "NotStoredError"_k);
    return error.is(not_stored.ptr()) ? error.exception().attr("answer"_k) : Object();
}

void record_event(const Object& client, const Dict& event) {
    client.attr("record_events_sync"_k).call({{"events"_k, List::of(event)}});
}

void write_episodic_memory(const Object& client, Fields keywords) {
    client.attr("write_episodic_memory_sync"_k).call(keywords);
}

void write_semantic_fact(const Object& client, Fields keywords) {
    client.attr("write_semantic_fact_sync"_k).call(keywords);
}

void bind_thread_mark(nb::module_& module) {
    module.def(
        "_thread_mark", [] { return thread_mark ? Object(*thread_mark) : Object(); },
        "Whether this thread's blocking send of records is made mid-run; None while it makes "
        "none.");
}

}  // namespace tarvon::client
