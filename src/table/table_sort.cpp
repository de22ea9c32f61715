#include "table_sort.h"

#include "../console.h"
#include "fast_sort.h"
#include "out_of_core/memory_plan.h"
#include "out_of_core/out_of_core_sort.h"
#include "progress.h"
#include "table_file.h"
#include "thread_count.h"

#include <utility>

namespace {

constexpr const char* no_memory = "Chyba: nelze alokovat pamet";

// Moves the rows into `order`, saying so when there is no memory for it.
int apply_order_or_say(ValueTable& table, std::int64_t nsl, RowOrder& order) {
    if (apply_row_order(table, nsl, order) == 0)
        return 0;
    line_output(no_memory);
    return -1;
}

// Records the failed step and returns -1.
int failed_at(JobStep step, JobStep* failed) {
    if (failed != nullptr)
        *failed = step;
    return -1;
}

// The job for a table that does not fit its memory budget: the same checks
// and messages as the job in memory, then the sort out of core.
int sort_file_out_of_core(InputFile& input, OutputFile& output, std::int64_t size, std::int64_t nsl,
                          std::int64_t kc, ElementKind kind, int decr, int threads,
                          std::int64_t budget, JobStep* failed) {
    const std::int64_t width = element_width(kind);
    const std::int64_t count = size / width;
    if (count * width != size) {
        line_output("Chyba: spatny format souboru");
        return failed_at(JobStep::Read, failed);
    }
    if (!input_ends_at(input.file, size)) {
        line_output("Chyba: nelze nacist data");
        return failed_at(JobStep::Read, failed);
    }
    const std::int64_t rows = count / nsl;
    if (rows * nsl != count) {
        line_output("Chyba: pocet sloupcu neodpovida formatu souboru");
        return failed_at(JobStep::Shape, failed);
    }
    formatted_output("Pocet radku: %lld\n", static_cast<long long>(rows));
    OutOfCoreJob job;
    job.input = input.file;
    job.rows = rows;
    job.nsl = nsl;
    job.kc = kc;
    job.kind = kind;
    job.direction = decr != 0 ? Direction::Descending : Direction::Ascending;
    job.threads = threads;
    job.budget = budget;
    // An output that cannot be the work area (the null device, a pipe, a file
    // that may not be read) is left as it is while a work file of the table's
    // size takes its place; once sorted, the work file is written to it.
    OutputFile work;
    const bool in_place = is_work_area(output) != 0;
    if (!in_place && open_work_file(output.name, work) != 0) {
        close_output(output);
        line_output("Chyba: nelze zapisovat do vystupniho souboru");
        return failed_at(JobStep::Write, failed);
    }
    job.output = in_place ? &output : &work;
    OutOfCoreReport report;
    if (sort_out_of_core(job, &report) != 0) {
        close_output(work);
        close_output(output);
        return failed_at(report.failure == OutOfCoreFailure::Read    ? JobStep::Read
                         : report.failure == OutOfCoreFailure::Write ? JobStep::Write
                                                                     : JobStep::Sort,
                         failed);
    }
    // The null device keeps nothing: the sorted work file is not read back
    // for it, since no write there can fail.
    if (!in_place && is_null_device(output) == 0) {
        const int saved = save_work_file(work, rows * nsl * width, output);
        close_output(work);
        return saved == 0 ? 0 : failed_at(JobStep::Write, failed);
    }
    close_output(work);
    if (close_output(output) != 0) {
        line_output("Chyba: nelze zapisovat do vystupniho souboru");
        return failed_at(JobStep::Write, failed);
    }
    return 0;
}

} // namespace

int sort_table_rows(ValueTable& table, std::int64_t nsl, std::int64_t kc, Direction direction,
                    int threads) {
    RowOrder order;
    if (fast_sort_table(table, nsl, kc, direction, threads, order) < 0)
        return -1;
    return apply_order_or_say(table, nsl, order);
}

int sort_table_file(const char* fic, const char* foc, std::int64_t nsl, std::int64_t kc,
                    int long_values, int decr, int threads, JobStep* failed,
                    std::int64_t memory_budget) {
    if (failed != nullptr)
        *failed = JobStep::None;
    ValueTable table;
    const ElementKind kind = long_values != 0 ? ElementKind::Long : ElementKind::Double;
    threads = sort_threads_for(threads);
    // The output is opened before the input is read, so that it is known
    // not to be the input whatever happens to the names meanwhile; it is
    // changed only once the writing starts.
    InputFile input;
    OutputFile output;
    if (open_table_input(fic, input) != 0)
        return failed_at(JobStep::Read, failed);
    const int opened = open_table_output(foc, input, output);
    if (opened != 0) {
        failed_at(JobStep::Write, failed);
        return opened;
    }
    // A table larger than the budget is sorted out of core.
    const std::int64_t budget = memory_budget > 0 ? memory_budget : default_memory_budget(threads);
    const std::int64_t size = measure_file(input.file);
    if (size >= 0 && !fits_in_memory(size, nsl * element_width(kind), budget))
        return sort_file_out_of_core(input, output, size, nsl, kc, kind, decr, threads, budget,
                                     failed);
    if (load_table(input, fic, kind, table, threads) < 0)
        return failed_at(JobStep::Read, failed);

    const std::int64_t rows = table.count / nsl;
    if (rows * nsl != table.count) {
        line_output("Chyba: pocet sloupcu neodpovida formatu souboru");
        return failed_at(JobStep::Shape, failed);
    }
    formatted_output("Pocet radku: %lld\n", static_cast<long long>(rows));

    // The fast sort may leave wide rows in place and describe their order;
    // they are then gathered in that order as they are written.
    RowOrder order;
    if (rows >= 2) {
        const Direction direction = decr != 0 ? Direction::Descending : Direction::Ascending;
        // Rows sorted in place on several threads are written from the start
        // of the table while the sort still finishes the rest.
        if (threads > 1 && fast_sort_moves_rows(nsl, kind, rows)) {
            StreamedSaveHandle save = start_streamed_save(output, table, nsl);
            if (save == nullptr)
                return failed_at(JobStep::Write, failed);
            // Only final rows are written, so the bytes written tell how far
            // the sort has come.
            progress_phase("trideni", rows * nsl * element_width(kind));
            if (fast_sort_table(table, nsl, kc, direction, threads, order, {},
                                final_rows_of(*save)) < 0 ||
                apply_order_or_say(table, nsl, order) < 0)
                return failed_at(JobStep::Sort, failed);
            if (finish_streamed_save(std::move(save)) < 0)
                return failed_at(JobStep::Write, failed);
            return 0;
        }
        progress_phase("trideni", 0);
        if (fast_sort_table(table, nsl, kc, direction, threads, order) < 0)
            return failed_at(JobStep::Sort, failed);
    }
    const int saved = order.rows > 0 ? save_table_in_order(output, table, nsl, order, threads)
                                     : save_table(output, table);
    return saved < 0 ? failed_at(JobStep::Write, failed) : 0;
}
