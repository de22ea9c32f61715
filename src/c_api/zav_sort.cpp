// The C interface of the table engine (include/zav_sort.h): reads the
// options, checks the arguments, runs the engine's entry points without
// printing anything, relays their phases and progress to the caller's
// callbacks on the calling thread, and turns their outcome into a status
// code. No exception leaves a function.
#include "zav_sort.h"

#include "c_api/number_rows.h"
#include "engine/fast_sort.h"
#include "engine/job_outcome.h"
#include "engine/value_table.h"
#include "job/job_plan.h"
#include "job/table_file.h"
#include "job/table_sort.h"
#include "out_of_core/memory_plan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zav_sort {
namespace {

// The sizes of the first version's records: every field of 1.2. A caller
// with an older header is refused; one with a newer header is read as far as
// this library knows.
constexpr std::size_t first_options_size = sizeof(zav_sort_options);
constexpr std::size_t first_result_size = sizeof(zav_sort_result);

// How often the calling thread asks the cancel callback and reports
// progress while a job runs on a thread of its own.
constexpr std::chrono::milliseconds poll_interval{20};

// The caller's options over the defaults, as far as `given->size` covers
// them; false for a size below the first version's.
bool read_options(const zav_sort_options* given, zav_sort_options& options) {
    options = zav_sort_options ZAV_SORT_OPTIONS_INIT;
    if (given == nullptr || given->size < first_options_size)
        return false;
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    options.size = sizeof options;
    return true;
}

bool result_usable(const zav_sort_result* result) {
    return result == nullptr || result->size >= first_result_size;
}

// Fills the fields of the caller's result that its size covers.
void give_result(zav_sort_result* result, int status, int system_error, int phase) {
    if (result == nullptr)
        return;
    zav_sort_result filled = ZAV_SORT_RESULT_INIT;
    filled.status = status;
    filled.system_error = system_error;
    filled.phase = phase;
    constexpr std::size_t from = offsetof(zav_sort_result, status);
    const std::size_t to = std::min(result->size, sizeof filled);
    std::memcpy(reinterpret_cast<unsigned char*>(result) + from,
                reinterpret_cast<const unsigned char*>(&filled) + from, to - from);
}

bool kind_of(int kind, ElementKind& element_kind) {
    if (kind == ZAV_SORT_DOUBLE)
        element_kind = ElementKind::Double;
    else if (kind == ZAV_SORT_INT32)
        element_kind = ElementKind::Long;
    else
        return false;
    return true;
}

// Whether the shape fits the engine: counts of signed 64-bit elements whose
// bytes the address space can hold.
bool shape_fits(std::int64_t rows, std::int64_t columns, std::int64_t key_column,
                ElementKind kind) {
    if (rows < 0 || columns <= 0 || key_column < 0 || key_column >= columns)
        return false;
    const std::int64_t width = element_width(kind);
    const std::int64_t most = std::numeric_limits<std::int64_t>::max() / width;
    if (rows > 0 && columns > most / rows)
        return false;
    return static_cast<std::uint64_t>(rows * columns * width) <=
           std::numeric_limits<std::size_t>::max();
}

int phase_code(JobPhase phase) {
    switch (phase) {
    case JobPhase::Read:
        return ZAV_SORT_PHASE_READ;
    case JobPhase::Distribute:
        return ZAV_SORT_PHASE_DISTRIBUTE;
    case JobPhase::Sort:
        return ZAV_SORT_PHASE_SORT;
    case JobPhase::Write:
        return ZAV_SORT_PHASE_WRITE;
    }
    return ZAV_SORT_PHASE_NONE;
}

// The status code of a job's outcome.
int status_of(const JobOutcome& outcome) {
    switch (outcome.failure) {
    case JobFailure::None:
        return ZAV_SORT_OK;
    case JobFailure::InputOpen:
    case JobFailure::ReadFailed:
        return ZAV_SORT_ERROR_INPUT;
    case JobFailure::OutputOpen:
    case JobFailure::OutputIsTerminal:
    case JobFailure::WriteFailed:
        return ZAV_SORT_ERROR_OUTPUT;
    case JobFailure::OutputIsInput:
        return ZAV_SORT_ERROR_SAME_FILE;
    case JobFailure::OutputBusy:
        return ZAV_SORT_ERROR_BUSY;
    case JobFailure::BadFormat:
    case JobFailure::Shape:
        return ZAV_SORT_ERROR_FORMAT;
    case JobFailure::NoMemory:
        return ZAV_SORT_ERROR_MEMORY;
    case JobFailure::Stopped:
        return ZAV_SORT_CANCELLED;
    }
    return ZAV_SORT_ERROR_INTERNAL;
}

// Carries a job's phases and progress from its threads to the caller's
// callbacks, which are all made on the calling thread, and the caller's
// cancel back to the job. The job tells a phase from the thread that runs
// it and, when the calls go through a thread of the job's own, waits there
// until the calling thread has reported the phase's start and asked whether
// to cancel: no phase is missed, each begins at 0, and a cancel asked at a
// phase's start reaches the job before any of its work.
class Relay {
  public:
    Relay(const zav_sort_options& options, std::int64_t row_bytes, bool on_own_thread)
        : options_(options), row_bytes_(row_bytes), handshake_(on_own_thread) {}
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    JobObserver observer() {
        JobObserver o;
        o.context = this;
        o.phase = &Relay::on_phase;
        o.rows_known = &Relay::on_rows_known;
        if (options_.progress != nullptr)
            o.advance = &Relay::on_advance;
        // Asked also without a cancel callback: a callback that throws
        // stops the job too.
        o.stop = &Relay::on_stop;
        return o;
    }

