#include "python/batch_iterator.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "batch/worker.h"
#include "integration/record.h"
#include "python/batch_input.h"
#include "python/module.h"
#include "python/results.h"

namespace quelvane::python {

Ref make_batch_result_from(batch::BatchOutcome&& outcome, const batch::IntegrationJob& job) {
    BatchOutcome value = std::unexpected(std::string());
    if (auto* p1 = std::get_if<Profile1d>(&outcome.value)) {
        value = IntegrationRecord::from_1d(std::move(*p1));
    } else if (auto* p2 = std::get_if<Profile2d>(&outcome.value)) {
        value = IntegrationRecord::from_2d(std::move(*p2), job.n_radial, job.n_azimuthal);
    } else {
        value = std::unexpected(std::move(std::get<std::string>(outcome.value)));
    }
    return make_batch_result(std::move(outcome.name), std::move(value));
}

namespace {

// ---------------------------------------------------------------- producer

// "error: {type}: {str(exception)}" of the pending exception, which is cleared.
std::string pending_exception_text() {
    const Ref exc = take_raised_exception();
    std::string text = "error: ";
    if (exc) text += exception_type_name(exc.get()) + ": " + exception_text(exc.get());
    return text;
}

// Queues an item without the interpreter lock (workers never need it, but a
// full queue may take a while to drain). False once every worker has gone.
bool put_released(batch::WorkQueue::Sender& queue, batch::WorkItem&& item) {
    bool sent = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        sent = queue.send(std::move(item));
    } catch (const std::exception&) {
        sent = false;  // no memory to queue it: stop producing
    }
    Py_END_ALLOW_THREADS
    return sent;
}

// Takes item `index` from the iterator: nothing once it is exhausted; an error
// item (and `last` set) when the iterator or the conversion of its item fails.
std::optional<batch::WorkItem> next_item(PyObject* iterator, std::size_t index, bool& last) {
    const std::string name = "iter[" + std::to_string(index) + "]";
    try {
        Ref object = Ref::steal(PyObject_CallMethod(iterator, "__next__", nullptr));
        if (!object) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw PyErrorPending{};
            PyErr_Clear();
            return std::nullopt;
        }
        auto converted = item_from_iterator(object.get(), index);
        if (!converted) {
            last = true;
            const char* type = converted.error().kind == ErrorKind::Type ? "TypeError" : "ValueError";
            return batch::WorkItem::failure(index, name, std::string("error: ") + type + ": " + converted.error().text);
        }
        if (auto* path = std::get_if<std::string>(&*converted)) return batch::WorkItem::path(index, std::move(*path));
        return batch::WorkItem::image(index, std::move(std::get<Frame>(*converted)));
    } catch (const PyErrorPending&) {
        last = true;
        return batch::WorkItem::failure(index, name, pending_exception_text());
    } catch (const std::exception& e) {  // for example no memory for a frame
        PyErr_Clear();
        last = true;
        return batch::WorkItem::failure(index, name, std::string("error: ") + e.what());
    }
}

void produce(PyObject* iterator, batch::WorkQueue::Sender& queue) {
    for (std::size_t index = 0;; ++index) {
        bool last = false;
        auto item = next_item(iterator, index, last);
        if (!item || !put_released(queue, std::move(*item)) || last) return;
    }
}

}  // namespace

namespace {
// The mark of the stream whose producer runs on this thread (see ProducerMark).
thread_local const char* t_producer_of = nullptr;
}  // namespace

ProducerMark start_iterator_producer(Ref iterator, batch::WorkQueue::Sender queue,
                                     const std::shared_ptr<IntegratorCore>& core) {
    auto mark = std::make_shared<const char>('\0');
    // The thread owns the iterator reference and drops it with the lock held.
    PyObject* owned = iterator.release();
    try {
        // Nothing in the body throws: next_item turns every failure into an item.
        // (At interpreter exit PyGILState_Ensure and the waits may end the
        // thread by a forced unwind, which nothing here catches.)
        batch::spawn_thread([owned, queue = std::move(queue), core = core, mark]() mutable {
            t_producer_of = mark.get();  // the mark lives as long as this thread runs
            PyGILState_STATE state = PyGILState_Ensure();
            produce(owned, queue);
            Py_DECREF(owned);
            PyGILState_Release(state);
            core.reset();  // before the queue end: the workers drain and end after it
            queue.reset();
        }).detach();
    } catch (...) {
        Py_DECREF(owned);
        throw;
    }
    return mark;
}

// ---------------------------------------------------------------- BatchIterator

