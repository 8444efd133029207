#include "context/context.h"

#include "host/binding.h"

namespace tarvon {
namespace {

/// A run that was never left holds its parent twice: the token remembers whom it displaced.
Object take_parent(Lineage& lineage) {
    lineage.context_token = {};
    return std::exchange(lineage.parent, {});
}

}  // namespace

TarvonContext::~TarvonContext() {
    // A run keeps its parent alive, so tasks that each spawn the next leave a chain as long as
    // their history. Releasing it link by link keeps it off the native stack.
    Object link = take_parent(lineage);
    while (Py_REFCNT(link.ptr()) == 1) {
        TarvonContext* const ancestor = inside(link);
        if (ancestor == nullptr) break;
        link = take_parent(ancestor->lineage);
    }
}

TarvonContext* TarvonContext::inside(const Object& object) noexcept {
    const nb::handle handle(object.ptr());
    const bool constructed = nb::isinstance<TarvonContext>(handle) && nb::inst_ready(handle);
    return constructed ? nb::inst_ptr<TarvonContext>(handle) : nullptr;
}

// What a started run had buffered at a fork is the parent process's to send.
void Hold::disown_inherited_records() const {
    run.delivery.epoch = fork_epoch();
    run.delivery.loans.clear();
    run.delivery.ending_on = {};  // a thread of the parent's, which ends nothing here
    run.delivery.inherited = !run.run_info.is_none();
    if (!run.delivery.inherited) return;
    for (const Buffer* buffer : run.buffers.all()) buffer->records.assign(List());
}

}  // namespace tarvon
