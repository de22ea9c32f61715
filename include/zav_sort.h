/* zav_sort: the table engine of zav-sort as a C library.
 *
 * Sorts the rows of a table of numbers by one column, exactly as the
 * zav-sort tool does (the same bytes, NaN payloads kept, the tool's order of
 * equal keys), either in a buffer in place or from one ZAV table file to
 * another. Nothing is printed; every function returns a status code and no
 * C++ exception ever leaves the library. Columns are counted from 0.
 *
 * Threads: every function may be called from several threads at once, on
 * different buffers and files; the library keeps no state that one job
 * changes for another. A buffer must not be sorted, read or written by
 * anything else while a call sorts it. Two file jobs on one output file
 * exclude each other: the second gets ZAV_SORT_ERROR_BUSY at once.
 */
#ifndef ZAV_SORT_H
#define ZAV_SORT_H

#include <stddef.h>
#include <stdint.h>

#include "zav_sort_version.h"

/* ZAV_SORT_API marks the library's functions. A program that links the
 * static library on Windows defines ZAV_SORT_STATIC (the CMake target
 * zav_sort::zav_sort_static and `pkg-config --static --cflags` do that);
 * then, and elsewhere for a static library, it adds nothing. The shared
 * library exports these names (dllexport when it is built on Windows,
 * dllimport for its users; default visibility on other systems), and no
 * other. */
#if defined(ZAV_SORT_STATIC)
#define ZAV_SORT_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(ZAV_SORT_BUILDING)
#define ZAV_SORT_API __declspec(dllexport)
#else
#define ZAV_SORT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) && __GNUC__ >= 4
#define ZAV_SORT_API __attribute__((visibility("default")))
#else
#define ZAV_SORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "major.minor" (ZAV_SORT_VERSION, zav_sort_version.h). */
ZAV_SORT_API const char* zav_sort_version(void);

/* The library's version as one number, major * 10000 + minor * 100 + patch
 * (10200 for 1.2): ZAV_SORT_VERSION_NUMBER of the header the library was
 * built with, to compare with the one a program was compiled against. */
ZAV_SORT_API int zav_sort_version_number(void);

/* The kinds of elements, all little-endian: IEEE-754 doubles (8 bytes) and
 * two's-complement 32-bit integers (4 bytes, the tool's -long), the two
 * kinds of table files; and, for the buffer sorts only, two's-complement
 * integers of 1, 2 and 8 bytes, unsigned integers of 1, 2, 4 and 8 bytes and
 * IEEE-754 floats of 4 bytes. Floats are ordered as doubles are: NaN keys
 * after every number in both directions (their payloads kept), -0.0 equal to
 * 0.0. The file jobs refuse those other kinds with ZAV_SORT_ERROR_ARGUMENT;
 * the buffer sorts sort them in place as they sort the tool's two kinds,
 * with the same working memory (a tenth of the table plus 16 MiB, capped by
 * a nonzero memory_budget). The
 * `kind` of the calls and of zav_sort_options is a plain int, so that
 * further kinds may join. */
enum zav_sort_kind {
    ZAV_SORT_DOUBLE = 0,
    ZAV_SORT_INT32 = 1,
    ZAV_SORT_INT8 = 2,
    ZAV_SORT_INT16 = 3,
    ZAV_SORT_INT64 = 4,
    ZAV_SORT_UINT8 = 5,
    ZAV_SORT_UINT16 = 6,
    ZAV_SORT_UINT32 = 7,
    ZAV_SORT_UINT64 = 8,
    ZAV_SORT_FLOAT32 = 9
};

