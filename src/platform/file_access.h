// Opening, measuring and stamping table files, reading a file name as the file
// system does, telling whether a name is the tool's standard output, the
// outputs' locks and the interrupts: with process_limits.h, the only place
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

} // namespace zav_sort
