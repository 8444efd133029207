#include "host/log.h"

#include <vector>

#include "host/binding.h"

namespace tarvon::log {
namespace {

void escape_attribute(const Object& report, const Text& name) {
    const Object text = report.attr(name, {});
    if (is_a<Text>(text)) report.set_attr(name, loggable(text));
}

/// A line of source with its control characters escaped but for its tabs, which lay it out, and
/// the form feeds that the formatter strips from its start.
Text escaped_source(const Text& line) {
    const auto code = as<Text>(line.method("lstrip"_k, " \n\f"_k));
    const List parts;
    for (const Object& part : elements(code.method("split"_k, "\t"_k))) {
        parts.append(escape_controls(as<Text>(part)));
    }
    return line.first(line.size() - code.size()) + "\t"_k.join(parts);
}

/// A syntax error shows the line of source it was found in, which may be recorded text (a model's
/// code, say). Its caret is moved to stay under the characters it marked.
void escape_source_line(const Object& report) {
    const Object given = report.attr("text"_k, {});
    if (!is_a<Text>(given)) return;
    const auto text = as<Text>(given);
    const auto line = as<Text>(text.method("rstrip"_k, "\n"_k));
    const Text escaped = escaped_source(line);
    if (escaped.size() == line.size()) return;  // an escape only ever lengthens the line
    // Counted from 1, up to one past the text for its end. A place outside that is left where it
    // is.
    for (const Text& name : {"offset"_k, "end_offset"_k}) {
        const Object offset = report.attr(name, {});
        if (!PyLong_CheckExact(offset.ptr())) continue;
        int overflow = 0;
        const long long at = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
        if (overflow != 0 || at <= 0 || at > text.size() + 1) continue;
        const Text before = line.first(static_cast<Py_ssize_t>(at - 1));
        report.set_attr(name, Whole(at + escaped_source(before).size() - before.size()));
    }
    report.set_attr("text"_k, escaped + text.slice(line.size(), text.size()));
}

/// The traceback of `error` as `logging.Formatter` writes it, but with the texts escaped of the
/// exception, of its notes, of the line that a syntax error shows and of every exception it was
/// raised from or while handling. Frames and their source lines are the traceback's own, and stay
/// as they are.
Text traceback_text(const Object& error, const Object& trace) {
    const Object report = global("_traceback_mod"_k)
                              .attr("TracebackException"_k)
                              .call({error.type(), error, trace}, {{"compact"_k, true}});
    // The reports form a tree: each exception is reported once, where it is first met.
    std::vector<Object> pending{report};
    while (!pending.empty()) {
        const Object each = std::move(pending.back());
        pending.pop_back();
        escape_attribute(each, "_str"_k);
        escape_attribute(each, "msg"_k);  // what a syntax error writes in its place
        escape_source_line(each);
        if (const Object notes = each.attr("__notes__"_k, {});
            is_a<List>(notes) || is_a<Tuple>(notes)) {
            const List escaped;
            for (const Object& note : elements(notes)) escaped.append(loggable(note));
            each.set_attr("__notes__"_k, escaped);
        }
        for (const Object& linked : {each.attr("__cause__"_k), each.attr("__context__"_k)}) {
            if (!linked.is_none()) pending.push_back(linked);
        }
        if (const Object group = each.attr("exceptions"_k, {}); !group.is_none()) {
            for (const Object& member : elements(group)) pending.push_back(member);
        }
    }
    return as<Text>(Text().join(report.method("format"_k)).method("removesuffix"_k, "\n"_k));
}

void escape_traceback(const Object& record) {
    const Object carried = record.attr("exc_info"_k, {});
    if (!is_a<Tuple>(carried) || record.attr("exc_text"_k, {})) return;
    const auto exc_info = as<Tuple>(carried);  // the type, the exception and its traceback
    if (exc_info.size() != 3 || exc_info[1].is_none()) return;
    record.set_attr("exc_text"_k, traceback_text(exc_info[1], exc_info[2]));
}

}  // namespace

void escape_tracebacks(const Object& logger) {
    // A filter that cannot escape the traceback leaves it to the formatter, and lets the record by.
    const auto filter = [](nb::handle record) {
        best_effort([&] { escape_traceback(adopt(record)); });
        return true;
    };
    logger.method("addFilter"_k, adopt(nb::cpp_function(filter)));
}

Object loggable(const Object& value) {
    PyObject* const given = value.ptr();
    if (PyUnicode_CheckExact(given)) {
        return has_controls(value) ? Object(escape_controls(Text::from(value))) : value;
    }
    if (value.is_none() || PyLong_CheckExact(given) || PyBool_Check(given) ||
        PyFloat_CheckExact(given)) {
        return value;
    }
    Object loggable = value;
    // What the logger writes is the value's text form, which for a subclass of a text or a number
    // need not be its content. A value with no text form at all goes as its stand-in, or the logger
    // would fail to format it.
    if (attempt([&] {
            const Text text = Text::from(python_object(PyObject_Str, value));
            if (has_controls(text)) loggable = escape_controls(text);
        })) {
        return describe(value);
    }
    return loggable;
}

}  // namespace tarvon::log