/* Status codes: 0 on success, a negative code on failure. */
enum zav_sort_status {
    ZAV_SORT_OK = 0,
    ZAV_SORT_ERROR_ARGUMENT = -1,  /* a null buffer, a bad kind, count, column, thread count,
                                      memory budget, or a size field below the first version's */
    ZAV_SORT_ERROR_MEMORY = -2,    /* too little memory; the rows are unchanged */
    ZAV_SORT_ERROR_INPUT = -3,     /* the input file cannot be opened or read, or changed */
    ZAV_SORT_ERROR_FORMAT = -4,    /* the input's size is not a whole number of rows */
    ZAV_SORT_ERROR_OUTPUT = -5,    /* the output file cannot be opened or written */
    ZAV_SORT_ERROR_SAME_FILE = -6, /* input and output name the same file */
    ZAV_SORT_ERROR_INTERNAL = -7,  /* an unexpected failure inside the library */
    ZAV_SORT_ERROR_BUSY = -8,      /* another job (a process, or a call on another thread)
                                      is writing the output file; it is left to that job */
    ZAV_SORT_CANCELLED = -9        /* the cancel callback asked the job to stop */
};

/* A short English text for a status code (never null). */
ZAV_SORT_API const char* zav_sort_status_text(int status);

/* The phases of a job, as the progress callback and zav_sort_result tell
 * them. A file job sorted in memory reads its input, sorts and writes; on
 * several threads, rows of up to 64 bytes are written while the sort still
 * runs, and the sort's share is then that of the table written. Out of core
 * (a table larger than the memory budget) a job may distribute its rows
 * first (two passes, for distinct keys) and then sorts, writing the output
 * as it goes. A buffer sort only sorts. */
enum zav_sort_phase {
    ZAV_SORT_PHASE_NONE = -1, /* no phase had begun */
    ZAV_SORT_PHASE_READ = 0,
    ZAV_SORT_PHASE_DISTRIBUTE = 1,
    ZAV_SORT_PHASE_SORT = 2,
    ZAV_SORT_PHASE_WRITE = 3
};

/* Told that rows lo..hi-1 (counted from 0) hold their final place and bytes
 * while the sort still works on later rows; called from the sort's own
 * threads, at most once for each row, never for an empty range. Rows never
 * told are final when the sort returns. */
typedef void (*zav_sort_final_rows_fn)(void* context, int64_t lo, int64_t hi);

/* Told how far a job has come: `done` of the phase's `total` bytes (a phase
 * of distribution counts the table twice, one pass each). Called from the
 * thread that called the sort, never from two threads at once, and only
 * while the call runs. Within a phase `done` never goes down; each phase
 * begins with a call of done 0 and, once it is over and the job has gone on
 * or succeeded, ends with a call of done == total. A sort in memory tells
 * no share while it runs (0, then total when it is done), except that rows
 * written while the sort still runs are counted as written. A phase of a
 * job that fails or is cancelled gets no call of its end. */
typedef void (*zav_sort_progress_fn)(void* context, int phase, int64_t done, int64_t total);

/* Asked whether to stop the job: nonzero to stop. Called from the thread
 * that called the sort, about every 20 milliseconds while the job runs, so
 * that it may look at state of that thread's own (an interpreter's pending
 * signals, say); once it has answered nonzero it is not called again. */
typedef int (*zav_sort_cancel_fn)(void* context);

/* The settings of a sort. `size` comes first, so that the struct may grow:
 * a caller sets it to sizeof(zav_sort_options) of the header it compiles
 * with, best by starting from ZAV_SORT_OPTIONS_INIT. The library reads only
 * the fields that `size` covers and takes the defaults for those it does
 * not; a size below this first version's is refused
 * (ZAV_SORT_ERROR_ARGUMENT). A larger size (a newer header's) is read as far
 * as this library knows the fields. */
typedef struct zav_sort_options {
    size_t size;        /* sizeof(zav_sort_options) */
    int kind;           /* a zav_sort_kind, ZAV_SORT_DOUBLE by default */
    int descending;     /* 0 ascending (default), nonzero descending */
    int64_t columns;    /* elements a row, at least 1 (default 1); a file job's at most
                           2147483647 */
    int64_t key_column; /* the key column, 0 <= key_column < columns (default 0) */
    /* Threads of the sort: 0 (default) for the processors the process may
     * run on (its CPU affinity, capped by a control group's CPU quota), at
     * most 64, fewer under an address-space limit; otherwise at most that
     * many, values above 256 acting as 256; negative is refused. */
    int threads;
    /* Bytes, 0 for the default. A file job: the most memory the job may
     * keep, as the tool's -pam (default what the process may use); a table
     * that does not fit is sorted out of core with the same bytes; less than
     * 1 MiB plus 8 rows is refused. A buffer sort: a cap on the larger
     * buffers the sort takes beside the table (default a tenth of the table
     * plus 16 MiB); a smaller one only takes slower paths to the same
     * bytes. */
    size_t memory_budget;
    /* Each may be null. With progress or cancel given, the job runs on a
     * thread of the library's while the calling thread waits and makes
     * these calls; final_rows is a buffer sort's only (a file job ignores
     * it): with it given, a sort on every core leaves one of them to the
     * caller, who is expected to write the final rows out meanwhile. */
    zav_sort_progress_fn progress;
    zav_sort_cancel_fn cancel;
    zav_sort_final_rows_fn final_rows;
    void* context; /* passed to each of the callbacks */
} zav_sort_options;

