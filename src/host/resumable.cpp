/*
 * Wraps a C++ routine in a Python object that can be awaited, iterated, sent to, thrown into and
 * closed. Python's calls arrive at Driver::resume, whose loop in advance hands values and
 * exceptions to the routine through the shared suspension_, or to whatever the routine is
 * awaiting. The resulting Progress becomes a plain return value for a yield and a StopIteration
 * for the end. What a resumption throws stops at slot, which leaves it pending in the interpreter.
 * create_resumable_type must have run before make_coroutine or make_generator is called.
 */
#include "host/resumable.h"

#include <memory>

namespace tarvon {
namespace {

/// How far one resumption got.
struct Progress {
    bool finished;
    Object value;  // returned when finished, else yielded
};

/// The iterator that `await awaitable` would drive.
Object awaited_iterator(const Object& awaitable) {
    if (PyCoro_CheckExact(awaitable.ptr())) return awaitable;
    if (PyGen_CheckExact(awaitable.ptr())) {
        const auto flags = as<Whole>(awaitable.attr("gi_code"_k).attr("co_flags"_k));
        // A generator marked by types.coroutine may be awaited as it is. A plain one lacks the
        // flag and has no am_await, so it ends in the TypeError below.
        if ((flags.value() & CO_ITERABLE_COROUTINE) != 0) return awaitable;
    }
    const PyAsyncMethods* const slots = Py_TYPE(awaitable.ptr())->tp_as_async;
    if (slots == nullptr || slots->am_await == nullptr) throw_wrong_type("an awaitable", awaitable);
    return python_object(slots->am_await, awaitable);
}

/// Passes a value or an exception on to the iterator being awaited, as `yield from` does.
Progress forward(const Object& iterator, const Object& sent, const Failure& thrown) {
    if (!thrown) {
        PyObject* value = nullptr;
        // On PYGEN_ERROR the value stays null, and steal throws the exception that the iterator
        // raised.
        const PySendResult outcome = python(PyIter_Send, iterator, sent, &value);
        return {.finished = outcome == PYGEN_RETURN, .value = Object::steal(value)};
    }
    // GeneratorExit closes the inner iterator instead of being thrown into it, then goes on to the
    // routine through the last line. An error from close takes its place.
    if (thrown->is(PyExc_GeneratorExit)) {
        if (iterator.has_attr("close"_k)) iterator.method("close"_k);
    } else if (iterator.has_attr("throw"_k)) {
        try {
            return {.finished = false, .value = iterator.method("throw"_k, thrown->exception())};
        } catch (const Error& error) {
            // StopIteration here means that the iterator caught the exception and returned, so its
            // value becomes the result of the await.
            if (!error.is(PyExc_StopIteration)) throw;
            return {.finished = true, .value = error.exception().attr("value"_k)};
        }
    }
    throw Error(*thrown);
}

/// Runs a routine by the rules of Python's coroutines and generators.
class Driver {
public:
    Driver(Text name, Object owner, Routine routine, bool is_coroutine)
        : name_(std::move(name)),
          owner_(std::move(owner)),
          routine_(std::move(routine)),
          is_coroutine_(is_coroutine) {
        // From here on the routine and advance communicate through suspension_, so the Driver must
        // stay at one address; make_unique sees to that.
        routine_->attach(suspension_);
    }

    const Text& name() const { return name_; }
    bool under_way() const { return started_ && routine_.has_value(); }

    Progress resume(const Object& sent, const Failure& thrown) {
        if (running_) raise_error(PyExc_ValueError, name_ + " is already executing"_k);
        // Before the start or after the end no frame can catch the exception, so it comes straight
        // back. This is how close ends an unstarted routine without running any of its body.
        if (thrown && (!routine_ || !started_)) {
            clear();
            throw Error(*thrown);
        }
        if (!routine_) {
            if (!is_coroutine_) return {.finished = true, .value = {}};
            raise_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine"_k);
        }
        if (!started_ && !sent.is_none()) {
            raise_error(PyExc_TypeError, "can't send non-None value to a just-started coroutine"_k);
        }

        started_ = running_ = true;
        Progress progress{};
        try_finally([&] { progress = advance(sent, thrown); },
                    [&] {
                        // Runs after a throw as well. running_ stays true during clear, so a
                        // finalizer set off there that calls back in gets the ValueError.
                        if (routine_->done()) clear();
                        running_ = false;
                    });
        return progress;
    }