    // A phase begins (on the job's side).
    void begin(JobPhase phase, std::int64_t total) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (total == 0 && rows_ >= 0)
            total = rows_ * row_bytes_; // the phase's work is the table
        Mark& mark = marks_[std::min(count_, most_marks - 1)];
        mark = Mark{phase, total, advanced_.load(std::memory_order_relaxed)};
        count_ = std::min(count_ + 1, most_marks);
        last_phase_ = phase_code(phase);
        if (!handshake_)
            return;
        const int wanted = count_;
        wake_caller_.notify_all();
        heard_.wait(hold, [&] { return answered_ >= wanted || caller_gone_; });
    }

    void set_rows(std::int64_t rows) {
        std::lock_guard<std::mutex> hold(mutex_);
        rows_ = rows;
    }

    // The job has ended (on the job's side).
    void job_done() {
        std::lock_guard<std::mutex> hold(mutex_);
        job_done_ = true;
        wake_caller_.notify_all();
    }

    // The calling thread's loop while the job runs on its own thread: reports
    // progress, asks the cancel and answers each phase's start, until the job
    // is done.
    void serve() {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            const int seen = count_;
            const bool done = job_done_;
            hold.unlock();
            report(seen);
            ask_cancel();
            hold.lock();
            if (answered_ < seen) {
                answered_ = seen;
                heard_.notify_all();
            }
            if (done)
                return;
            wake_caller_.wait_for(hold, poll_interval,
                                  [&] { return job_done_ || count_ > answered_; });
        }
    }

    // Let go of a job that waits in begin(): the calling thread no longer
    // answers (it failed in a callback).
    void leave() {
        std::lock_guard<std::mutex> hold(mutex_);
        caller_gone_ = true;
        heard_.notify_all();
    }

    // Reports the phases told so far and the current one's progress.
    void report_all() {
        int seen;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            seen = count_;
        }
        report(seen);
    }

    // The job succeeded: the last phase is reported at its end.
    void report_end() {
        report_all();
        if (reported_ > 0 && options_.progress != nullptr) {
            const Mark& mark = marks_[reported_ - 1];
            if (done_ < mark.total)
                options_.progress(options_.context, phase_code(mark.phase), mark.total, mark.total);
            done_ = mark.total;
        }
    }

    // Asks the cancel callback, unless it has answered nonzero already.
    void ask_cancel() {
        if (options_.cancel == nullptr || stop_.load(std::memory_order_relaxed))
            return;
        if (options_.cancel(options_.context) != 0)
            stop_.store(true, std::memory_order_relaxed);
    }

    void stop() { stop_.store(true, std::memory_order_relaxed); }
    bool stopping() const { return stop_.load(std::memory_order_relaxed); }

    int last_phase() {
        std::lock_guard<std::mutex> hold(mutex_);
        return last_phase_;
    }

  private:
    struct Mark {
        JobPhase phase = JobPhase::Read;
        std::int64_t total = 0;
        std::int64_t base = 0; // the bytes advanced before the phase began
    };
    // A job tells a handful of phases; more than this would only replace
    // the last.
    static constexpr int most_marks = 16;

    // On the calling thread: the ends of the phases that have been followed
    // by another, the starts of the new ones, and the progress of the last.
    void report(int seen) {
        if (options_.progress == nullptr) {
            reported_ = seen;
            return;
        }
        for (; reported_ < seen; ++reported_) {
            if (reported_ > 0) {
                const Mark& ended = marks_[reported_ - 1];
                if (done_ < ended.total)
                    options_.progress(options_.context, phase_code(ended.phase), ended.total,
                                      ended.total);
            }
            const Mark& begun = marks_[reported_];
            options_.progress(options_.context, phase_code(begun.phase), 0, begun.total);
            done_ = 0;
        }
        if (reported_ == 0)
            return;
        const Mark& current = marks_[reported_ - 1];
        const std::int64_t done = std::clamp<std::int64_t>(
            advanced_.load(std::memory_order_relaxed) - current.base, 0, current.total);
        if (done > done_) {
            options_.progress(options_.context, phase_code(current.phase), done, current.total);
            done_ = done;
        }
    }

    static void on_phase(void* context, JobPhase phase, std::int64_t total) {
        static_cast<Relay*>(context)->begin(phase, total);
    }
    static void on_advance(void* context, std::int64_t bytes) {
        static_cast<Relay*>(context)->advanced_.fetch_add(bytes, std::memory_order_relaxed);
    }
    static void on_rows_known(void* context, std::int64_t rows) {
        static_cast<Relay*>(context)->set_rows(rows);
    }
    static bool on_stop(void* context) { return static_cast<Relay*>(context)->stopping(); }

    const zav_sort_options& options_;
    const std::int64_t row_bytes_;
    const bool handshake_;

    std::mutex mutex_;
    std::condition_variable wake_caller_; // a phase began, or the job is done
    std::condition_variable heard_;       // the calling thread answered a phase
    Mark marks_[most_marks];
    int count_ = 0;    // marks told
    int answered_ = 0; // marks the calling thread has answered
    std::int64_t rows_ = -1;
    int last_phase_ = ZAV_SORT_PHASE_NONE;
    bool job_done_ = false;
    bool caller_gone_ = false;
    std::atomic<std::int64_t> advanced_{0};
    std::atomic<bool> stop_{false};

    // The calling thread's own.
    int reported_ = 0;
    std::int64_t done_ = 0;
};

