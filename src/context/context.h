// `TarvonContext`: the state of one run, grouped by concern. Its operations are free functions in
// the folders above; attributes.cpp gives each field its Python name.
//
// Buffers, counters, totals and signals change only under a `Hold`. Fields typed `Object` hold
// whatever a caller or the control plane gave.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "host/containers.h"
#include "host/lock.h"
#include "host/log.h"
#include "host/numbers.h"
#include "host/runtime.h"
#include "platform/client.h"

namespace tarvon {

struct Identity {
    Object agent_name;
    Object workflow_name;
    Object inputs;
    Dict metadata;
    Object session_id;
    Object user_id;
    Object user_group;
    Object interaction_mode;
};

struct Governance {
    Flag enforce_policy;
    Flag mid_execution;
    Flag auto_grounding;
    Object on_policy_block;
    Flag code_review_required = false;
    Flag blocked = false;
    Object block_reason = Text();
    List timeline{};  // policy checks and approvals; never uploaded
};

/// Records waiting to leave. Its list is changed in place, never replaced: the span processor
/// appends to one without the lock.
struct Buffer {
    List records{};
    List handed_over{};  // still in `records`, but sent at the end of the run: never sent again

    List unsent() const { return records.without(handed_over); }
};

struct Outbox : Buffer {
    explicit Outbox(client::Records held) : kind(held) {}
    client::Records kind;
};

struct Buffers {
    Outbox llm_calls{client::Records::llm_calls};
    Outbox steps{client::Records::steps};
    Outbox scores{client::Records::scores};
    Outbox spans{client::Records::spans};
    Buffer captures;  // other libraries' spans, waiting to be merged into `spans`
    Whole last_position;

    std::array<Outbox*, 4> outboxes() { return {&llm_calls, &steps, &scores, &spans}; }
    std::array<Buffer*, 5> all() { return {&llm_calls, &steps, &scores, &spans, &captures}; }
};

/// Records that one sender has borrowed from a buffer. See batch.h.
struct Loan {
    Buffer* buffer;
    List records;
    bool left_in_buffer;
    Py_ssize_t place = 0;      // how many older records have gone back ahead of these
    std::thread::id sender{};  // set once they are in flight
    Form form = Form::blocking;
    Object left_to_the_end{};  // what the run's exit left, once it stopped waiting for this send
};

struct Delivery {
    std::vector<std::shared_ptr<Loan>> loans;
    int closers = 0;  // exits and finalizers at work; flushes stand down for them
    // Where the end of the process completes the run, if it does, while the run's thread may go on.
    std::thread::id ending_on{};
    bool overdue = false;  // a flush left records behind since the last sweep
    unsigned epoch = fork_epoch();
    bool inherited = false;  // this process is a fork of the one that started the run
};

/// How an exit that was cut short meant its run to end, for the finalizer to complete it so.
/// Unless the exit says otherwise, as for a run that is still open when the process ends.
struct Ending {
    Text status = "interrupted"_k;
    Text error = "process interrupted before run completion (atexit/SIGTERM)"_k;
    Text error_type = "Interrupted"_k;
    Dict verdict{};  // the governance keywords that the completion carries, if any
};

struct Totals {
    Whole tokens_in;
    Whole tokens_out;
    Real cost;
    Whole llm_calls;

    /// Added as Python integers: the two may each fit in 64 bits while their sum does not.
    Object tokens() const { return add(tokens_in, tokens_out); }

    /// All or nothing: an overflow leaves every total as it was.
    Totals& operator+=(const Totals& more) {
        return *this = {tokens_in + more.tokens_in, tokens_out + more.tokens_out, cost + more.cost,
                        llm_calls + more.llm_calls};
    }
};

struct Trace {
    Object span;
    Object token;
    Text trace_id;
    Text span_id;
};

struct Clocks {
    Real start_ms;
    Real start_wall_ms;
};

struct Lineage {
    Object parent;
    Object parent_run;  // the parent's run info at entry: the run of its context that this is in
    Object root_workflow_id = Text();
    Object parent_step_at_start;
    Object parent_stack_token;
    Object context_token;
};

struct Annotations {
    Dict tags;
    Dict metadata;
    Dict integrations;
};

struct Redaction {
    Flag applied;
    Object function;
};

struct Conversation {
    Whole user_turns;
    Whole message_count;
    Whole assistant_turns;
    Whole tool_results;
    Whole tokens_used;
    Real utilization_pct;
    Text system_prompt_hash;
    Text last_user_message_hash;
    Text last_agent_response_hash;
};

struct Audit {
    static constexpr int default_max_entries = 500;