    // Throws GeneratorExit in at the point where the routine stopped. Returning or letting
    // GeneratorExit out counts as closed, another exception passes through, and a further yield is
    // an error.
    void close() {
        const Error request(Object::borrow(PyExc_GeneratorExit)());
        try {
            if (resume({}, request).finished) return;
        } catch (const Error& error) {
            if (error.is(PyExc_GeneratorExit)) return;
            throw;
        }
        raise_error(PyExc_RuntimeError, name_ + " ignored GeneratorExit"_k);
    }

    /// The last reference is going.
    void abandon() {
        if (!routine_) return;
        // An unstarted generator is closed quietly; only an unstarted coroutine gets the warning.
        if (started_ || !is_coroutine_) return close();
        const Text message = concat("coroutine '"_k, name_, "' was never awaited"_k);
        import_from("warnings"_k, "warn"_k)(message, Object::borrow(PyExc_RuntimeWarning));
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(owner_.ptr());
        Py_VISIT(awaited_.ptr());
        return 0;
    }

    // Also serves as the end of a run and as the collector's tp_clear. It may be repeated:
    // afterwards routine_ is empty, which the other methods test for.
    void clear() {
        {
            // Moved out first: what dies with the frame may call back in. And before the owner
            // goes, since the frame refers to it.
            const std::optional<Routine> ending = std::move(routine_);
            routine_.reset();
        }
        awaited_ = {};
        owner_ = {};
    }

private:
    // Loops until there is something to hand to the caller. If an awaited iterator returns 5 at
    // once, 5 becomes sent, the routine resumes with it, and the caller sees no yield in between.
    Progress advance(Object sent, Failure thrown) {
        while (true) {
            if (suspension_.awaiting) {
                try {
                    // None means that this await is new. The iterator is kept across yields, so
                    // later resumptions go on with the same one.
                    if (awaited_.is_none()) awaited_ = awaited_iterator(suspension_.value);
                    suspension_.value = {};
                    Progress inner = forward(awaited_, sent, thrown);
                    if (!inner.finished) return inner;
                    sent = std::move(inner.value);
                    thrown.reset();
                } catch (const Error& error) {
                    // Whatever fails, even finding the iterator, is raised inside the routine at
                    // its await, where it can be caught.
                    thrown = error;
                }
                awaited_ = {};
            }

            // The exchanges leave both empty, so an iterator awaited in the next turn starts with
            // None and no exception.
            suspension_.value = std::exchange(sent, {});
            suspension_.failure = std::exchange(thrown, {});
            suspension_.point.resume();
            if (routine_->done()) return {.finished = true, .value = result()};
            if (!suspension_.awaiting) return {.finished = false, .value = {}};
        }
    }

    /// A StopIteration that left as it is would be taken for a normal end.
    Object result() const {
        try {
            return routine_->result();
        } catch (const Error& error) {
            if (!error.is(PyExc_StopIteration)) throw;
            const Object wrapper =
                Object::borrow(PyExc_RuntimeError)(name_ + " raised StopIteration"_k);
            wrapper.set_attr("__cause__"_k, error.exception());
            throw Error(wrapper);
        }
    }

