#include "recording/payloads.h"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_set>

#include "host/environment.h"
#include "host/json.h"
#include "host/module.h"
#include "host/text_form.h"
#include "host/walk.h"
#include "platform/package.h"
#include "recording/bindings.h"

namespace tarvon {
namespace {

Text placeholder_for(const Object& value) {
    return concat("<unserializable: "_k, value.class_name(), ">"_k);
}

/// The text form of a key that JSON cannot carry, numbered if it would displace another entry.
Text text_key(const Object& key, const Dict& original, const Dict& rebuilt) {
    Text text = best_effort<Text>([&] { return text_form(key); }, placeholder_for(key));
    while (original.contains(text) || rebuilt.contains(text))
        text = concat(text, "#"_k, rebuilt.size());
    return text;
}

/// Makes a value representable as JSON in one pass. Whatever `json.dumps` would take as it stands
/// comes back as the very same object. A part that appears in several places is converted once.
class JsonConverter {
public:
    Object convert(const Object& value) {
        if (is_json_scalar(value)) {
            walk_.take();
            return value;
        }
        return walk_.visit(value, dump_limit(), [&] { return convert_inside(value); });
    }

private:
    // An object may dump to itself, or to ever new ones as a mock does. Dumps are followed as far
    // as the recursion limit lets the walk descend; once they have proved endless there, the rest
    // of that object's dumps are followed only a little way, or every branch would be followed as
    // far. What lies beyond the object is followed as before. A dump that gives another object to
    // dump, rather than the data of one, is followed only so far in a row: a mock makes a new one
    // at each step, and each costs it more than the one before.
    static constexpr std::size_t deepest_after_runaway = 4;
    static constexpr std::size_t longest_run_of_objects = 100;

    /// An object being dumped, and what its dump gave. That is held here, in the stead of a
    /// container: another dump may give the same object, which the walk must then know it can meet
    /// again.
    struct Dump {
        PyObject* object;
        std::size_t run_of_objects;  // of the dumps before it that each gave the next object
        Object result{};
    };

    Object convert_inside(const Object& value) {
        const Walk::Level level(walk_);
        if (is_a<Dict>(value)) {
            if (!walk_.enter(value)) return Walk::cut();
            return convert_entries(Dict::from(value));
        }
        if (is_a<List>(value) || is_a<Tuple>(value)) {
            if (!walk_.enter(value)) return Walk::cut();
            return convert_items(value);
        }
        walk_.take();
        return convert_object(value);
    }

    Object convert_entries(const Dict& dictionary) {
        std::vector<Field> entries = dictionary.entries();
        bool changed = false;
        std::size_t kept = 0;
        while (kept < entries.size() && !walk_.exhausted()) {
            auto& [key, item] = entries[kept++];
            const auto vouched = Walk::vouch_for(dictionary, item);
            changed |= replace(item, convert(item)) || !is_json_scalar(key);
        }
        changed |= kept < entries.size();
        if (!changed) return dictionary;

        Dict rebuilt;
        for (const auto& [key, item] : std::span(entries).first(kept)) {
            rebuilt.set(is_json_scalar(key) ? key : Object(text_key(key, dictionary, rebuilt)),
                        item);
        }
        return rebuilt;
    }

    Object convert_items(const Object& sequence) {
        std::vector<Object> items = elements(sequence);
        bool changed = false;
        std::size_t kept = 0;
        while (kept < items.size() && !walk_.exhausted()) {
            Object& item = items[kept++];
            changed |= replace(item, convert(item));
        }
        if (kept < items.size()) return List(std::span(items).first(kept));
        return changed ? List(items) : sequence;
    }

    Object convert_object(const Object& value) {
        std::optional<Object> converted;
        try_finally(
            [&] {
                const bool given_by_a_dump = !dumps_.empty() && dumps_.back().result.is(value);
                dumps_.push_back(
                    {value.ptr(), given_by_a_dump ? dumps_.back().run_of_objects + 1 : 0});
                walk_.stand_at(static_cast<int>(dumps_.size()));
                for (const Text& method : {"model_dump"_k, "dict"_k}) {
                    if (converted || !value.has_attr(method)) continue;
                    converted = convert_dump(value, method);
                }
            },
            [&] {
                dumps_.pop_back();
                walk_.stand_at(static_cast<int>(dumps_.size()));
                if (runaway_from_ >= dumps_.size()) runaway_from_ = no_runaway;
            });
        if (converted) return *converted;
        return walk_.exhausted() ? Walk::cut() : placeholder_for(value);
    }

    /// Nothing when the dump, or its conversion, fails.
    std::optional<Object> convert_dump(const Object& value, const Text& method) {
        if (dumps_.size() > static_cast<std::size_t>(dump_limit()) ||
            dumps_.back().run_of_objects >= longest_run_of_objects) {
            note_runaway();
            return std::nullopt;
        }
        // What a dump gives is new on every walk, so it counts as made.
        if (!walk_.spend()) return std::nullopt;
        std::optional<Object> converted;
        const Failure failure = attempt([&] {
            const Object dumped = value.method(method);
            dumps_.back().result = dumped;
            converted = convert(dumped);
        });
        if (failure && failure->is(PyExc_RecursionError)) note_runaway();
        return converted;
    }

