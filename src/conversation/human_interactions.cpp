// Questions put to a person: what was asked, what was answered, and how long that took.

#include "conversation/bindings.h"
#include "conversation/exchange.h"
#include "recording/print_capture.h"

namespace tarvon {
namespace {

// The action becomes part of the name: "approve" gives the span "human_turn:approve" and, through
// exchange_step, the step "io:human_turn:approve". The step previews the response, or the prompt
// when the response is empty.
void record_human_interaction(TarvonContext& run, const Text& prompt, const Text& response,
                              const Text& channel, const Text& action,
                              const Maybe<Number>& elapsed_ms, const Maybe<Dict>& metadata) {
    const Text name = action ? "human_turn:"_k + action : "human_turn"_k;
    const Dict attributes{{"io.direction"_k, "interactive"_k}, {"io.channel"_k, channel}};
    attributes.set_if_true("io.action"_k, action);
    // Merged last, so a caller's key such as "io.channel" replaces the value set above.
    attributes.update(metadata);
    // The clock is read inside this call, after the wait is over. A wait of 3000 ms that ends 4000
    // ms into the run thus has the offset 4000 and the duration 3000.
    buffer_event(
        run, exchange_step(name, "human_interaction"_k, response.otherwise(prompt)),
        {.name = name,
         .kind = "io"_k,
         .duration_ms = elapsed_ms.is_none() ? Object() : Object(Whole::nearest(elapsed_ms)),
         .attributes = attributes,
         .input_data = wrap_if_true("prompt"_k, prompt),
         .output_data = wrap_if_true("response"_k, response)});
}

Whole milliseconds_since(double start_seconds) {
    // The monotonic clock is not moved by changes to the system time. A wait of 1.2346 seconds is
    // 1234.6 ms and is recorded as 1235.
    return Whole::nearest((monotonic_seconds() - start_seconds) * 1000.0);
}

Text input(TarvonContext& run, const Text& prompt, const Text& action) {
    const double start = monotonic_seconds();
    // If reading raises, as at the end of the input, the exception leaves from here and nothing is
    // recorded.
    Text line = as<Text>(builtin("input"_k)(prompt));
    // Taken before the record is built, so that the time covers the wait alone.
    const auto waited_ms = as<Number>(milliseconds_since(start));
    // The person is shown the prompt as given; only the recorded copy loses its escape codes and
    // outer whitespace. The line is recorded and returned unchanged.
    record_human_interaction(run, strip_ansi(prompt).strip(), line, "terminal"_k, action, waited_ms,
                             {});
    return line;
}

// Carries one wait from human_turn to end_turn: `__enter__` sets the start, set_response may fill
// in the reply, and end_turn reads both.
struct HumanTurn {
    HumanTurn(Object context, Text shown, Text where, Text kind, const Maybe<Dict>& details)
        : run(std::move(context)),
          prompt(std::move(shown)),
          channel(std::move(where)),
          action(std::move(kind)),
          metadata(details.or_empty()) {}

    // Held as a Python object, which keeps the context alive as long as the turn and lets end_turn
    // call its method by name.
    Object run;
    Text prompt;
    Text channel;
    Text action;
    Dict metadata;
    // Unset until set_response is called. A turn that ends without a reply is recorded with an
    // empty response, so its output is None and its preview shows the prompt.
    Maybe<Text> response;
    Real start;
};

// The exception arguments are ignored, so a block that raises is recorded in the same way as one
// that ends normally.
NeverSuppresses end_turn(const HumanTurn& turn, const Object& /*exc_type*/,
                         const Object& /*exc_val*/, const Object& /*exc_tb*/) {
    // The call goes through the Python attribute, so an override in a subclass is honoured. The
    // keys must match the argument names given in bind_human_interactions.
    turn.run.attr("record_human_interaction"_k)
        .call({{"prompt"_k, turn.prompt},
               {"response"_k, turn.response.or_empty()},
               {"channel"_k, turn.channel},
               {"action"_k, turn.action},
               {"elapsed_ms"_k, milliseconds_since(turn.start)},
               {"metadata"_k, turn.metadata}});
    // A true result from `__exit__` would swallow the exception.
    return Object(false);
}

// A turn that is kept on its own run forms a cycle, which clearing the run's dictionary breaks.
int traverse_turn(PyObject* self, visitproc visit, void* arg) {
    // The collector must be shown each reference that can lead back to the turn. Those are the run
    // and the metadata; the other fields are text or a number. A new field that can hold arbitrary
    // Python objects has to be added here.
    return traverse_instance<HumanTurn>(self, visit, arg,
                                        [](const HumanTurn& turn, const auto& each) {
                                            each(turn.run);
                                            each(turn.metadata);
                                        });
}

void bind_human_turn(Module& module) {
    // The empty last entry marks the end of the slot list.
    const PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(traverse_turn)}, {}};
    nb::class_<HumanTurn>(module, "HumanTurn", nb::type_slots(slots),
                          "A wait for a person, timed by a `with` block and recorded when it ends.")
        .def(nb::init<Object, Text, Text, Text, Maybe<Dict>>(), "ctx"_a, "prompt"_a, "channel"_a,
             "action"_a, "metadata"_a, "Use `TarvonContext.human_turn`, which has defaults.")
        .def(
            "set_response", [](HumanTurn& turn, const Text& response) { turn.response = response; },
            "response"_a, "Give the person's reply. The last one given stands.")
        .def(
            "__enter__",
            [](HumanTurn& turn) -> HumanTurn& {
                turn.start = monotonic_seconds();
                // The same turn is returned, not a copy, so that set_response on the `as` target
                // reaches the object that end_turn reads.
                return turn;
            },
            nb::rv_policy::none, "Start the clock.")
        .def("__exit__", end_turn, "exc_type"_a, "exc_val"_a, "exc_tb"_a,
             "Record the interaction. An exception from the block goes on.")
        .def_rw("_ctx", &HumanTurn::run)
        .def_rw("_prompt", &HumanTurn::prompt)
        .def_rw("_channel", &HumanTurn::channel)
        .def_rw("_action", &HumanTurn::action)
        .def_rw("_metadata", &HumanTurn::metadata)
        .def_rw("_response", &HumanTurn::response)
        .def_rw("_start", &HumanTurn::start);
}

HumanTurn human_turn(const TarvonContext& run, const Text& prompt, const Text& channel,
                     const Text& action, const Maybe<Dict>& metadata) {
    return {run.self(), prompt, channel, action, metadata};
}

}  // namespace

void bind_human_interactions(Module& module, ContextClass& context) {
    // The class has to be registered before human_turn can hand a HumanTurn to Python.
    bind_human_turn(module);
    context
        .def("record_human_interaction", record_human_interaction, "prompt"_a = "",
             "response"_a = "", "channel"_a = "terminal", "action"_a = "",
             "elapsed_ms"_a = nb::none(), "metadata"_a = nb::none(),
             "Record an exchange with a person that the caller has timed itself.")
        .def("input", input, "prompt"_a = "", nb::kw_only(), "action"_a = "input",
             "Read a line like the built-in `input`, and record the exchange.")
        .def("human_turn", human_turn, "prompt"_a = "", "channel"_a = "terminal", "action"_a = "",
             "metadata"_a = nb::none(),
             "Return a `with` block that times a wait for a person on any channel.")
        .def_static("_strip_ansi", strip_ansi, "text"_a);
}

}  // namespace tarvon