// Runs `job` on a thread of its own while the calling thread serves the
// relay, or on the calling thread when no callback needs it. Returns the
// job's status; a thread that cannot be started gives
// ZAV_SORT_ERROR_MEMORY with EAGAIN.
int run_relayed(Relay& relay, bool own_thread, const std::function<int()>& job, int& system_error) {
    if (!own_thread)
        return job();
    int status = ZAV_SORT_ERROR_INTERNAL;
    std::thread runner;
    try {
        runner = std::thread([&] {
            try {
                status = job();
            } catch (const std::bad_alloc&) {
                status = ZAV_SORT_ERROR_MEMORY;
            } catch (...) {
                status = ZAV_SORT_ERROR_INTERNAL;
            }
            relay.job_done();
        });
    } catch (const std::system_error&) {
        system_error = EAGAIN;
        return ZAV_SORT_ERROR_MEMORY;
    }
    try {
        relay.serve();
    } catch (...) {
        // A callback threw (a C++ caller's): the job is stopped as a cancel
        // stops it, and no longer waits for answers.
        relay.stop();
        relay.leave();
    }
    runner.join();
    return status;
}

// The engine sorts a ValueTable, which owns its bytes; this one borrows the
// caller's buffer and gives it back, on every path, instead of freeing it.
struct BorrowedTable {
    ValueTable table;
    BorrowedTable() = default;
    BorrowedTable(const BorrowedTable&) = delete;
    BorrowedTable& operator=(const BorrowedTable&) = delete;
    ~BorrowedTable() { (void)table.data.release(); }
};

void tell_final_rows(void* context, std::int64_t lo, std::int64_t hi) {
    const auto* options = static_cast<const zav_sort_options*>(context);
    options->final_rows(options->context, lo, hi);
}

