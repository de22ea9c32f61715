// Opening, measuring and stamping table files, reading a file name as the file
// system does, telling whether a name is the tool's standard output, and
// how much memory the machine and the process's limits leave: the only place
// where the tool depends on the platform. Every file is opened in binary mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zav_sort {

// Opens an existing ordinary file for reading. Returns null when the file
// cannot be opened or is not an ordinary file (a directory, a FIFO, a device);
// never waits for a writer.
std::FILE* open_input_file(const char* path);

struct OutputFile;
int close_output(OutputFile& output);

// An output file as a job holds it from before its input is read until the
// end: an existing file is opened as it is and cut to length 0 only when the
// writing starts; a missing one is created anew, and removed again when the
// job ends before it writes. While it is open, an interrupt (Ctrl-C, SIGTERM,
// SIGHUP) gives back the space reserved past the bytes written, or removes the
// new file not yet written, before the tool ends by that signal. An ordinary
// file is held under the job's lock (see open_output) until it is closed.
struct OutputFile {
    std::FILE* file = nullptr;
    std::string name;     // as it was opened
    bool created = false; // the open made the file
    bool locked = false;  // the open holds the job's lock on the file
    bool started = false; // the writing has started: the file was cut to length 0
    // Once 0 or more: the bytes at the start of the file that hold their final
    // contents, which are all that an interrupt leaves (see keep_output_prefix).
    std::atomic<std::int64_t> kept_bytes{-1};
    // Told every new kept prefix, after it is kept: a test checks there
    // what an interrupt at that moment would leave. Null for none.
    void (*kept_watch)(OutputFile& output, std::int64_t bytes, void* context) = nullptr;
    void* kept_watch_context = nullptr;
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { close_output(*this); }
};

// Opens `path` for writing without changing it: an existing file as it is, a
// missing one created readable and writable by the owner only. The file is
// also open for reading where its permissions allow it, so that a sort out of
// core can use it as its work area. An ordinary file is then locked for this
// job alone, so that two jobs never write one output at once: when another
// open (of this process or another) holds that lock, the file is closed
// again untouched, also one that this open made (the holder writes it), and
// output_held_elsewhere is returned. Where the platform cannot lock the file
// (a file system without locks), the job goes on without the lock; devices
// and pipes are never locked, so that any number of jobs may write to the
// null device. Returns 0, -1 when the open fails, or output_held_elsewhere.
// A FIFO is opened for writing only, and the open waits for its reader as
// any writer's does (an interrupt meanwhile ends the tool, which has changed
// nothing); it never waits for the lock.
//
// The lock is flock's on POSIX systems: it belongs to the open file itself,
// so no other close of a descriptor of the same file gives it up (as closing
// any descriptor would give up a lock of fcntl), and two opens in one process
// exclude each other too. On Windows it is LockFileEx's exclusive lock of one
// byte far past the end of any table, so that it bars no read or write of
// the contents.
constexpr int output_held_elsewhere = -2;
int open_output(const char* path, OutputFile& output);

// Starts the writing: cuts an ordinary file to length 0 and reserves disk space
// for the `bytes` bytes about to be written, without changing its size, so that
// the writes only fill space that is already allocated. Where the file system
// offers no such reservation, or lacks the room for all of it, nothing stays
// reserved and the writes go on as they would without. Returns 0 or -1.
int start_output(OutputFile& output, std::int64_t bytes);

// Starts the writing of a file that serves as the work area of a sort: cuts it
// to length 0 and then makes it `bytes` long with its disk space allocated, so
// that no later write finds the disk full. Returns 0; -1 when the file is not
// an ordinary file open for reading and writing, or the room cannot be had
// (the file is then cut to length 0 again).
int start_work_output(OutputFile& output, std::int64_t bytes);

// 1 when the open output can be the work area of a sort out of core, an
// ordinary file open for reading and writing; 0 for anything else (the null
// device, a pipe, a file that may not be read).
int is_work_area(const OutputFile& output);

// 1 when the open output is the null device, which keeps nothing written to
// it; 0 otherwise, and on Windows always (NUL is not told apart from other
// character devices there).
int is_null_device(const OutputFile& output);