    Object min_level = +log::info_level;
    Object max_entries = default_max_entries;
    Object capture_stdout = false;
    Object log_inputs = true;
    Object log_outputs = true;
    Object log_steps = true;
    Object log_tool_calls = true;
    Whole entry_count;
    Object owns_print;
};

/// What policies judge. None of it is ever emptied.
struct Signals {
    Set tools_used;
    List code_executions;
    List communications;
    List data_accesses;
    List network_requests;
    Dict scope_impacts{{"records_modified"_k, 0},
                       {"records_deleted"_k, 0},
                       {"files_changed"_k, 0},
                       {"transaction_total"_k, 0.0},
                       {"api_writes"_k, 0}};
    List grounding;
    List retrieval_results;
    double relevance_sum = 0.0;  // over the retrieval results that scored above zero
    int relevance_count = 0;
    List decisions;
    Whole reasoning_depth;
    List bias_flags;
    List delegations;
    Whole delegation_depth;
    Whole concurrent_delegates;
    Flag is_delegate;
    Text parent_agent;
    Dict privacy;
    List intermediate_outputs;
    Text output_text;
    List emitted;
    List pending_actions;
    Text prompt_name;
    List domain_intents;
    bool in_metadata = false;  // a breach or an erasure request was written to the run's metadata
};

struct Memory {
    Dict state;
    List writes;
    List recalls;
};

class TarvonContext {
public:
    TarvonContext(PyObject* instance, Identity who, Governance rules, Object control_plane)
        : identity(std::move(who)),
          governance(std::move(rules)),
          client(std::move(control_plane)),
          instance_(instance) {}
    ~TarvonContext();
    TarvonContext(const TarvonContext&) = delete;
    TarvonContext& operator=(const TarvonContext&) = delete;

    /// The Python object that this state lives in. Attributes that the constructor does not
    /// create, such as the surface gates' flags, are in its `__dict__`.
    Object self() const { return Object::borrow(instance_); }

    /// The state inside a constructed `TarvonContext`; null for any other object.
    static TarvonContext* inside(const Object& object) noexcept;

    /// The control plane's ids for the run; empty text before it has started.
    Object run_id() const { return run_info ? run_info.attr("run_id"_k) : Text(); }
    Object workflow_id() const { return run_info ? run_info.attr("workflow_id"_k) : Text(); }

    /// Whole milliseconds since entry; 0 before it.
    Whole elapsed_ms() const {
        return clocks.start_ms == 0.0 ? Whole() : Whole::truncate(monotonic_ms() - clocks.start_ms);
    }

    Identity identity;
    Governance governance;
    Object client;
    Object run_info;
    Flag finalized;
    bool open = false;           // from the start of an entry to the start of its exit
    bool leaving = false;        // from the start of an exit to its end
    std::optional<Ending> owed;  // its exit was cut short, and left the completion to the finalizer
    Object result = Dict();
    Buffers buffers;
    Delivery delivery;
    Totals totals;
    Dict unpaired_auto_calls;
    Trace trace;
    Clocks clocks;
    Lineage lineage;
    Annotations annotations;
    Redaction redaction;
    Conversation conversation;
    Audit audit;
    Signals signals;
    Memory memory;
    Lock lock;

private:
    PyObject* instance_;
};

/// Holds the run's lock; see host/lock.h for what may not be done meanwhile. A function that needs
/// the lock held takes one of these.
class Hold {
public:
    explicit Hold(TarvonContext& held) : run(held), section_(held.lock) { notice_fork(); }
    Hold(TarvonContext& held, std::nothrow_t never_wait)
        : run(held), section_(held.lock, never_wait) {
        notice_fork();
    }

    /// Takes the next run-wide position.
    Whole next_position() const { return run.buffers.last_position += 1; }

    TarvonContext& run;

private:
    void notice_fork() const {
        if (run.delivery.epoch != fork_epoch()) disown_inherited_records();
    }
    void disown_inherited_records() const;

    CriticalSection section_;
};

/// The records that a buffer holds now, to be read at leisure.
inline List snapshot(TarvonContext& run, const Buffer& buffer) {
    const Hold hold(run);
    return buffer.records.copy();
}

inline Totals current_totals(TarvonContext& run) {
    const Hold hold(run);
    return run.totals;
}

}  // namespace tarvon
