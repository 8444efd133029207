// The calls made on a run's control-plane client. Every argument goes by keyword, and the order of
// the keywords is part of the contract. Never called with the run's lock held.
#pragma once

#include <optional>

#include "host/binding.h"
#include "host/containers.h"
#include "host/task.h"

namespace tarvon::client {

enum class Records { llm_calls, steps, scores, spans };

/// A new client of the package's default kind.
Object create();

Reply check_policy(const Object& client, Form form, const Dict& keywords);
Reply start_run(const Object& client, Form form, const Dict& keywords);
Reply complete_run(const Object& client, Form form, const Dict& keywords);

/// When records are sent: while the run goes on, when the agent waits for the send and a failed
/// one leaves them to a later send, or as it ends, when nothing comes later.
enum class Moment { mid_run, end };

/// A `conversation_state`, even one that is None, asks the control plane for a verdict. The
/// moment reaches the package's client as a mark beside the call, and no other client.
Task<Object> record(Object client, Form form, Records kind, Moment moment, Object run_id,
                    List records, std::optional<Object> conversation_state);

/// The answer that came with the error of a send that the client could not store
/// (`NotStoredError`), or None. Either way the records did not arrive.
Object answer_despite(const Error& error);

/// `_thread_mark`, by which the package's client reads the mark of a blocking send.
void bind_thread_mark(nb::module_& module);

void record_event(const Object& client, const Dict& event);
void write_episodic_memory(const Object& client, Fields keywords);
void write_semantic_fact(const Object& client, Fields keywords);

}  // namespace tarvon::client
