/*
 * Rebuilds a value around redacted copies of its texts. A lone text goes straight to the scanner,
 * while anything else descends through `redact` and `redact_inside`, which call each other for
 * nested parts. They share one `Walk`, whose budget also stops the loops over entries and
 * elements.
 */
#include "scrub/walk.h"

#include "host/containers.h"
#include "host/error.h"
#include "host/walk.h"
#include "scrub/scan.h"

namespace tarvon::scrub {
namespace {

Object redact_text(const Object& value) {
    // The passage points into this string's own buffer, so `text` has to outlive the scan.
    const Text text = Text::from(value);
    const std::vector<Secret> secrets = find_secrets({
        .units = PyUnicode_DATA(text.ptr()),
        .unit_size = static_cast<int>(PyUnicode_KIND(text.ptr())),
        .begin = 0,
        .end = text.size(),
    });
    if (secrets.empty()) return value;

    const List pieces;
    // End of the last secret handled. With one secret at 10 to 18 in a text of 30, the pieces are
    // 0 to 10, the mask, and 18 to 30.
    Index copied = 0;
    for (const Secret& secret : secrets) {
        pieces.append(text.slice(copied, secret.begin));
        pieces.append(Text(secret.mask));
        copied = secret.end;
    }
    pieces.append(text.slice(copied, text.size()));
    return Text().join(pieces);
}

/// One walk over a value. A part that appears in several places is redacted once, and the output
/// ends where it grows past the walk's budget.
class Redaction {
public:
    Object redact(const Object& value) {
        const bool walked =
            is_a<Text>(value) || is_a<Dict>(value) || is_a<List>(value) || is_a<Tuple>(value);
        if (!walked) {
            walk_.take();
            return value;
        }
        return walk_.visit(value, 0, [&] { return redact_inside(value); });
    }

private:
    Object redact_inside(const Object& value) {
        if (is_a<Text>(value)) {
            walk_.take();
            return redact_text(value);
        }
        const Walk::Level level(walk_);
        if (!walk_.enter(value)) return Walk::cut();
        if (is_a<Dict>(value)) return redact_entries(Dict::from(value));
        std::vector<Object> items = redact_elements(value);
        // Only lists and tuples get this far.
        return is_a<List>(value) ? Object(List(items)) : Object(Tuple(items));
    }

    Dict redact_entries(const Dict& dict) {
        std::vector<Field> entries = dict.entries();
        std::size_t kept = 0;
        // Checked before each entry: if the third of five uses up the budget, three are kept.
        while (kept < entries.size() && !walk_.exhausted()) {
            Field& entry = entries[kept++];
            const auto vouched = Walk::vouch_for(dict, entry.value);
            entry.value = redact(entry.value);
        }
        // Entries past `kept` still hold unredacted values, so they must not reach the output.
        return Dict(std::span(entries).first(kept));
    }

    std::vector<Object> redact_elements(const Object& sequence) {
        std::vector<Object> items = elements(sequence);
        std::size_t kept = 0;
        while (kept < items.size() && !walk_.exhausted()) {
            Object& item = items[kept++];
            item = redact(item);
        }
        items.resize(kept);
        return items;
    }

    Walk walk_;
};

}  // namespace

Object redact_value(const Object& value) {
    // A text on its own, the usual call, has no parts to share and is a single value of output.
    if (is_a<Text>(value)) return redact_text(value);
    // A new `Redaction` for each call, so no walk state carries over.
    return Redaction().redact(value);
}

}  // namespace tarvon::scrub
