// The layouts of the records that several operations make, and the one way an event is buffered.
// Key names and key order are the wire format.
#pragma once

#include "context/context.h"

namespace tarvon {

struct Step {
    Text name;
    Dict output;
};

struct Span {
    Object name;
    Object kind;
    Object status = "ok"_k;
    Object duration_ms{};
    Object attributes = Dict();
    Object input_data{};
    Object output_data{};
};

/// When in the run a record is made, and inside which container.
struct Moment {
    Whole start_offset_ms;
    Object parent_position;
};

/// Reads the clock, so it comes before the lock is taken.
Moment now(const TarvonContext& run);

Dict step_record(const Step& step, const Object& position);
Dict span_record(const Span& span, const Object& position, const Moment& moment);

/// The payload `{key: value}`, or None when the value is empty.
inline Maybe<Dict> wrap_if_true(const Text& key, const Object& value) {
    return value ? Dict{{key, value}} : Maybe<Dict>();
}

/// The "events" of a span that ended with an exception.
List exception_events(const Object& type_name, const Object& message, const Text& stack_trace);

/// Buffers an event that is a step and nothing else.
void buffer_step(const Hold& hold, const Step& step);

/// Buffers an event that is a span and nothing else, and returns its record.
Dict buffer_span(const Hold& hold, const Span& span, const Moment& moment);

/// Buffers a step and a span under one position.
void buffer_event(const Hold& hold, const Step& step, const Span& span, const Object& position,
                  const Moment& moment);

/// Buffers a step and a span under the next position, which it returns. `also` runs first, under
/// the same hold of the lock, for whatever else the event changes.
template <class Also = void (*)()>
Object buffer_event(TarvonContext& run, const Step& step, const Span& span, Also also = [] {}) {
    const Moment moment = now(run);
    const Hold hold(run);
    also();
    Object position = hold.next_position();
    buffer_event(hold, step, span, position, moment);
    return position;
}

void record_score(TarvonContext& run, const Text& name, const Object& value, const Text& data_type,
                  const Text& comment);

/// Records a numeric score that an operation worked out itself, to four decimal places.
void record_derived_score(TarvonContext& run, const Text& name, double value,
                          const Text& comment = {});

/// The sum of the numbers, in order, over their count.
double mean(const List& numbers);

}  // namespace tarvon
