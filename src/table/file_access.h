// Opening, measuring and stamping table files, reading a file name as the file
// system does, telling whether a name is the tool's standard output, and
// advice on the memory of large buffers: the only place where the tool
// depends on the platform. Every file is opened in binary mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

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
// new file not yet written, before the tool ends by that signal.
struct OutputFile {
    std::FILE* file = nullptr;
    std::string name;     // as it was opened
    bool created = false; // the open made the file
    bool started = false; // the writing has started: the file was cut to length 0
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { close_output(*this); }
};

// Opens `path` for writing without changing it: an existing file as it is, a
// missing one created readable and writable by the owner only. Returns 0, or
// -1 when that fails; never waits for a reader.
int open_output(const char* path, OutputFile& output);

// Starts the writing: cuts an ordinary file to length 0 and reserves disk space
// for the `bytes` bytes about to be written, without changing its size, so that
// the writes only fill space that is already allocated. Where the file system
// offers no such reservation, or lacks the room for all of it, nothing stays
// reserved and the writes go on as they would without. Returns 0 or -1.
int start_output(OutputFile& output, std::int64_t bytes);

// Gives back what is reserved beyond the bytes written so far, so that after a
// failed write the output holds just those bytes, as without a reservation.
void release_output_space(std::FILE* output);

// Closes the output (nothing when it is not open); a file that this open
// created and that was never written is removed, if its name still denotes it.
// Returns 0, or -1 when the close reports a failed write.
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

// 1 when both open files are one file (device and inode; on Windows volume and
// file index), 0 otherwise.
int same_open_file(std::FILE* a, std::FILE* b);

// 1 when the open file is a terminal (on Windows a console), 0 otherwise.
int is_terminal(std::FILE* file);

// 0 when the open file is a terminal whose foreground belongs to other
// processes (the tool runs in the background of a shell), 1 otherwise.
int in_terminal_foreground(std::FILE* file);

// Positions an open file at `offset` bytes from its start. Returns 0 or -1.
int seek_file(std::FILE* file, std::int64_t offset);

// Reads `bytes` bytes at `offset` of the open file without using its stream
// position, so that several threads may read one open file at once. Returns 0,
// or -1 on a short read or where the platform offers no such read (the caller
// then reads the piece in order).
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