int sort_rows(void* data, ElementKind kind, std::int64_t rows, const zav_sort_options& options,
              zav_sort_result* result) {
    const std::int64_t row_bytes = options.columns * element_width(kind);
    const bool own_thread = options.progress != nullptr || options.cancel != nullptr;
    Relay relay(options, row_bytes, false);
    relay.begin(JobPhase::Sort, rows * row_bytes);
    relay.report_all();
    relay.ask_cancel();
    if (relay.stopping()) {
        give_result(result, ZAV_SORT_CANCELLED, 0, ZAV_SORT_PHASE_SORT);
        return ZAV_SORT_CANCELLED;
    }
    BorrowedTable borrowed;
    ValueTable& table = borrowed.table;
    table.data.reset(static_cast<unsigned char*>(data));
    table.count = rows * options.columns;
    table.kind = kind;
    // A caller told of final rows is taken to write them out, so the sort
    // leaves it a core as it leaves the tool's writer one.
    const ThreadPlan threads = plan_threads(options.threads);
    const bool told = options.final_rows != nullptr;
    const FinalRows final{told ? const_cast<void*>(static_cast<const void*>(&options)) : nullptr,
                          told ? &tell_final_rows : nullptr, told ? threads.beside_writer : 0};
    SortTuning tuning;
    tuning.scratch_cap = options.memory_budget; // a buffer sort's cap
    RowOrder order;
    const Direction direction =
        options.descending != 0 ? Direction::Descending : Direction::Ascending;
    int system_error = 0;
    int status = run_relayed(
        relay, own_thread && rows >= 2,
        [&] {
            return fast_sort_table(table, options.columns, options.key_column, direction,
                                   threads.sort, order, tuning, final) < 0
                       ? ZAV_SORT_ERROR_MEMORY
                       : ZAV_SORT_OK;
        },
        system_error);
    // Rows wider than the exchange in place were sorted as entries and are
    // still where they were: a cancel asked meanwhile, or now, leaves them.
    if (status == ZAV_SORT_OK && order.rows > 0) {
        relay.ask_cancel();
        if (relay.stopping())
            status = ZAV_SORT_CANCELLED;
        else if (apply_row_order(table, options.columns, order) < 0)
            status = ZAV_SORT_ERROR_MEMORY;
    }
    if (status == ZAV_SORT_OK)
        relay.report_end();
    if (status == ZAV_SORT_ERROR_MEMORY && system_error == 0)
        system_error = ENOMEM;
    give_result(result, status, system_error, ZAV_SORT_PHASE_SORT);
    return status;
}

int sort_file(const char* input, const char* output, ElementKind kind,
              const zav_sort_options& options, zav_sort_result* result) {
    // The job's request; its threads, 0 for the default, and its memory are
    // the planner's to decide (job/job_plan.h).
    JobRequest request;
    request.columns = options.columns;
    request.key_column = options.key_column;
    request.kind = kind;
    request.direction = options.descending != 0 ? Direction::Descending : Direction::Ascending;
    request.threads = options.threads;
    request.job_memory = static_cast<std::int64_t>(options.memory_budget);
    const bool own_thread = options.progress != nullptr || options.cancel != nullptr;
    Relay relay(options, options.columns * element_width(kind), own_thread);
    const JobObserver observer = relay.observer();
    int system_error = 0;
    const int status = run_relayed(
        relay, own_thread,
        [&] {
            // The job compares the open output with the open input, whatever
            // their names, and refuses them when they are one file.
            const JobOutcome outcome = sort_table_file(request, input, output, &observer);
            system_error = outcome.system_error;
            // The lock is held by another job: the error of a lock that
            // would have to be waited for.
            if (outcome.failure == JobFailure::OutputBusy && system_error == 0)
                system_error = EWOULDBLOCK;
            return status_of(outcome);
        },
        system_error);
    if (status == ZAV_SORT_OK)
        relay.report_end();
    give_result(result, status, system_error, relay.last_phase());
    return status;
}

// The checks common to both calls: the records' sizes, the options' kind,
// shape, threads. False with the status in `status`.
bool usable(const zav_sort_options* given, zav_sort_options& options, zav_sort_result* result,
            ElementKind& kind, int& status) {
    status = ZAV_SORT_ERROR_ARGUMENT;
    if (!result_usable(result))
        return false;
    if (!read_options(given, options) || !kind_of(options.kind, kind) || options.threads < 0 ||
        options.columns <= 0 || options.key_column < 0 || options.key_column >= options.columns) {
        give_result(result, status, 0, ZAV_SORT_PHASE_NONE);
        return false;
    }
    return true;
}

int refuse(zav_sort_result* result) {
    give_result(result, ZAV_SORT_ERROR_ARGUMENT, 0, ZAV_SORT_PHASE_NONE);
    return ZAV_SORT_ERROR_ARGUMENT;
}

