/* zav_sort: the table engine of zav-sort as a C library.
 *
 * Sorts the rows of a table of numbers by one column, exactly as the
 * zav-sort tool does (the same bytes, NaN payloads kept, the tool's order of
 * equal keys), either in a buffer in place or from one ZAV table file to
 * another. Nothing is printed; every function returns a status code and no
 * C++ exception ever leaves the library. Columns are counted from 0.
 */
#ifndef ZAV_SORT_H
#define ZAV_SORT_H

#include <stddef.h>
#include <stdint.h>

#include "zav_sort_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, "major.minor" (ZAV_SORT_VERSION, zav_sort_version.h). */
const char* zav_sort_version(void);

/* The kinds of elements: little-endian IEEE-754 doubles (8 bytes) or
 * little-endian two's-complement 32-bit integers (4 bytes, the tool's -long). */
enum zav_sort_kind { ZAV_SORT_DOUBLE = 0, ZAV_SORT_INT32 = 1 };

/* Status codes: 0 on success, a negative code on failure. */
enum zav_sort_status {
    ZAV_SORT_OK = 0,
    ZAV_SORT_ERROR_ARGUMENT = -1,  /* a null buffer, a bad kind, count, column or thread count */
    ZAV_SORT_ERROR_MEMORY = -2,    /* too little memory; the rows are unchanged */
    ZAV_SORT_ERROR_INPUT = -3,     /* the input file cannot be opened or read, or changed */
    ZAV_SORT_ERROR_FORMAT = -4,    /* the input's size is not a whole number of rows */
    ZAV_SORT_ERROR_OUTPUT = -5,    /* the output file cannot be opened or written */
    ZAV_SORT_ERROR_SAME_FILE = -6, /* input and output name the same file */
    ZAV_SORT_ERROR_INTERNAL = -7,  /* an unexpected failure inside the library */
    ZAV_SORT_ERROR_BUSY = -8       /* another job (a process, or a call on another thread)
                                      is writing the output file; it is left to that job */
};

/* A short English text for a status code (never null). */
const char* zav_sort_status_text(int status);

/* Told that rows lo..hi-1 (counted from 0) hold their final place and bytes
 * while the sort still works on later rows; called from the sort's own
 * threads, at most once for each row, never for an empty range. Rows never
 * told are final when zav_sort_rows returns. */
typedef void (*zav_sort_final_rows_fn)(void* context, int64_t lo, int64_t hi);

/* Sorts `rows` rows of `columns` elements each, stored row after row at
 * `data`, in place by column `key_column` (0 <= key_column < columns),
 * ascending or, with descending != 0, descending. NaN keys go after every
 * number in both directions. `threads`: 0 for all of the machine's threads
 * (at most 64; fewer under an address-space limit that their reserved
 * address space would take more than a quarter of), otherwise at most that
 * many (above 256 act as 256).
 * `memory_budget`: 0 for the tool's share (a tenth of the table plus
 * 16 MiB), otherwise a cap on the larger buffers the sort takes beside the
 * table (those of the whole table's duplicate test and radix sort, and the
 * 16-byte entries that stand in for rows wider than 64 bytes); a smaller
 * budget only takes slower paths to the same bytes. With `final_rows`
 * given, a sort on every core leaves one of them to the caller, who is
 * expected to write the final rows out meanwhile. `final_rows` may be
 * null. The buffer needs no alignment; it may be null when rows * columns
 * is 0. On failure the rows are unchanged. */
int zav_sort_rows(void* data, int kind, int64_t rows, int64_t columns, int64_t key_column,
                  int descending, int threads, size_t memory_budget,
                  zav_sort_final_rows_fn final_rows, void* final_rows_context);

/* The tool's job from file to file: reads the ZAV table file `input`, sorts
 * its rows of `columns` elements by `key_column` and writes them to
 * `output` (created readable and writable by its owner only, or truncated),
 * with the tool's memory rules, threads and streamed writing. A failure
 * before the writing leaves an existing output untouched; one during it
 * leaves the bytes written so far. The input is never written to. The
 * output is locked for the job while it runs, as the tool locks it: an
 * output that another job holds gives ZAV_SORT_ERROR_BUSY at once, before
 * the input is read, and stays as that job has it. The failures come in the
 * tool's order: an input that cannot be opened (ZAV_SORT_ERROR_INPUT), then
 * the input's size (ZAV_SORT_ERROR_FORMAT), then an output that cannot be
 * had (ZAV_SORT_ERROR_OUTPUT, _SAME_FILE, _BUSY), all before the input is
 * read. A FIFO output is opened for writing only, and the call waits for its
 * reader, as any writer's open does. */
int zav_sort_file(const char* input, const char* output, int kind, int64_t columns,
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
int zav_sort_part_sort(const zav_sort_part* part, const char* work,
                       zav_sort_part_result* result);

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

#ifdef __cplusplus
}
#endif

#endif