    // Members are destroyed in reverse order: the routine's frame goes before the suspension and
    // the owner that it refers to.
    Text name_;
    Object owner_;
    Object awaited_;
    Suspension suspension_;
    std::optional<Routine> routine_;  // empty once it has ended
    bool is_coroutine_;
    bool started_ = false;
    bool running_ = false;
};

// Written against the C API because nanobind has no place for a finalizer that runs Python code.
struct Resumable {
    PyObject head;
    Driver* driver;
};

PyTypeObject* resumable_type = nullptr;  // never released

Driver& driver_of(PyObject* self) { return *reinterpret_cast<Resumable*>(self)->driver; }

/// Runs the body of a slot, and leaves what it throws as the pending exception.
template <class Body>
PyObject* slot(const Body& body) {
    // bad_alloc derives from std::exception, so its handler has to come first.
    try {
        return body();
    } catch (const Error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        python(PyErr_NoMemory);
    } catch (const std::exception& error) {
        python(PyErr_SetString, PyExc_SystemError, error.what());
    }
    return nullptr;
}

// Calling StopIteration with the value as its one argument keeps a returned tuple whole: (1, 2)
// arrives as one value.
PyObject* report(Progress progress) {
    if (!progress.finished) return progress.value.release();
    Error(Object::borrow(PyExc_StopIteration)(progress.value)).restore();
    return nullptr;
}

PyObject* send(PyObject* self, PyObject* value) {
    return slot([&] { return report(driver_of(self).resume(Object::borrow(value), {})); });
}

PyObject* next(PyObject* self) { return send(self, Py_None); }

// The object is its own iterator. One that has already ended passes here and fails at its first
// resumption.
PyObject* begin_await(PyObject* self) {
    return slot([&] {
        if (driver_of(self).under_way()) {
            raise_error(PyExc_RuntimeError, "coroutine is being awaited already"_k);
        }
        return Py_NewRef(self);
    });
}

/// Takes an exception, or the older type, value and traceback.
PyObject* throw_into(PyObject* self, PyObject* arguments) {
    return slot([&] {
        const auto given = Tuple::from(Object::borrow(arguments));
        const Object value = given.size() > 1 ? given[1] : Object();
        Object exception = given[0];
        // throw(ValueError, "x") becomes ValueError("x"), while a value that is already an
        // instance of the class is used itself.
        if (PyExceptionClass_Check(exception.ptr())) {
            if (value.is_none()) {
                exception = exception();
            } else {
                exception = value.is_instance(exception) ? value : exception(value);
            }
        }
        const Error thrown(as<Exception>(exception));
        if (given.size() > 2 && !given[2].is_none()) {
            checked(python(PyException_SetTraceback, exception, given[2]));
        }
        return report(driver_of(self).resume({}, thrown));
    });
}

PyObject* close(PyObject* self, PyObject* /*no_arguments*/) {
    return slot([&] {
        driver_of(self).close();
        return Object().release();
    });
}

PyObject* get_name(PyObject* self, void* /*closure*/) {
    return Py_NewRef(driver_of(self).name().ptr());
}

// May run while another exception is propagating, so that one is set aside and put back at the
// end. The finalizer's own errors have no caller to go to and are reported as unraisable.
void finalize(PyObject* self) {
    const Failure pending = PyErr_Occurred() != nullptr ? Failure(Error::fetch()) : Failure();
    const auto abandon = [&] {
        driver_of(self).abandon();
        // Only a non-null mark of success; the reference is borrowed and nobody releases it.
        return Py_None;
    };
    if (slot(abandon) == nullptr) python(PyErr_WriteUnraisable, self);
    if (pending) pending->restore();
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to it, which the collector has to be told of.
    Py_VISIT(Py_TYPE(self));
    return driver_of(self).traverse(visit, arg);
}

int clear(PyObject* self) {
    driver_of(self).clear();
    return 0;
}

void deallocate(PyObject* self) {
    // The finalizer needs the driver intact, so it runs first. Untracking comes before the delete,
    // or a collection could traverse a driver that is half gone.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // it was resurrected
    PyObject_GC_UnTrack(self);
    delete &driver_of(self);
    PyObject_GC_Del(self);
    Py_DECREF(resumable_type);
}

Object wrap(std::unique_ptr<Driver> driver) {
    // The allocation is already tracked by the collector with a null driver, so nothing that could
    // start a collection may come before the next line. If it fails, the unique_ptr frees the
    // driver.
    Object self = python_object(PyType_GenericAlloc, resumable_type, 0);
    reinterpret_cast<Resumable*>(self.ptr())->driver = driver.release();
    return self;
}

template <class Function>
PyType_Slot entry(int id, Function* function) {
    return {id, reinterpret_cast<void*>(function)};
}

}  // namespace

void create_resumable_type() {
    // Static because the type keeps pointing into both tables; the slots and the spec are needed
    // only during PyType_FromSpec.
    static PyMethodDef methods[] = {
        {"send", send, METH_O, "Resume with a value."},
        {"throw", throw_into, METH_VARARGS, "Resume with an exception."},
        {"close", close, METH_NOARGS, "Stop without finishing."},
        {},
    };
    static PyGetSetDef names[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_name, nullptr, nullptr, nullptr},
        {},
    };
    PyType_Slot slots[] = {
        entry(Py_am_await, begin_await),  entry(Py_tp_iter, PyObject_SelfIter),
        entry(Py_tp_iternext, next),      entry(Py_tp_methods, methods),
        entry(Py_tp_getset, names),       entry(Py_tp_finalize, finalize),
        entry(Py_tp_traverse, traverse),  entry(Py_tp_clear, clear),
        entry(Py_tp_dealloc, deallocate), {},
    };
    PyType_Spec description = {
        .name = "tarvon_observe.context.coroutine",
        .basicsize = sizeof(Resumable),
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = slots,
    };
    resumable_type =
        reinterpret_cast<PyTypeObject*>(python_object(PyType_FromSpec, &description).release());
}

// The flag decides two things: a coroutine raises when resumed after its end and warns if never
// awaited, where a generator just ends again and closes silently.
Object make_coroutine(const Text& name, const Object& owner, Routine routine) {
    return wrap(std::make_unique<Driver>(name, owner, std::move(routine), true));
}

Object make_generator(const Text& name, const Object& owner, Routine routine) {
    return wrap(std::make_unique<Driver>(name, owner, std::move(routine), false));
}

}  // namespace tarvon
