// The bound on the spans sent at exit. A cut keeps the root, the high-signal kinds and the errors,
// then the beginning, the end and an even stride through the middle of the rest.

#include "flush/bindings.h"
#include "flush/flush.h"
#include "host/environment.h"

namespace tarvon {
namespace {

constexpr int default_cap = 50'000;

using Choice = std::vector<bool>;  // for each span, whether it stays

/// Chooses `budget` of the candidates, which are more than that.
void sample(const std::vector<std::size_t>& candidates, std::size_t budget, Choice& kept) {
    const std::size_t head = std::max<std::size_t>(1, budget / 4);
    const std::size_t tail = std::min(head, budget - head);
    const std::size_t from_middle = budget - head - tail;
    const std::size_t middle = candidates.size() - head - tail;

    for (std::size_t i = 0; i < head; ++i) kept[candidates[i]] = true;
    for (std::size_t i = 0; i < tail; ++i) kept[candidates[head + middle + i]] = true;
    for (std::size_t i = 0; i < from_middle; ++i) {
        kept[candidates[head + i * (middle / from_middle)]] = true;
    }
}

/// The span's kind, or empty text when it has none.
Text own_kind(const Object& span) {
    const Object kind = as<Dict>(span).get("kind"_k);
    return is_a<Text>(kind) ? as<Text>(kind) : Text();
}

/// The kind that a dropped span counts under.
Text kind_of(const Object& span) { return own_kind(span).otherwise("custom"_k); }

bool has_kept_kind(const Object& span, const Set& always_kept) {
    const Text kind = own_kind(span);
    return kind && always_kept.contains(kind);
}

Choice choose(const std::vector<Object>& spans, std::size_t cap, const Set& always_kept) {
    Choice kept(spans.size());
    std::vector<std::size_t> candidates;
    std::size_t budget = cap;
    for (std::size_t index = 0; index < spans.size() && budget > 0; ++index) {
        const Object& span = spans[index];
        if (index == 0 || has_kept_kind(span, always_kept) || span.get("status"_k) == "error"_k) {
            kept[index] = true;
            --budget;
        } else {
            candidates.push_back(index);
        }
    }
    if (budget > 0) sample(candidates, budget, kept);
    return kept;
}

/// Cuts the unsent spans to `cap`, and returns how many of each kind were dropped.
Dict cut(const Hold& hold, const List& unsent, std::size_t cap, const Set& always_kept) {
    const std::vector<Object> spans = elements(unsent);
    const Choice kept = choose(spans, cap, always_kept);

    const List survivors;
    Dict dropped_by_kind;
    for (std::size_t index = 0; index < spans.size(); ++index) {
        if (kept[index]) {
            survivors.append(spans[index]);
        } else {
            const Text kind = kind_of(spans[index]);
            dropped_by_kind.set(kind, add(dropped_by_kind.get(kind, 0), 1));
        }
    }
    const List& buffer = hold.run.buffers.spans.records;
    survivors.extend(buffer.without(unsent));
    buffer.assign(survivors);
    return dropped_by_kind;
}

/// The kinds that are always kept, as plain text: testing a kind under the lock then runs no code
/// of a caller's own text type. Anything else could never equal a kind.
Set kinds_kept_always(const TarvonContext& run) {
    const Set kinds;
    for (const Object& kind : elements(run.self().attr("_ALWAYS_KEEP_KINDS"_k))) {
        if (is_a<Text>(kind)) kinds.add(as<Text>(kind));
    }
    return kinds;
}

Object cap_from_environment() {
    const Object setting = environment::get("TARVON_MAX_SPANS_PER_RUN");
    return best_effort([&] { return builtin("int"_k)(setting); }, default_cap);
}

}  // namespace

void enforce_span_cap(TarvonContext& run) {
    const Py_ssize_t cap = clamp_to_index(global("_MAX_SPANS_PER_RUN"_k));
    if (cap <= 0 || run.buffers.spans.records.size() <= cap) return;

    const Set always_kept = kinds_kept_always(run);
    Py_ssize_t buffered = 0;
    Object dropped_by_kind;
    {
        const Hold hold(run);
        const List unsent = run.buffers.spans.unsent();
        buffered = unsent.size();
        if (buffered <= cap) return;
        dropped_by_kind = cut(hold, unsent, static_cast<std::size_t>(cap), always_kept);
    }

    best_effort([&] {
        run.result.set_item("_span_cap_hit"_k, Dict{{"buffered"_k, buffered},
                                                    {"kept"_k, cap},
                                                    {"dropped"_k, buffered - cap},
                                                    {"cap"_k, cap},
                                                    {"dropped_by_kind"_k, dropped_by_kind},
                                                    {"strategy"_k, "priority_sampled"_k}});
    });
    log::warning(
        "[tarvon] span cap hit for run %s: buffered %d, kept %d (all high-signal kinds + errors + "
        "sampled head/tail/middle), dropped %d %s. Raise TARVON_MAX_SPANS_PER_RUN or split the run "
        "to capture everything."_k,
        run.run_id(), buffered, cap, buffered - cap, dropped_by_kind);
}

void bind_span_cap(ContextClass& context) {
    set_global("_MAX_SPANS_PER_RUN"_k, cap_from_environment());
    const Tuple kinds = Tuple::of("agent"_k, "llm"_k, "governance"_k, "memory"_k, "prompt"_k,
                                  "handoff"_k, "a2a_message"_k);
    adopt(context).set_attr("_ALWAYS_KEEP_KINDS"_k, builtin("frozenset"_k)(kinds));
    context.def("_enforce_span_cap", enforce_span_cap);
}

}  // namespace tarvon