// Makes the work file of a sort out of core whose output cannot be its work
// area: a new, empty file in the folder for temporary files (TMPDIR when it is
// set and not empty, else /tmp; on Windows the folder GetTempPath names),
// created exclusively under a name nobody can guess, readable and writable by
// its owner only, and open for reading and writing. It is removed from its
// folder at once (on Windows it is deleted when it is closed, and nobody else
// may open it meanwhile), so that nothing of it stays however the tool ends,
// an interrupt or a crash included. The file has no name of its own then:
// `work.name` is `name`, that of the output it stands for. It is never the
// output that an interrupt looks after. Returns 0, or -1 when it cannot be
// made (the folder is missing, full or not writable).
int open_work_file(const std::string& name, OutputFile& work);

// From now on an interrupt, and cut_output, leave just the first `bytes`
// bytes of the output: the ones that hold their final contents.
void keep_output_prefix(OutputFile& output, std::int64_t bytes);

// Cuts the output to its kept prefix (after a failed sort out of core).
void cut_output(OutputFile& output);

// Gives back what is reserved beyond the bytes written so far, so that after a
// failed write the output holds just those bytes, as without a reservation.
void release_output_space(std::FILE* output);

// Closes the output (nothing when it is not open), which gives up its lock; a
// file that this open created and that was never written is removed, if its
// name still denotes it and no other job has taken it meanwhile (on POSIX
// systems it is removed before the lock is given up). Returns 0, or -1 when
// the close reports a failed write.
int close_output(OutputFile& output);

// Every write to an output is made under this lock, one block at a time, so
// that an interrupt that takes it sees no write half done and lets none
// start after it.
std::timed_mutex& output_lock();

// From here on: a write to a pipe without a reader or past the file-size limit
// fails instead of ending the tool, and an interrupt is handled as
// OutputFile says. Called once, before any other thread starts.
void watch_interrupts();

// A function that the thread taking an interrupt calls once the output is
// cleaned up, just before the tool ends by the signal (the progress line
// clears itself so); null for none. A Windows console ends the tool at
// Ctrl-C without calling it.
void set_interrupt_hook(void (*hook)());

// The operating system's error number for the call that failed last on this
// thread (errno; on Windows errno when the C library set it, else the
// system's error mapped to the errno that names it), and its reset before a
// call whose failure is to be told.
int last_system_error();
void clear_system_error();

// 1 when both open files are one file (device and inode; on Windows volume and
// file index), 0 otherwise.
int same_open_file(std::FILE* a, std::FILE* b);

// 1 when the open file is a terminal (on Windows a console), 0 otherwise.
int is_terminal(std::FILE* file);

// Writes `bytes` bytes at `offset` of the open output without using its
// stream position, under output_lock. Returns 0 or -1.
int write_file_at(std::FILE* file, std::int64_t offset, const unsigned char* buffer,
                  std::size_t bytes);

// 0 when the open file is a terminal whose foreground belongs to other
// processes (the tool runs in the background of a shell), 1 otherwise.
int in_terminal_foreground(std::FILE* file);

// Positions an open file at `offset` bytes from its start. Returns 0 or -1.
int seek_file(std::FILE* file, std::int64_t offset);

// Reads `bytes` bytes at `offset` of the open file without using its stream
// position, so that several threads may read one open file at once. Returns 0,
// or -1 on a short read.
int read_file_at(std::FILE* file, std::int64_t offset, unsigned char* buffer, std::size_t bytes);

// The size of an open file in bytes, learnt by seeking to its end; the file is
// left positioned at its start. Returns -1 when seeking fails.
std::int64_t measure_file(std::FILE* file);

// The path that `name` denotes when a table file is opened under that name.
// On Windows names are in the system's ANSI code page, not UTF-8. Returns 0,
// or -1 when the name cannot be converted.
int path_of_name(const char* name, std::filesystem::path& path);

// What tells one state of a file from a later one: its size, the time its
// contents were last written and the time anything about it last changed (on
// POSIX systems the status change time), in seconds and nanoseconds, as finely
// as the platform records them. A file rewritten in place keeps its size but
// not its times.
struct FileStamp {
    std::int64_t size = -1;
    std::int64_t written_seconds = 0;
    std::int64_t written_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
};

