#include "host/environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/containers.h"
#include "host/error.h"
#include "host/module.h"

namespace tarvon::environment {
namespace {

bool is_one_of(const char* name, std::initializer_list<Text> words) {
    const Maybe<Text> value = get(name);
    if (!value) return false;  // the usual case, and no word of any list
    const Text word = value.value().strip().lower();
    return std::ranges::find(words, word) != words.end();
}

/// The name as the key of the mirror below, made once for each name: the switches are read on every
/// record, and a key made afresh is hashed afresh. The names are literals, so each is found by its
/// address and then its letters, which are kept: the caller's own storage need not outlive the
/// call. The keys kept are never released; past the most kept, a new name's key is made for the
/// one read.
Object encoded_name(const char* name) {
    struct Known {
        const char* address;
        std::string letters;
        PyObject* key;
    };
    constexpr std::size_t most_addresses = 64;
    static auto& known = *new std::vector<Known>;
    for (const Known& each : known) {
        if (each.address == name && std::strcmp(each.letters.c_str(), name) == 0)
            return Object::borrow(each.key);
    }
    const auto same_letters = std::ranges::find(known, std::string_view(name), &Known::letters);
    Object key = same_letters != known.end() ? Object::borrow(same_letters->key)
                                             : python_object(PyBytes_FromString, name);
    if (known.size() < most_addresses) known.push_back({name, name, Object(key).release()});
    return key;
}

/// `os.environ` as it stands, as a program may replace it. The module is the interpreter's own,
/// which lives as long as the process, so its namespace is found once.
Object current_mapping() {
    static PyObject* const names = PyModule_GetDict(global("_os"_k).release());
    if (PyObject* const found = python(PyDict_GetItemWithError, names, "environ"_k))
        return Object::borrow(found);
    if (PyErr_Occurred() != nullptr) throw_pending();
    return global("_os"_k, "environ"_k);  // raises as any other lookup of a missing name
}

/// The dictionary of encoded names and values behind the genuine `os.environ`, or None when the
/// mapping has been replaced. The variables are read where they are written, since a replaced
/// mapping need not agree with the C library.
Object native_mirror(const Object& mapping) {
    const bool genuine = std::strcmp(Py_TYPE(mapping.ptr())->tp_name, "_Environ") == 0;
    const Object mirror = genuine ? mapping.attr("_data"_k, {}) : Object();
    return is_a<Dict>(mirror) ? mirror : Object();
}

/// The same, looked up once for each mapping that stands in `os.environ`, as every read of a
/// switch would otherwise. The last mapping is held, so that no other can take its address.
Object mirror_of(const Object& mapping) {
    static auto& seen = *new Object;
    static auto& mirror = *new Object;
    if (mapping.is(seen)) return mirror;
    const Object found = native_mirror(mapping);
    // Both change before either earlier one is let go, which can run Python code.
    const Object earlier_mirror = std::exchange(mirror, found);
    const Object earlier_seen = std::exchange(seen, mapping);
    return found;
}

// setenv(), and so os.environ, keeps every value it was ever given until the process ends: some
// hundred bytes for each run. putenv() uses the caller's storage instead. That storage is never
// freed and alternates, because a thread without the GIL may still be reading the last value.
struct Storage {
    std::array<std::array<char, 256>, 2> entries{};
    std::size_t turn = 0;
};

bool put(const char* name, const char* value) {
    static auto& storage_by_name = *new std::map<std::string, Storage, std::less<>>;
    auto found = storage_by_name.find(name);
    if (found == storage_by_name.end()) found = storage_by_name.try_emplace(name).first;

    Storage& storage = found->second;
    auto& entry = storage.entries.at(1 - storage.turn);
    const std::string_view name_part(name);
    const std::string_view value_part(value);
    if (name_part.size() + 1 + value_part.size() >= entry.size()) {
        return setenv(name, value, 1) == 0;
    }
    char* const end = std::ranges::copy(name_part, entry.data()).out;
    *end = '=';
    *std::ranges::copy(value_part, end + 1).out = '\0';
    storage.turn = 1 - storage.turn;
    return putenv(entry.data()) == 0;
}

/// unsetenv() takes the C library's lock and compares the name with every variable, even when it
/// is not there, as most that a run clears are not.
void unset(const char* name) {
    if (std::getenv(name) != nullptr) unsetenv(name);
}

void set_natively(const Dict& mirror, const char* name, const Maybe<Text>& value) {
    const Object key = encoded_name(name);
    if (value.is_none()) {
        unset(name);
        if (mirror.contains(key)) checked(python(PyDict_DelItem, mirror, key));
        return;
    }
    const Object encoded = python_object(PyUnicode_EncodeFSDefault, value);
    char* bytes = nullptr;
    checked(python(PyBytes_AsStringAndSize, encoded, &bytes, nullptr));  // refuses a NUL
    if (!put(name, bytes)) raise_error(PyExc_OSError, concat("cannot set "_k, Text(name)));
    mirror.set(key, encoded);
}

}  // namespace

Text unfit(const Text& value) {
    static const Text& nul = *new Text(std::string_view("\0", 1));
    // Each is a control character, and a run's values seldom hold any: one pass tells most apart.
    if (has_controls(value) && (value.find("\n"_k) || value.find("\r"_k) || value.find(nul))) {
        return "it holds a line break or NUL"_k;
    }
    if (attempt([&] { python_object(PyUnicode_EncodeFSDefault, value); })) {
        return "it cannot be encoded"_k;
    }
    return {};
}

Maybe<Text> get(const char* name) {
    const Object mapping = current_mapping();
    if (const Object mirror = mirror_of(mapping); !mirror.is_none()) {
        const Object encoded = mirror.get(encoded_name(name));
        if (encoded.is_none()) return {};
        const char* const bytes = python(PyBytes_AsString, encoded);
        if (bytes == nullptr) throw_pending();
        return Text::from(python_object(PyUnicode_DecodeFSDefault, bytes));
    }
    // A replaced mapping may hold anything, but only text could ever be in the environment.
    const Object value = mapping.method("get"_k, Text(name), Object());
    return is_a<Text>(value) ? Maybe<Text>(Text::from(value)) : Maybe<Text>();
}

bool says_no(const char* name) { return is_one_of(name, {"0"_k, "false"_k, "no"_k, "off"_k}); }

bool says_yes(const char* name) { return is_one_of(name, {"1"_k, "true"_k, "yes"_k}); }

void set(const char* name, const Maybe<Text>& value) {
    const Object mapping = current_mapping();
    if (const Object mirror = mirror_of(mapping); !mirror.is_none()) {
        set_natively(Dict::from(mirror), name, value);
    } else if (value.is_none()) {
        mapping.method("pop"_k, Text(name), Object());
    } else {
        mapping.set_item(Text(name), value);
    }
}

}  // namespace tarvon::environment