int fail(zav_sort_result* result, int status, int system_error) {
    give_result(result, status, system_error, ZAV_SORT_PHASE_NONE);
    return status;
}

} // namespace
} // namespace zav_sort

using namespace zav_sort;

extern "C" {

const char* zav_sort_version(void) {
    return ZAV_SORT_VERSION;
}

int zav_sort_version_number(void) {
    return ZAV_SORT_VERSION_NUMBER;
}

const char* zav_sort_status_text(int status) {
    switch (status) {
    case ZAV_SORT_OK:
        return "success";
    case ZAV_SORT_ERROR_ARGUMENT:
        return "invalid argument";
    case ZAV_SORT_ERROR_MEMORY:
        return "not enough memory";
    case ZAV_SORT_ERROR_INPUT:
        return "the input file cannot be read";
    case ZAV_SORT_ERROR_FORMAT:
        return "the input file's size is not a whole number of rows";
    case ZAV_SORT_ERROR_OUTPUT:
        return "the output file cannot be written";
    case ZAV_SORT_ERROR_SAME_FILE:
        return "input and output are the same file";
    case ZAV_SORT_ERROR_INTERNAL:
        return "internal error";
    case ZAV_SORT_ERROR_BUSY:
        return "another job is writing the output file";
    case ZAV_SORT_CANCELLED:
        return "cancelled";
    default:
        return "unknown status";
    }
}

int zav_sort_rows_ex(void* data, int64_t rows, const zav_sort_options* given,
                     zav_sort_result* result) {
    zav_sort_options options;
    ElementKind kind;
    int status;
    // The library's other kinds of numbers (number_rows.h).
    if (result_usable(result) && read_options(given, options) &&
        sorted_as_number_kind(options.kind)) {
        int system_error = 0;
        status = sort_rows_of_number_kind(data, rows, options, system_error);
        give_result(result, status, system_error,
                    status == ZAV_SORT_ERROR_ARGUMENT ? ZAV_SORT_PHASE_NONE : ZAV_SORT_PHASE_SORT);
        return status;
    }
    if (!usable(given, options, result, kind, status))
        return status;
    if (!shape_fits(rows, options.columns, options.key_column, kind) ||
        (data == nullptr && rows > 0))
        return refuse(result);
    try {
        return sort_rows(data, kind, rows, options, result);
    } catch (const std::bad_alloc&) {
        return fail(result, ZAV_SORT_ERROR_MEMORY, ENOMEM);
    } catch (...) {
        return fail(result, ZAV_SORT_ERROR_INTERNAL, 0);
    }
}

int zav_sort_file_ex(const char* input, const char* output, const zav_sort_options* given,
                     zav_sort_result* result) {
    zav_sort_options options;
    ElementKind kind;
    int status;
    if (!usable(given, options, result, kind, status))
        return status;
    const std::uint64_t budget = options.memory_budget;
    const bool budget_fits =
        budget == 0 ||
        (budget <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
         static_cast<std::int64_t>(budget) >=
             least_memory_budget(options.columns * element_width(kind)));
    if (input == nullptr || output == nullptr ||
        options.columns > std::numeric_limits<std::int32_t>::max() || !budget_fits)
        return refuse(result);
    try {
        return sort_file(input, output, kind, options, result);
    } catch (const std::bad_alloc&) {
        return fail(result, ZAV_SORT_ERROR_MEMORY, ENOMEM);
    } catch (...) {
        return fail(result, ZAV_SORT_ERROR_INTERNAL, 0);
    }
}

int zav_sort_rows(void* data, int kind, int64_t rows, int64_t columns, int64_t key_column,
                  int descending, int threads, size_t memory_budget,
                  zav_sort_final_rows_fn final_rows, void* final_rows_context) {
    zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
    options.kind = kind;
    options.columns = columns;
    options.key_column = key_column;
    options.descending = descending;
    options.threads = threads;
    options.memory_budget = memory_budget;
    options.final_rows = final_rows;
    options.context = final_rows_context;
    return zav_sort_rows_ex(data, rows, &options, nullptr);
}

int zav_sort_file(const char* input, const char* output, int kind, int64_t columns,
                  int64_t key_column, int descending, int threads) {
    zav_sort_options options = ZAV_SORT_OPTIONS_INIT;
    options.kind = kind;
    options.columns = columns;
    options.key_column = key_column;
    options.descending = descending;
    options.threads = threads;
    return zav_sort_file_ex(input, output, &options, nullptr);
}
}
