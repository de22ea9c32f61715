#include "job/job_plan.h"

#include "out_of_core/memory_plan.h"
#include "platform/process_limits.h"
#include "platform/thread_count.h"

#include <algorithm>

namespace zav_sort {

ThreadPlan plan_threads(int requested) {
    // The processors are looked up once: affinity and control-group files.
    const int processors = usable_processors();
    ThreadPlan plan;
    plan.sort =
        requested > 0 ? std::min(requested, max_sort_threads) : default_sort_threads(processors);
    plan.beside_writer = processors >= 2 ? processors - 1 : 0;
    return plan;
}

JobPlan plan_job(const JobRequest& request, std::int64_t table_bytes) {
    JobPlan plan;
    plan.threads = plan_threads(request.threads);
    plan.job_memory =
        request.job_memory > 0 ? request.job_memory : default_memory_budget(plan.threads.sort);
    const std::int64_t row_bytes = request.columns * element_width(request.kind);
    plan.in_memory = table_bytes < 0 || fits_in_memory(table_bytes, row_bytes, plan.job_memory);
    return plan;
}

} // namespace zav_sort
