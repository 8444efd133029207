/*
 * Builds the dictionaries for steps, spans and scores and appends them to the run's buffers. A
 * function that is given a Hold relies on its caller for the lock, while record_score takes the
 * lock itself. Positions come from the Hold, one for each event, and an event that is both a step
 * and a span carries the same position in both records.
 */
#include "context/records.h"

#include "context/lineage.h"
#include "host/text_form.h"

namespace tarvon {

Moment now(const TarvonContext& run) { return {run.elapsed_ms(), current_step_position()}; }

Dict step_record(const Step& step, const Object& position) {
    return {{"step_name"_k, step.name}, {"output"_k, step.output}, {"position"_k, position}};
}

// Each key is written even when the span has no value for it, so a span without a duration still
// has "duration_ms", as None.
Dict span_record(const Span& span, const Object& position, const Moment& moment) {
    static Mould mould;
    return mould.cast({
        {"name"_k, span.name},
        {"kind"_k, span.kind},
        {"status"_k, span.status},
        {"duration_ms"_k, span.duration_ms},
        {"position"_k, position},
        {"start_offset_ms"_k, moment.start_offset_ms},
        {"parent_position"_k, moment.parent_position},
        {"attributes"_k, span.attributes},
        {"input_data"_k, span.input_data},
        {"output_data"_k, span.output_data},
    });
}

List exception_events(const Object& type_name, const Object& message, const Text& stack_trace) {
    const Dict attributes{{"exception.type"_k, type_name},
                          {"exception.message"_k, message},
                          {"exception.stacktrace"_k, stack_trace}};
    return List::of(Dict{{"name"_k, "exception"_k}, {"attributes"_k, attributes}});
}

void buffer_step(const Hold& hold, const Step& step) {
    hold.run.buffers.steps.records.append(step_record(step, hold.next_position()));
}

Dict buffer_span(const Hold& hold, const Span& span, const Moment& moment) {
    Dict record = span_record(span, hold.next_position(), moment);
    hold.run.buffers.spans.records.append(record);
    return record;
}

// Draws no position of its own. The caller chooses it, as record_user_message does when it passes
// 0 to put the message at the start.
void buffer_event(const Hold& hold, const Step& step, const Span& span, const Object& position,
                  const Moment& moment) {
    hold.run.buffers.steps.records.append(step_record(step, position));
    hold.run.buffers.spans.records.append(span_record(span, position, moment));
}

void record_score(TarvonContext& run, const Text& name, const Object& value, const Text& data_type,
                  const Text& comment) {
    const Dict score{{"name"_k, name}, {"data_type"_k, data_type}, {"comment"_k, comment}};
    // Conversion comes before the append, so a value that cannot become a float raises and leaves
    // no score behind.
    if (data_type == "numeric"_k) {
        score.set("numeric_value"_k, to_float(value));
    } else if (data_type == "boolean"_k) {
        // The truth of the value decides, so 0 is stored as 0.0 with "false" and 5 as 1.0 with
        // "true".
        const bool truth = static_cast<bool>(value);
        score.set("numeric_value"_k, truth ? 1.0 : 0.0);
        score.set("string_value"_k, truth ? "true"_k : "false"_k);
    } else {
        score.set("string_value"_k, text_form(value));
    }
    // The lock is taken only now, so that no conversion of the caller's value runs under it.
    const Hold hold(run);
    run.buffers.scores.records.append(score);
}

void record_derived_score(TarvonContext& run, const Text& name, double value, const Text& comment) {
    // A value of 2.0 / 3 is stored as 0.6667.
    record_score(run, name, round_to(value, 4), "numeric"_k, comment);
}

double mean(const List& numbers) {
    double sum = 0.0;
    double count = 0.0;
    for (const Object& number : numbers) {
        sum += as<Real>(number);
        ++count;
    }
    return sum / count;
}

}  // namespace tarvon
