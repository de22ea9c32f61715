#include "job/table_sort.h"

#include "engine/fast_sort.h"
#include "job/job_plan.h"
#include "job/table_file.h"
#include "out_of_core/out_of_core_sort.h"

#include <cerrno>
#include <utility>

namespace zav_sort {

namespace {

// The rows of a table of `count` elements in rows of `nsl`: success, or
// Shape when they are no whole number.
JobOutcome rows_of(std::int64_t count, std::int64_t nsl, std::int64_t& rows) {
    rows = count / nsl;
    if (rows * nsl != count)
        return job_failed(JobFailure::Shape);
    return job_succeeded();
}

// The job's outcome for a failed sort out of core.
JobOutcome outcome_of(const OutOfCoreReport& report) {
    switch (report.failure) {
    case OutOfCoreFailure::None:
        break;
    case OutOfCoreFailure::Read:
        return job_failed(JobFailure::ReadFailed, report.system_error);
    case OutOfCoreFailure::Write:
        return job_failed(JobFailure::WriteFailed, report.system_error);
    case OutOfCoreFailure::Memory:
        return job_failed(JobFailure::NoMemory, ENOMEM);
    case OutOfCoreFailure::Stopped:
        return job_failed(JobFailure::Stopped);
    }
    return job_failed(JobFailure::WriteFailed);
}

// The job for a table that does not fit its memory budget: the same checks
// as the job in memory, then the sort out of core.
JobOutcome sort_file_out_of_core(InputFile& input, OutputFile& output, std::int64_t size,
                                 const JobRequest& request, const JobPlan& plan,
                                 const JobObserver* observer) {
    const std::int64_t nsl = request.columns;
    const ElementKind kind = request.kind;
    std::int64_t count = 0;
    if (const JobOutcome counted = table_count_of(size, kind, count); !counted.ok())
        return counted;
    if (!input_ends_at(input.file, size))
        return job_failed(JobFailure::ReadFailed, last_system_error());
    std::int64_t rows = 0;
    if (const JobOutcome shaped = rows_of(count, nsl, rows); !shaped.ok())
        return shaped;
    tell_rows_known(observer, rows);
    OutOfCoreJob job;
    job.input = input.file;
    job.rows = rows;
    job.nsl = nsl;
    job.kc = request.key_column;
    job.kind = kind;
    job.direction = request.direction;
    job.threads = plan.threads.sort;
    job.job_memory = plan.job_memory;
    job.observer = observer;
    // An output that cannot be the work area (the null device, a pipe, a file
    // that may not be read) is left as it is while a work file of the table's
    // size takes its place; once sorted, the work file is written to it.
    OutputFile work;
    const bool in_place = is_work_area(output) != 0;
    clear_system_error();
    if (!in_place && open_work_file(output.name, work) != 0) {
        const int error = last_system_error();
        close_output(output);
        return job_failed(JobFailure::WriteFailed, error);
    }
    job.output = in_place ? &output : &work;
    OutOfCoreReport report;
    if (sort_out_of_core(job, &report) != 0) {
        close_output(work);
        close_output(output);
        return outcome_of(report);
    }
    // The null device keeps nothing: the sorted work file is not read back
    // for it, since no write there can fail.
    if (!in_place && is_null_device(output) == 0) {
        const JobOutcome saved =
            save_work_file(work, rows * nsl * element_width(kind), output, observer);
        close_output(work);
        return saved;
    }
    close_output(work);
    clear_system_error();
    if (close_output(output) != 0)
        return job_failed(JobFailure::WriteFailed, last_system_error());
    return job_succeeded();
}

// The output could not be had (`refused`): the checks that the input's size
// allows, the row count, and then that failure; the input is not read.
JobOutcome refuse_after_count(std::int64_t size, std::int64_t nsl, ElementKind kind,
                              const JobOutcome& refused, const JobObserver* observer) {
    std::int64_t count = 0;
    if (const JobOutcome counted = table_count_of(size, kind, count); !counted.ok())
        return counted;
    std::int64_t rows = 0;
    if (const JobOutcome shaped = rows_of(count, nsl, rows); !shaped.ok())
        return shaped;
    tell_rows_known(observer, rows);
    return refused;
}

} // namespace

int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads) {
    RowOrder order;
    if (fast_sort_table(table, nsl, kc, direction, threads, order) < 0)
        return -1;
    return apply_row_order(table, nsl, order);
}

JobOutcome sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                           int long_values, int decr, int threads, const JobObserver* observer,
                           std::int64_t job_memory) {
    JobRequest request;
    request.columns = nsl;
    request.key_column = kc;
    request.kind = long_values != 0 ? ElementKind::Long : ElementKind::Double;
    request.direction = decr != 0 ? Direction::Descending : Direction::Ascending;
    request.threads = threads;
    request.job_memory = job_memory;
    return sort_table_file(request, fic, foc, observer);
}

JobOutcome sort_table_file(const JobRequest& request, const char* fic, const char* foc,
                           const JobObserver* observer) {
    ValueTable table;
    const std::int64_t nsl = request.columns;
    const std::int64_t kc = request.key_column;
    const ElementKind kind = request.kind;
    // The output is opened before the input is read, so that it is known
    // not to be the input whatever happens to the names meanwhile; it is
    // changed only once the writing starts.
    InputFile input;
    OutputFile output;
    if (const JobOutcome opened = open_table_input(fic, input); !opened.ok())
        return opened;
    const JobOutcome opened = open_table_output(foc, input, output);
    const std::int64_t size = measure_file(input.file);
    if (!opened.ok())
        return refuse_after_count(size, nsl, kind, opened, observer);
    // A table larger than the job's memory is sorted out of core.
    const JobPlan plan = plan_job(request, size);
    if (!plan.in_memory)
        return sort_file_out_of_core(input, output, size, request, plan, observer);
    const int threads = plan.threads.sort;
    if (const JobOutcome loaded = load_table(input, fic, kind, table, threads, observer);
        !loaded.ok())
        return loaded;

    std::int64_t rows = 0;
    if (const JobOutcome shaped = rows_of(table.count, nsl, rows); !shaped.ok())
        return shaped;
    tell_rows_known(observer, rows);

    // The fast sort may leave wide rows in place and describe their order;
    // they are then gathered in that order as they are written.
    RowOrder order;
    if (rows >= 2) {
        const Direction direction = request.direction;
        // Rows sorted in place on several threads are written from the start
        // of the table while the sort still finishes the rest.
        if (threads > 1 && fast_sort_moves_rows(nsl, kind, rows)) {
            JobOutcome started;
            StreamedSaveHandle save = start_streamed_save(output, table, nsl, started, observer);
            if (save == nullptr)
                return started;
            if (fast_sort_table(table, nsl, kc, direction, threads, order, {},
                                final_rows_of(*save, plan.threads.beside_writer)) < 0 ||
                apply_row_order(table, nsl, order) < 0)
                return job_failed(JobFailure::NoMemory, ENOMEM);
            JobOutcome saved;
            finish_streamed_save(std::move(save), &saved);
            return saved;
        }
        tell_phase(observer, JobPhase::Sort, 0);
        if (fast_sort_table(table, nsl, kc, direction, threads, order) < 0)
            return job_failed(JobFailure::NoMemory, ENOMEM);
    }
    // A stop here leaves the output as it was: nothing has been written.
    if (asked_to_stop(observer))
        return job_failed(JobFailure::Stopped);
    tell_final_rows(observer, 0, rows);
    return order.rows > 0 ? save_table_in_order(output, table, nsl, order, threads, observer)
                          : save_table(output, table, observer);
}

} // namespace zav_sort