// Takes the stamp of the open file itself, not of whatever its name denotes
// now. Returns 0 or -1.
int stamp_file(std::FILE* file, FileStamp& stamp);

// 1 when the two stamps are the same in every field, 0 otherwise.
int same_stamp(const FileStamp& a, const FileStamp& b);

// 1 when `path` denotes the file or pipe that is open as the tool's standard
// output, 0 otherwise: also when `path` does not exist, when standard output
// is closed, and when both are the null device, which keeps nothing that
// could be spoiled.
int is_standard_output(const std::filesystem::path& path);

// The processors this process may run on: those of its affinity mask (on
// Windows the process's affinity), at most as many as a control group's CPU
// quota allows, rounded up (Linux). At least 1.
int usable_processors();

// A control group's CPU quota in whole processors, rounded up: from cgroup
// v2's cpu.max ("150000 100000"), or from v1's cfs_quota_us and
// cfs_period_us. -1 for no quota ("max", -1).
std::int64_t cgroup_cpu_quota(std::string_view cpu_max);
std::int64_t cgroup_cpu_quota(std::string_view quota, std::string_view period);

// What the machine and this process's limits leave to its memory, in bytes;
// each is -1 where the platform does not say or sets no such limit.

// The memory the machine can give without swapping: on Linux MemAvailable of
// /proc/meminfo, on Windows the available physical memory.
std::int64_t available_memory();

// What the control group still allows (Linux, cgroup v2 or v1: the smallest,
// over the process's own group and the groups above it, of the limit less the
// memory charged there, the file cache it can drop not counted), or on
// Windows the job object (its memory limit less its peak use).
std::int64_t control_group_room();

// The address space left under the address-space limit: on Linux RLIMIT_AS
// less the size of the mappings, on Windows the free user address space.
std::int64_t address_limit_room();

// The room left under the data limit: RLIMIT_DATA less the data and stack in
// use (Linux).
std::int64_t data_limit_room();

// The address space this process has mapped or reserved.
std::int64_t mapped_address_space();

// For the tool's own process only, never for a library's host, whose threads
// and allocator are its own business: where an address-space limit is set,
// the threads started from then on get stacks of trimmed_thread_stack bytes
// instead of the default (8 MiB, RLIMIT_STACK's), and the allocator serves
// every thread from one arena (glibc's M_ARENA_MAX), so that no thread
// reserves an arena of its own against the limit. Called before the threads
// start. Returns 1 when anything changed, 0 when nothing did (no limit,
// another C library).
int spare_address_space();

// The stack of a thread started after spare_address_space(): 2 MiB, many
// times what the sort's threads use (under 100 KiB).
constexpr std::int64_t trimmed_thread_stack = std::int64_t{2} << 20;

// 1 once spare_address_space() has made the threads share one arena.
int allocator_arena_shared();

// 1 once spare_address_space() has trimmed the threads' stacks.
int thread_stacks_trimmed();

// The reading of the system's text files behind them, pure so that a test can
// feed them any text. Each number is -1 where the text does not give it.

// The "key: N kB" line of /proc/meminfo, in bytes.
std::int64_t meminfo_bytes(std::string_view meminfo, std::string_view key);

// Field `field` (counted from 0) of /proc/self/statm, in pages.
std::int64_t statm_pages(std::string_view statm, int field);

// The process's group in /proc/self/cgroup: with an empty `controller` the
// cgroup v2 line ("0::/path"), otherwise the v1 line whose controller list
// names it ("4:memory:/path"). Returns 0, or -1 when there is no such line.
int cgroup_path(std::string_view self_cgroup, std::string_view controller, std::string& path);

// A limit file (memory.max, memory.limit_in_bytes) in bytes: -1 for "max" and
// for the value of at least 2^62 that cgroup v1 writes for no limit.
std::int64_t cgroup_limit(std::string_view text);

// The "key N" line of a memory.stat file.
std::int64_t cgroup_stat(std::string_view stat, std::string_view key);

// What a group leaves: its limit less its usage, of which the inactive file
// cache (`cache_key` of its memory.stat) does not count, as the kernel drops
// that first; at least 0, the limit itself when the usage is unknown.
std::int64_t cgroup_room(std::string_view limit, std::string_view usage, std::string_view stat,
                         std::string_view cache_key);

} // namespace zav_sort
