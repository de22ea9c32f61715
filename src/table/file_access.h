// Opening, measuring and stamping table files, reading a file name as the file
// system does, and telling whether a name is the tool's standard output: the
// only place where the tool depends on the platform. Every file is opened in
// binary mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

// Opens an existing ordinary file for reading. Returns null when the file
// cannot be opened or is not an ordinary file (a directory, a FIFO, a device);
// never waits for a writer.
std::FILE* open_input_file(const char* path);

// Opens a file for writing: creates it readable and writable by the owner only,
// or truncates it. Returns null when that fails; never waits for a reader.
std::FILE* open_output_file(const char* path);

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