/* The defaults: doubles, ascending, one column keyed on it, the default
 * threads and memory, no callbacks. */
#define ZAV_SORT_OPTIONS_INIT                                                                      \
    { sizeof(zav_sort_options), ZAV_SORT_DOUBLE, 0, 1, 0, 0, 0, NULL, NULL, NULL, NULL }

/* How a job ended, beside its status. `size` comes first, as in
 * zav_sort_options: the library fills only the fields that it covers, and
 * refuses a size below this first version's. */
typedef struct zav_sort_result {
    size_t size;      /* sizeof(zav_sort_result) */
    int status;       /* the status the call returned */
    int system_error; /* the operating system's error number (errno; on Windows its
                         error mapped to one) of a failure that came with one, else 0:
                         ENOENT for a missing input or output folder, EACCES, ENOSPC,
                         EFBIG, ENOMEM, ... */
    int phase;        /* the phase the job was in when it ended (zav_sort_phase); for a
                         failure before any phase began, ZAV_SORT_PHASE_NONE */
} zav_sort_result;

#define ZAV_SORT_RESULT_INIT                                                                       \
    { sizeof(zav_sort_result), 0, 0, ZAV_SORT_PHASE_NONE }

/* Sorts `rows` rows of options->columns elements each, stored row after row
 * at `data`, in place by options->key_column, ascending or descending. NaN
 * keys go after every number in both directions. The buffer needs no
 * alignment; it may be null when rows * columns is 0. On failure the rows
 * are unchanged. `result` may be null.
 *
 * Cancelling: the sort in memory cannot stop midway; the cancel is asked
 * before it starts and, once it has finished, before rows wider than 64
 * bytes are moved into their order. A cancelled call (ZAV_SORT_CANCELLED)
 * leaves the rows as they were; a cancel that comes while rows are sorted
 * in place takes effect only at the end, the rows then sorted and the call
 * successful. On 8M rows of 2 doubles with distinct keys the sort takes
 * about 0.05 s on 15 threads, 0.12 s on 4 and 0.35 s on one: the longest a
 * cancel waits. */
ZAV_SORT_API int zav_sort_rows_ex(void* data, int64_t rows, const zav_sort_options* options,
                                  zav_sort_result* result);

/* The tool's job from file to file with the options: reads the ZAV table
 * file `input`, sorts its rows by the key column and writes them to `output`
 * (created readable and writable by its owner only, or truncated), with the
 * tool's memory rules, threads and streamed writing: a table larger than
 * the memory budget is sorted out of core, through the output file (or a
 * work file in the temporary folder) as its work area. A failure before the
 * writing leaves an existing output untouched; one during it leaves the
 * bytes written so far. The input is never written to. The output is locked
 * for the job while it runs, as the tool locks it: an output that another
 * job holds gives ZAV_SORT_ERROR_BUSY at once, before the input is read, and
 * stays as that job has it. The failures come in the tool's order: an input
 * that cannot be opened (ZAV_SORT_ERROR_INPUT), then the input's size
 * (ZAV_SORT_ERROR_FORMAT), then an output that cannot be had
 * (ZAV_SORT_ERROR_OUTPUT, _SAME_FILE, _BUSY), all before the input is read.
 * A FIFO output is opened for writing only, and the call waits for its
 * reader, as any writer's open does (no callback is made meanwhile).
 * `result` may be null.
 *
 * A cancelled job (ZAV_SORT_CANCELLED) stops at its next safe point: the
 * next block of at most 16 MiB read or written, or step out of core; a sort
 * in memory whose rows are not written as it goes (on one thread, or of rows
 * wider than 64 bytes) first finishes. On 8M rows of 2 doubles a cancel took
 * up to 11 ms on 15 threads, up to 0.3 s on one (the sort), and up to 70 ms
 * out of core at 32 MiB. It leaves what the tool leaves when it is
 * interrupted: before the writing an existing output as it was and a new one
 * removed; once writing, the first bytes of the sorted table; out of core
 * the rows already in their final place, the file cut after them. */
