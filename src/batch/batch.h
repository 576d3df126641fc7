// List batches: many images integrated in one call, results in input order.
//
// Paths are cut into consecutive chunks, one batch worker thread per chunk;
// each worker loads and integrates its files one after the other inside its
// own private pool, so the core's parallel loops for a file run on that pool.
// Images already in memory are integrated on the pool of the calling thread.
// Both always return exactly one outcome per input: a load failure or an
// internal fault of one image becomes that image's error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "batch/job.h"
#include "batch/plan.h"

namespace quelvane::batch {

// Blocks until every worker has finished. The workers share `core`; while
// they run it has more than one holder, which keeps its settings fixed.
// Faults only if a worker thread cannot be started ("failed to spawn thread").
std::vector<BatchOutcome> run_path_batch(const std::shared_ptr<IntegratorCore>& core,
                                         const std::vector<std::string>& paths, const WorkerPlan& plan,
                                         const IntegrationJob& job);

// Integrates images already in memory in parallel on the pool of the calling
// thread, one task per image; outcome i is named images[i].name. The views
// must stay valid and unchanged until the call returns.
std::vector<BatchOutcome> run_view_batch(IntegratorCore& core, const std::vector<ImageView>& images,
                                         const IntegrationJob& job);

}  // namespace quelvane::batch
