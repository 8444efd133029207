#include "host/walk.h"

#include <bit>

#include "host/containers.h"

namespace tarvon {

const Text& Walk::cut() { return "<truncated: more than 1000000 values>"_k; }

bool Walk::holds_parts(const Object& container) {
    PyObject* const object = container.ptr();
    if (PyDict_CheckExact(object) || PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        return true;
    }
    if (PyList_Check(object)) return Py_TYPE(object)->tp_iter == PyList_Type.tp_iter;
    if (PyTuple_Check(object)) return Py_TYPE(object)->tp_iter == PyTuple_Type.tp_iter;
    if (!PyDict_Check(object)) return false;
    // A subclass's entries are what its `items` gives, looked up on the very object.
    static PyMethodDef* const dict_items = [] {
        const Object bound = Dict().attr("items"_k);
        return reinterpret_cast<PyCFunctionObject*>(bound.ptr())->m_ml;
    }();
    const Object items = container.attr("items"_k);
    return PyCFunction_Check(items.ptr()) && PyCFunction_GET_SELF(items.ptr()) == object &&
           reinterpret_cast<PyCFunctionObject*>(items.ptr())->m_ml == dict_items;
}

Walk::Level::Level(Walk& walk) : walk_(walk) {
    walk_.deepest_ = std::max(walk_.deepest_, ++walk_.depth_);
}

Walk::Level::~Level() { --walk_.depth_; }

Walk::Converted* Walk::Memo::find(PyObject* input) noexcept {
    if (slots_.empty()) {
        for (Converted& converted : converted_)
            if (converted.input.ptr() == input) return &converted;
        return nullptr;
    }
    for (std::size_t slot = slot_of(input);; slot = (slot + 1) & (slots_.size() - 1)) {
        if (slots_[slot] == 0) return nullptr;
        Converted& converted = converted_[slots_[slot] - 1];
        if (converted.input.ptr() == input) return &converted;
    }
}

void Walk::Memo::put(Converted converted) {
    if (Converted* const earlier = find(converted.input.ptr())) {
        *earlier = std::move(converted);
        return;
    }
    if (converted_.empty()) converted_.reserve(searched);
    converted_.push_back(std::move(converted));
    if (converted_.size() <= searched) return;
    // Kept at most half full, so that a search soon meets an empty slot.
    if (converted_.size() * 2 > slots_.size()) return index();
    std::size_t slot = slot_of(converted_.back().input.ptr());
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = static_cast<std::uint32_t>(converted_.size());
}

std::size_t Walk::Memo::slot_of(PyObject* input) const noexcept {
    // Objects are aligned, so the low bits of an address say little; a multiplication spreads
    // the rest over the top bits, which pick the slot.
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(input));
    const auto mixed = bits * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> (64 - std::countr_zero(slots_.size())));
}

void Walk::Memo::index() {
    slots_.assign(std::max<std::size_t>(64, std::bit_ceil(converted_.size() * 4)), 0);
    for (std::size_t position = 0; position < converted_.size(); ++position) {
        std::size_t slot = slot_of(converted_[position].input.ptr());
        while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = static_cast<std::uint32_t>(position + 1);
    }
}

void Walk::probe(int levels) {
    if (levels <= 0) return;
    const Descent descent;
    probe(levels - 1);
}

}  // namespace tarvon