ZAV_SORT_API int zav_sort_file_ex(const char* input, const char* output,
                                  const zav_sort_options* options, zav_sort_result* result);

/* The buffer sort of the first version: zav_sort_rows_ex with these
 * options, `threads` 0 for the default count (as in zav_sort_options),
 * `memory_budget` 0 for the default, `final_rows` told of final rows, if
 * not null. */
ZAV_SORT_API int zav_sort_rows(void* data, int kind, int64_t rows, int64_t columns,
                               int64_t key_column, int descending, int threads,
                               size_t memory_budget, zav_sort_final_rows_fn final_rows,
                               void* final_rows_context);

/* The file job of the first version: zav_sort_file_ex with these options
 * and the default memory budget. */
ZAV_SORT_API int zav_sort_file(const char* input, const char* output, int kind, int64_t columns,
                               int64_t key_column, int descending, int threads);

/* ---- Parts of a sort shared out among processes ----
 *
 * The pieces of the sort out of core, for a sort whose parts are worked on
 * by several processes (on several machines) that see the same files: one
 * step of the tool's procedure on a part, a part sorted whole, rows copied.
 * Each reads rows lo..hi (counted from 0) of the table file `source`, which
 * it never writes, and writes those rows, and no others, at the same places
 * of `target`, an existing file at least that long: run again on the same
 * files (its process died), a piece reads what it read the first time and
 * writes the same bytes. Rows of `columns` elements of `kind`, ordered by
 * `key_column` as zav_sort_rows orders them. `memory_budget` is the most
 * bytes the piece keeps (its windows of rows at least 2 x 4096 rows; a
 * part sorted whole in memory needs zav_sort_part_fits). `threads` (at
 * least 1) sort a part in memory. */
typedef struct zav_sort_part {
    const char* source;
    const char* target;
    int kind;
    int64_t columns;
    int64_t key_column;
    int descending;
    int64_t lo;
    int64_t hi;
    int64_t memory_budget;
    int threads;
} zav_sort_part;

/* What a piece did: a step's two parts lo..j and i..hi (the rows between
 * them are final, with the pivot's key), and the system's error number of a
 * failed read or write (0 when none was told). */
typedef struct zav_sort_part_result {
    int64_t i;
    int64_t j;
    int system_error;
} zav_sort_part_result;

/* One step of the procedure on the part, its pivot the middle row's key.
 * ZAV_SORT_ERROR_INPUT: the source cannot be opened or read;
 * ZAV_SORT_ERROR_OUTPUT: the target cannot be opened or written. */
int zav_sort_part_step(const zav_sort_part* part, zav_sort_part_result* result);

/* Sorts the part with the procedure's bytes: in memory when it fits the
 * budget (zav_sort_part_fits), else out of core on this process alone, in
 * two work files named `work` and `work` with "-out" added (made, and
 * removed again, beside the target: twice the part's size on that disk). */
int zav_sort_part_sort(const zav_sort_part* part, const char* work, zav_sort_part_result* result);

/* Copies the part's rows as they are (the rows a step left final). */
int zav_sort_part_copy(const zav_sort_part* part, zav_sort_part_result* result);

/* 1 when a part of `rows` rows is sorted in memory within `memory_budget`
 * bytes (the part takes at most ten elevenths of it, its sort the rest),
 * else 0. */
int zav_sort_part_fits(int kind, int64_t columns, int64_t rows, int64_t memory_budget);

