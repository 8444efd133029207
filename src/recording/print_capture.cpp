#include "recording/print_capture.h"

#include "recording/bindings.h"
#include "recording/payloads.h"

namespace tarvon {
namespace {

// A log handler that prints would otherwise have its own output logged, without end.
thread_local constinit bool logging_a_print = false;

bool wrapper_is_installed() {
    return global("_builtins"_k).attr("print"_k).is(global("_capturing_print"_k));
}

void install(const Text& name) { global("_builtins"_k).set_attr("print"_k, global(name)); }

// Every escape sequence a terminal acts on, in its 7-bit and its 8-bit form: control sequences
// (cursor, erasing, colours), the strings of operating-system commands (the window title, the
// clipboard) and device controls, each up to its terminator or the end of the text, and the short
// escapes. Leaked: compiled once, at load.
const Object* terminal_sequences = nullptr;

constexpr const char* terminal_pattern =
    R"((?:\x1b\[|\x9b)[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]?)"
    R"(|(?:\x1b[\]PX^_]|[\x90\x98\x9d\x9e\x9f])[^\x07\x1b\x9c]*(?:\x07|\x1b\\|\x9c)?)"
    R"(|\x1b[\x20-\x2f]*[\x30-\x7e]?)";

/// What a print shows, as one line that can neither move a terminal nor leak a secret.
Text printed_line(const Text& joined) {
    Text plain = as<Text>(terminal_sequences->method("sub"_k, Text(), joined)).strip();
    if (!plain) return plain;
    return escape_controls(Text::of(scrub(plain)));
}

void log_printed(const Tuple& values, const Object& separator) {
    const List texts;
    for (const Object& value : elements(values)) texts.append(builtin("str"_k)(value));
    const Text joined = (separator.is_none() ? " "_k : as<Text>(separator)).join(texts);
    if (const Text line = printed_line(joined)) global("_print_logger"_k).method("info"_k, line);
}

Object capturing_print(const nb::args& args, const nb::kwargs& kwargs) {
    const auto values = as<Tuple>(adopt(args));
    const auto options = as<Dict>(adopt(kwargs));
    Object result = apply(global("_original_print"_k), values, options);
    if (std::exchange(logging_a_print, true)) return result;
    try_finally([&] { best_effort([&] { log_printed(values, options.get("sep"_k)); }); },
                [] { logging_a_print = false; });
    return result;
}

}  // namespace

void attach_print_capture(TarvonContext& run) {
    if (wrapper_is_installed()) return;
    run.audit.owns_print = true;
    install("_capturing_print"_k);
}

void detach_print_capture(TarvonContext& run) {
    if (!run.audit.owns_print) return;
    if (wrapper_is_installed()) install("_original_print"_k);
    run.audit.owns_print = {};
}

Text strip_ansi(const Text& text) {
    if (global("_ANSI_RE"_k).is_none()) {
        set_global("_ANSI_RE"_k, import_from("re"_k, "compile"_k)(R"(\x1b\[[0-9;]*m)"_k));
    }
    return as<Text>(global("_ANSI_RE"_k).method("sub"_k, Text(), text));
}

void bind_print_capture(Module& module, ContextClass& context) {
    set_global("_original_print"_k, builtin("print"_k));
    set_global("_print_logger"_k, global("logging"_k).method("getLogger"_k, "tarvon.stdout"_k));
    set_global("_ANSI_RE"_k, {});
    terminal_sequences = new Object(import_from("re"_k, "compile"_k)(Text(terminal_pattern)));
    module.def("_strip_ansi", strip_ansi, "text"_a).def("_capturing_print", capturing_print);
    context.def("_attach_stdout_capture", attach_print_capture)
        .def("_detach_stdout_capture", detach_print_capture);
}

}  // namespace tarvon
