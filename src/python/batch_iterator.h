// BatchIterator, the streaming results of batch1d_iter/batch2d_iter, and the
// conversion of batch outcomes into BatchResult objects.
#pragma once

#include <memory>

#include "batch/job.h"
#include "batch/stream.h"
#include "python/binding.h"

namespace quelvane::python {

PyObject* batch_iterator_type();

// Identifies the producer thread of one stream while it runs (see
// start_iterator_producer); null for streams without one.
using ProducerMark = std::shared_ptr<const char>;

// A new BatchIterator reading from `stream`; it holds `core` until the
// stream is finished or the iterator is released. Its __next__ refuses to
// run on the producer thread marked by `producer`: the image iterator would
// wait for a result that needs the item it is producing.
Ref make_batch_iterator(std::unique_ptr<batch::ResultStream> stream, const batch::IntegrationJob& job,
                        std::shared_ptr<IntegratorCore> core, ProducerMark producer = nullptr);

// A BatchResult for one outcome of `job` (the 2-D counts come from the job).
Ref make_batch_result_from(batch::BatchOutcome&& outcome, const batch::IntegrationJob& job);

// Starts the producer thread that pulls `iterator` (a new reference, taken
// over) and feeds the work queue; it holds the interpreter lock only while it
// calls the iterator or converts an item. Returns the mark of that thread.
ProducerMark start_iterator_producer(Ref iterator, batch::WorkQueue::Sender queue,
                                     const std::shared_ptr<IntegratorCore>& core);

}  // namespace quelvane::python