    int dump_limit() const {
        if (runaway_from_ == no_runaway) return std::numeric_limits<int>::max();
        return static_cast<int>(runaway_from_ + 1 + deepest_after_runaway);
    }

    /// The innermost dump met a bound. The runaway object is the outermost of those that lead
    /// straight down to it: each dumped to the next, or is dumped again further down.
    void note_runaway() {
        walk_.mark_local();
        std::size_t top = dumps_.size() - 1;
        while (top > 0 && (dumps_[top - 1].result.ptr() == dumps_[top].object ||
                           dumped_again(dumps_[top - 1].object, top))) {
            --top;
        }
        runaway_from_ = std::min(runaway_from_, top);
    }

    bool dumped_again(PyObject* object, std::size_t from) const {
        return std::ranges::any_of(std::span(dumps_).subspan(from),
                                   [&](const Dump& dump) { return dump.object == object; });
    }

    static constexpr std::size_t no_runaway = std::numeric_limits<std::size_t>::max();

    Walk walk_;
    std::vector<Dump> dumps_;
    std::size_t runaway_from_ = no_runaway;
};

/// A copy of a value in plain containers, that `json.dumps` writes as it would write the value
/// itself, but without running the caller's code: so it cannot be led to read a container that
/// such code changed under it. What the encoder would hand to its fallback has its text form here
/// already. A value that it would refuse whole, for a key that JSON cannot carry or a container
/// inside itself, is given as its text form, which is what the fallback then gives.
class AttributeCopy {
public:
    Object copy(const Object& value) {
        if (!is_container(value)) {
            // The encoder writes any other value that is not its own as the text that the
            // fallback gives, and a value's own `str()` need not be bounded.
            const bool encoders_own = value.is_none() || PyUnicode_Check(value.ptr()) ||
                                      PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
            if (encoders_own) return value;
            return import_module("json.encoder"_k)
                .attr("encode_basestring"_k)(describe(value, std::nullopt));
        }
        Object copied;
        if (attempt([&] { copied = copy_part(value); }) || refused_) {
            return describe(value, std::nullopt);
        }
        return copied;
    }

private:
    static bool is_container(const Object& value) {
        return is_a<Dict>(value) || is_a<List>(value) || is_a<Tuple>(value);
    }

    Object copy_part(const Object& value) {
        if (refused_ || walk_.exhausted()) return Walk::cut();
        if (is_json_scalar(value) || !is_container(value)) {
            walk_.take();
            if (is_json_scalar(value)) return value;
            refused_ = PyLong_Check(value.ptr());  // an integer too long to write
            return describe(value, std::nullopt);
        }
        return walk_.visit(value, 0, [&] { return copy_inside(value); });
    }

    Object copy_inside(const Object& value) {
        const Walk::Level level(walk_);
        if (!walk_.enter(value)) return Walk::cut();
        if (!open_.insert(value.ptr()).second) {
            refused_ = true;
            return value;
        }
        Object copied;
        try_finally([&] { copied = copy_parts(value); }, [&] { open_.erase(value.ptr()); });
        return copied;
    }

    Object copy_parts(const Object& value) {
        if (!is_a<Dict>(value)) {
            std::vector<Object> items = elements(value);
            std::size_t kept = 0;
            while (kept < items.size() && !walk_.exhausted() && !refused_) {
                Object& item = items[kept++];
                item = copy_part(item);
            }
            items.resize(kept);
            return List(items);
        }
        const Dict dictionary = Dict::from(value);
        std::vector<Field> entries = dictionary.entries();
        std::size_t kept = 0;
        while (kept < entries.size() && !walk_.exhausted() && !refused_) {
            auto& [key, item] = entries[kept++];
            refused_ = !is_json_scalar(key);
            const auto vouched = Walk::vouch_for(dictionary, item);
            item = copy_part(item);
        }
        return Dict(std::span(entries).first(kept));
    }

    Walk walk_;
    std::unordered_set<PyObject*> open_;  // the containers that the one at hand is inside
    bool refused_ = false;
};

bool scrubbing_is_on() { return !environment::says_no("TARVON_REDACT_TELEMETRY"); }

Object scrub_telemetry(const Object& value) {
    if (!global("_telemetry_redaction_enabled"_k)()) return value;
    return best_effort([&] { return package::redact_value(value); }, value);
}

Object json_safe(const Object& value) { return JsonConverter().convert(value); }

}  // namespace

Object attribute_copy(const Object& value) { return AttributeCopy().copy(value); }

namespace {

Object safe_json_payload(const Object& value) { return scrub(global("_json_safe"_k)(value)); }

void set_result(TarvonContext& run, const Dict& result) { run.result = safe_payload(result); }

}  // namespace

void bind_payloads(Module& module, ContextClass& context) {
    module.def("_telemetry_redaction_enabled", scrubbing_is_on)
        .def("_scrub_telemetry", scrub_telemetry, "value"_a)
        .def("_json_safe", json_safe, "value"_a)
        .def("_safe_json_payload", safe_json_payload, "value"_a);
    context.def("set_result", set_result, "result"_a,
                "Set the result that the run is completed with, replacing any earlier one.");
}

}  // namespace tarvon