/* A step of a large part shared out among several pieces, as the threads'
 * team step shares it, its pivot the key of the part's middle row (the part
 * is lo..hi of `part`): the part's stops are counted in `*blocks` blocks of
 * `*block_rows` rows (zav_sort_part_stop_blocks); count_stops counts blocks
 * first..first+count-1 into left[k] and right[k]; find_stop gives the
 * position of the stop of rank `rank`, on the left (left_side != 0, counted
 * from lo, scanning up from `from` with `seen` the rank of the first stop
 * there) or on the right (counted from lo among the right stops, scanning
 * down); share makes `pairs` exchanges of the left stops from left_from up
 * to left_end - 1 with the right stops from right_from down to
 * right_end + 1 and writes both regions to the target; finish_step
 * exchanges the last sure pair (last_left, last_right) and makes the plain
 * step between them, writes last_left..last_right to the target and gives
 * the step's i and j. Each reads only the source. */
void zav_sort_part_stop_blocks(int64_t rows, int64_t* blocks, int64_t* block_rows);
int zav_sort_part_count_stops(const zav_sort_part* part, int64_t first, int64_t count,
                              int64_t* left, int64_t* right);
int zav_sort_part_find_stop(const zav_sort_part* part, int left_side, int64_t from, int64_t seen,
                            int64_t rank, int64_t* position);
int zav_sort_part_share(const zav_sort_part* part, int64_t left_from, int64_t left_end,
                        int64_t right_from, int64_t right_end, int64_t pairs);
int zav_sort_part_finish_step(const zav_sort_part* part, int64_t last_left, int64_t last_right,
                              zav_sort_part_result* result);

/* The leeway of badly splitting steps a part of `rows` rows may take, what
 * is left of it after a step of lo..hi into lo..j and i..hi, and 1 when a
 * part with that leeway switches to steps driven by a tree of its keys,
 * which one process then makes (zav_sort_part_sort), as the sort out of
 * core decides. These choose only how fast the sort is, never its bytes. */
int zav_sort_part_leeway(int64_t rows);
int zav_sort_part_leeway_after(int leeway, int64_t lo, int64_t hi, int64_t i, int64_t j);
int zav_sort_part_takes_tree(int leeway, int64_t rows);

/* The distribution of a table whose keys are all distinct, shared out among
 * pieces: it sorts such a table in two passes. Keys are given as the sort
 * recodes them: an unsigned integer whose order is the sort's order, for
 * both directions (doubles with -0.0 equal to 0.0 and every NaN equal to
 * every other, widened to 64 bits for ZAV_SORT_INT32).
 * zav_sort_part_splitters: `ranges` - 1 splitters in `splitters` from a
 * sample of the keys of rows lo..hi of the source, spread over them, and
 * `*distinct` 1; or `*distinct` 0 when the sample holds two equal keys (so
 * does the table: sort it by the steps). A key's range is the number of
 * splitters at or below it, so equal keys share a range.
 * zav_sort_part_group: rows lo..hi of the source (a chunk of the table)
 * written to the same rows of the target grouped by range, range 0 first,
 * each group in the chunk's order; counts[b] gets range b's rows.
 * zav_sort_part_sort_range: a range's rows, gathered from the source's
 * `piece_count` pieces (`pieces` holds pairs of first row and row count,
 * hi - lo + 1 rows in all), sorted and written to rows lo..hi of the target,
 * its place in the sorted table, with `*distinct` 1 when each key is before
 * the next; 0 when two are equal (the table's keys are then not distinct,
 * and the target's rows hold nothing of value). It sorts in memory when the
 * range fits the budget, else out of core as zav_sort_part_sort does, in
 * the work files `work` and `work`-out. Each reads only the source. */
int zav_sort_part_splitters(const zav_sort_part* part, int64_t ranges, uint64_t* splitters,
                            int* distinct);
int zav_sort_part_group(const zav_sort_part* part, const uint64_t* splitters, int64_t ranges,
                        int64_t* counts);
int zav_sort_part_sort_range(const zav_sort_part* part, const int64_t* pieces, int64_t piece_count,
                             const char* work, int* distinct, zav_sort_part_result* result);

#ifdef __cplusplus
}
#endif

#endif
