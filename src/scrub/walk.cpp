#include "scrub/walk.h"

#include "host/containers.h"
#include "host/error.h"
#include "scrub/scan.h"

namespace tarvon::scrub {
namespace {

Object redact_text(const Object& value) {
    const Text text = Text::from(value);
    const std::vector<Secret> secrets = find_secrets({
        .units = PyUnicode_DATA(text.ptr()),
        .unit_size = static_cast<int>(PyUnicode_KIND(text.ptr())),
        .begin = 0,
        .end = text.size(),
    });
    if (secrets.empty()) return value;

    const List pieces;
    Index copied = 0;
    for (const Secret& secret : secrets) {
        pieces.append(text.slice(copied, secret.begin));
        pieces.append(Text(secret.mask));
        copied = secret.end;
    }
    pieces.append(text.slice(copied, text.size()));
    return Text().join(pieces);
}

Dict redact_entries(const Dict& dict) {
    const Descent descent;
    std::vector<Field> entries = dict.entries();
    for (Field& entry : entries) entry.value = redact_value(entry.value);
    return Dict(entries);
}

std::vector<Object> redact_elements(const Object& sequence) {
    const Descent descent;
    std::vector<Object> items = elements(sequence);
    for (Object& item : items) item = redact_value(item);
    return items;
}

}  // namespace

Object redact_value(const Object& value) {
    if (is_a<Text>(value)) return redact_text(value);
    if (is_a<Dict>(value)) return redact_entries(Dict::from(value));
    if (is_a<List>(value)) return List(redact_elements(value));
    if (is_a<Tuple>(value)) return Tuple(redact_elements(value));
    return value;
}

}  // namespace tarvon::scrub