namespace {

struct PyBatchIterator {
    PyObject_HEAD
    BorrowFlag borrow;
    std::unique_ptr<batch::ResultStream> stream;
    batch::IntegrationJob job;
    // Keeps the integrator "in use" until the stream is finished or the
    // iterator released, even when the background threads are already done.
    std::shared_ptr<IntegratorCore> core;
    ProducerMark producer;
};

PyBatchIterator* as_iterator(PyObject* self) { return reinterpret_cast<PyBatchIterator*>(self); }

void batch_iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Dropping the stream drops the results receiver: workers see their next
    // send fail and stop; nothing here waits for them.
    as_iterator(self)->~PyBatchIterator();
    type->tp_free(self);
    Py_DECREF(type);
}

// Waits up to one poll interval for the next result without the interpreter
// lock. No RAII here: retaking the lock at interpreter exit may end this
// thread by a forced unwind, which must not start inside a destructor.
batch::ResultChannel::Receiver::Status next_released(batch::ResultStream& stream, batch::BatchOutcome& out) {
    PyThreadState* saved = PyEval_SaveThread();
    batch::ResultChannel::Receiver::Status status{};
    try {
        status = stream.next_for(parallel::kPollInterval, out);
    } catch (...) {
        PyEval_RestoreThread(saved);
        throw;
    }
    PyEval_RestoreThread(saved);
    return status;
}

PyObject* batch_iterator_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* it = as_iterator(self);
        if (it->producer && t_producer_of == it->producer.get()) {
            // The producer would wait for its own item for ever: this item fails instead.
            throw_error(Error::value("a stream's image iterator cannot take results from the same stream"));
        }
        WriteBorrow write(it->borrow);
        batch::BatchOutcome outcome;
        using Status = batch::ResultChannel::Receiver::Status;
        for (;;) {
            const Status status = next_released(*it->stream, outcome);
            if (status == Status::Ready) break;
            if (status == Status::End) {
                it->core.reset();
                return nullptr;  // exhausted: StopIteration without a value
            }
            // Still waiting: signal handlers run now (Ctrl-C raises
            // KeyboardInterrupt here); the stream stays as it was.
            if (PyErr_CheckSignals() != 0) throw PyErrorPending{};
        }
        return make_batch_result_from(std::move(outcome), it->job).release();
    });
}

// A getter of the stream's counts.
template <Ref (*Get)(const batch::ResultStream&)>
PyObject* stream_getter(PyObject* self, void*) {
    return call_method<PyBatchIterator>(self, [](const PyBatchIterator& it) { return Get(*it.stream); });
}

Ref total(const batch::ResultStream& s) { return py_int(s.total()); }
Ref completed(const batch::ResultStream& s) { return py_int(s.completed()); }
Ref progress(const batch::ResultStream& s) {
    if (s.total() == 0) return py_none();
    return py_float(static_cast<double>(s.completed()) / static_cast<double>(s.total()));
}

PyGetSetDef batch_iterator_getset[] = {
    {"total", stream_getter<total>, nullptr, "Get the total number of files being processed.", nullptr},
    {"completed", stream_getter<completed>, nullptr, "Get the number of files processed so far.", nullptr},
    {"progress", stream_getter<progress>, nullptr,
     "Get the progress as a fraction (0.0 to 1.0).\n\nReturns None when the total is unknown (e.g., generator input).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot batch_iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_iterator_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(batch_iterator_next)},
    {Py_tp_getset, batch_iterator_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Iterator for streaming batch integration results.\n\n"
                    "Yields `BatchResult` objects, in input order, as files complete processing. Suited to\n"
                    "memory-efficient processing of large batches: only a bounded number of images is in\n"
                    "memory at once.\n\n"
                    "# Example\n\n"
                    "```python\n"
                    "import quelvane\n"
                    "integrator = quelvane.Integrator(\"calibration.poni\")\n"
                    "for item in integrator.batch1d_iter(files, 1000):\n"
                    "    if item.is_err():\n"
                    "        print(item.filename, item.error)\n"
                    "```\n")},
    {0, nullptr},
};

PyType_Spec batch_iterator_spec = {
    .name = "builtins.BatchIterator",
    .basicsize = sizeof(PyBatchIterator),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = batch_iterator_slots,
};

PyObject* batch_iterator_type_cache = nullptr;

}  // namespace

PyObject* batch_iterator_type() { return make_type(batch_iterator_spec, batch_iterator_type_cache); }

Ref make_batch_iterator(std::unique_ptr<batch::ResultStream> stream, const batch::IntegrationJob& job,
                        std::shared_ptr<IntegratorCore> core, ProducerMark producer) {
    auto* type = reinterpret_cast<PyTypeObject*>(batch_iterator_type());
    Ref obj = require_new(type->tp_alloc(type, 0));
    auto* it = as_iterator(obj.get());
    new (&it->borrow) BorrowFlag{};
    new (&it->stream) std::unique_ptr<batch::ResultStream>(std::move(stream));
    new (&it->job) batch::IntegrationJob(job);
    new (&it->core) std::shared_ptr<IntegratorCore>(std::move(core));
    new (&it->producer) ProducerMark(std::move(producer));
    return obj;
}

}  // namespace quelvane::python
