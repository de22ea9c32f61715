#include "file_access.h"

#include <atomic>
#include <chrono>
#include <new>

std::timed_mutex& output_lock() {
    // Never destroyed: an interrupt may still take it while the tool ends.
    // It lives in static room, so that taking it first needs no memory.
    alignas(std::timed_mutex) static unsigned char room[sizeof(std::timed_mutex)];
    static std::timed_mutex& lock = *new (room) std::timed_mutex;
    return lock;
}

namespace {
// The output that an interrupt cleans up (under output_lock).
OutputFile* watched_output = nullptr;
// What an interrupt calls before the tool ends.
std::atomic<void (*)()> interrupt_hook{nullptr};
} // namespace

void set_interrupt_hook(void (*hook)()) {
    interrupt_hook.store(hook);
}

// Records the newly opened `file` in `output`; the first output opened is the
// one an interrupt looks after.
static int hold_output(std::FILE* file, const char* path, bool created, OutputFile& output) {
    try {
        output.name = path;
    } catch (...) {
        std::fclose(file);
        return -1;
    }
    std::lock_guard<std::timed_mutex> hold(output_lock());
    output.file = file;
    output.created = created;
    output.started = false;
    if (watched_output == nullptr)
        watched_output = &output;
    return 0;
}

int same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.size == b.size && a.written_seconds == b.written_seconds &&
                   a.written_nanoseconds == b.written_nanoseconds &&
                   a.changed_seconds == b.changed_seconds &&
                   a.changed_nanoseconds == b.changed_nanoseconds
               ? 1
               : 0;
}

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

// The C library passes narrow names to the system's file functions, which read
// them in the ANSI code page (or the OEM one, when a program switched them);
// the wide path is built from the same code page, so both see the same file.
int path_of_name(const char* name, std::filesystem::path& path) {
    const UINT code_page = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    const std::size_t length = std::strlen(name);
    if (length == 0) {
        path.clear();
        return 0;
    }
    if (length > static_cast<std::size_t>(INT_MAX))
        return -1;
    const int narrow = static_cast<int>(length);
    const int wide = MultiByteToWideChar(code_page, 0, name, narrow, nullptr, 0);
    if (wide <= 0)
        return -1;
    try {
        std::wstring text(static_cast<std::size_t>(wide), L'\0');
        MultiByteToWideChar(code_page, 0, name, narrow, text.data(), wide);
        path = std::move(text);
    } catch (...) {
        return -1;
    }
    return 0;
}

// Opening a device (NUL, CON) or a pipe returns at once; the check after the
// open turns everything but an ordinary file away, as on POSIX systems.
std::FILE* open_input_file(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return nullptr;
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int seek_file(std::FILE* file, std::int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0 ? 0 : -1;
}

// Reads at an offset are not offered here: the loader reads every piece in
// order through the stream instead.
int read_file_at(std::FILE*, std::int64_t, unsigned char*, std::size_t) {
    return -1;
}

void release_output_space(std::FILE*) {}

std::int64_t measure_file(std::FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    std::int64_t size = _ftelli64(file);
    if (size < 0 || _fseeki64(file, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

// Windows counts file times in steps of 100 nanoseconds.
static void split_file_time(std::int64_t ticks, std::int64_t& seconds, std::int64_t& nanoseconds) {
    seconds = ticks / 10000000;
    nanoseconds = ticks % 10000000 * 100;
}

static std::int64_t ticks_of(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                     time.dwLowDateTime);
}

static HANDLE handle_of(std::FILE* file) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Windows files carry no owner-only mode bits: a new file gets its folder's
// default access rights. The C library opens files without sharing their
// deletion, so no other program can rename or remove the output while it is
// open.
int open_output(const char* path, OutputFile& output) {
    close_output(output);
    bool created = false;
    int fd = _open(path, _O_WRONLY | _O_BINARY);
    if (fd < 0 && errno == ENOENT) {
        fd = _open(path, _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
        created = fd >= 0;
    }
    if (fd < 0)
        return -1;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        if (created)
            _unlink(path);
        return -1;
    }
    if (hold_output(file, path, created, output) != 0) {
        if (created)
            _unlink(path);
        return -1;
    }
    return 0;
}

int start_output(OutputFile& output, std::int64_t) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (GetFileType(handle_of(output.file)) == FILE_TYPE_DISK &&
        _chsize_s(_fileno(output.file), 0) != 0)
        return -1;
    output.started = true;
    return 0;
}

int close_output(OutputFile& output) {
    if (output.file == nullptr)
        return 0;
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (watched_output == &output)
        watched_output = nullptr;
    const int closed = std::fclose(output.file);
    output.file = nullptr;
    if (output.created && !output.started)
        _unlink(output.name.c_str());
    return closed == 0 ? 0 : -1;
}

// No signal ends a Windows program on a failed write, and nothing is reserved
// past the bytes written; Ctrl-C ends the program as it always does.
void watch_interrupts() {}

static int identity_of(std::FILE* file, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle = handle_of(file);
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
                   GetFileInformationByHandle(handle, &info)
               ? 0
               : -1;
}

int same_open_file(std::FILE* a, std::FILE* b) {
    BY_HANDLE_FILE_INFORMATION info_a;
    BY_HANDLE_FILE_INFORMATION info_b;
    return identity_of(a, info_a) == 0 && identity_of(b, info_b) == 0 &&
                   info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber &&
                   info_a.nFileIndexHigh == info_b.nFileIndexHigh &&
                   info_a.nFileIndexLow == info_b.nFileIndexLow
               ? 1
               : 0;
}

// NUL is a character device too; only a console answers GetConsoleMode.
int is_terminal(std::FILE* file) {
    const HANDLE handle = handle_of(file);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
                   GetConsoleMode(handle, &mode)
               ? 1
               : 0;
}

// A console has no foreground of process groups.
int in_terminal_foreground(std::FILE*) {
    return 1;
}

int stamp_file(std::FILE* file, FileStamp& stamp) {
    const HANDLE handle = handle_of(file);
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return -1;
    stamp.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                           info.nFileSizeLow);
    split_file_time(ticks_of(info.ftLastWriteTime), stamp.written_seconds,
                    stamp.written_nanoseconds);
    // Not every file system keeps a change time; where it is missing, both
    // stamps of a read carry 0 there.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        split_file_time(basic.ChangeTime.QuadPart, stamp.changed_seconds,
                        stamp.changed_nanoseconds);
    else
        stamp.changed_seconds = stamp.changed_nanoseconds = 0;
    return 0;
}

// Only a file on a disk can be named as an output: the console, NUL and
// pipes are never the same file as one.
int is_standard_output(const std::filesystem::path& path) {
    const HANDLE out = handle_of(stdout);
    BY_HANDLE_FILE_INFORMATION out_info;
    if (out == INVALID_HANDLE_VALUE || GetFileType(out) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(out, &out_info))
        return 0;
    // No access is asked for: the handle serves only to learn the file's identity.
    const HANDLE named =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION named_info;
    const BOOL known = GetFileInformationByHandle(named, &named_info);
    CloseHandle(named);
    return known && named_info.dwVolumeSerialNumber == out_info.dwVolumeSerialNumber &&
                   named_info.nFileIndexHigh == out_info.nFileIndexHigh &&
                   named_info.nFileIndexLow == out_info.nFileIndexLow
               ? 1
               : 0;
}

#else

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#endif

// Names are bytes on POSIX systems: the path holds them unchanged.
int path_of_name(const char* name, std::filesystem::path& path) {
    try {
        path = name;
    } catch (...) {
        return -1;
    }
    return 0;
}

// Opening with O_NONBLOCK keeps a FIFO from stalling the open; the flag is
// cleared again so that later reads and writes block as usual.
static int open_without_waiting(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

static std::FILE* wrap(int fd, const char* mode) {
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr)
        ::close(fd);
    return file;
}

std::FILE* open_input_file(const char* path) {
    int fd = open_without_waiting(path, O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return wrap(fd, "rb");
}

// A missing name is created with O_EXCL, so the file is known to be new, never
// one reached through a link made meanwhile; a name that appears between the
// two opens is opened as an existing file. A link that leads nowhere is
// followed and its target made, as a plain create would, but then counted as
// a file the tool did not create.
int open_output(const char* path, OutputFile& output) {
    close_output(output);
    bool created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open_without_waiting(path, O_WRONLY, 0);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = open_without_waiting(path, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0 && errno == EEXIST)
        fd = open_without_waiting(path, O_WRONLY | O_CREAT, S_IRUSR | S_IWUSR);
    std::FILE* file = wrap(fd, "wb");
    if (file == nullptr) {
        if (created)
            ::unlink(path);
        return -1;
    }
    if (hold_output(file, path, created, output) != 0) {
        if (created)
            ::unlink(path);
        return -1;
    }
    return 0;
}

int same_open_file(std::FILE* a, std::FILE* b) {
    struct stat info_a;
    struct stat info_b;
    return ::fstat(::fileno(a), &info_a) == 0 && ::fstat(::fileno(b), &info_b) == 0 &&
                   info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino
               ? 1
               : 0;
}

int is_terminal(std::FILE* file) {
    return ::isatty(::fileno(file)) == 1 ? 1 : 0;
}

// A terminal that is not the tool's controlling one has no foreground the
// tool could be out of.
int in_terminal_foreground(std::FILE* file) {
    const pid_t foreground = ::tcgetpgrp(::fileno(file));
    return foreground < 0 || foreground == ::getpgrp() ? 1 : 0;
}

int seek_file(std::FILE* file, std::int64_t offset) {
    return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int read_file_at(std::FILE* file, std::int64_t offset, unsigned char* buffer, std::size_t bytes) {
    const int fd = ::fileno(file);
    while (bytes > 0) {
        const ssize_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        buffer += got;
        bytes -= static_cast<std::size_t>(got);
        offset += got;
    }
    return 0;
}

std::int64_t measure_file(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0)
        return -1;
    off_t size = ::ftello(file);
    if (size < 0 || ::fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return static_cast<std::int64_t>(size);
}

int stamp_file(std::FILE* file, FileStamp& stamp) {
    struct stat info;
    if (::fstat(::fileno(file), &info) != 0)
        return -1;
    stamp.size = static_cast<std::int64_t>(info.st_size);
    stamp.written_seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.written_nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    stamp.changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    stamp.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return 0;
}

// A name such as /dev/stdout or /proc/self/fd/1 leads to the open file itself,
// a pipe included, so the device and inode numbers tell it apart.
int is_standard_output(const std::filesystem::path& path) {
    struct stat out;
    struct stat named;
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &named) != 0)
        return 0;
    if (out.st_dev != named.st_dev || out.st_ino != named.st_ino)
        return 0;
    struct stat null_device;
    const bool both_null = S_ISCHR(out.st_mode) && ::stat("/dev/null", &null_device) == 0 &&
                           S_ISCHR(null_device.st_mode) && null_device.st_rdev == out.st_rdev;
    return both_null ? 0 : 1;
}

// The space is reserved beyond the end of the file (its size stays 0), and
// cutting the file at its own size gives back all of it that was not written.
// Pipes and devices are neither cut nor reserved.
int start_output(OutputFile& output, std::int64_t bytes) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    const int fd = ::fileno(output.file);
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return -1;
    if (S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0)
        return -1;
    output.started = true;
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    if (S_ISREG(info.st_mode) && bytes > 0 &&
        ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) != 0)
        release_output_space(output.file);
#else
    (void)bytes;
#endif
    return 0;
}

void release_output_space(std::FILE* output) {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
    const int fd = ::fileno(output);
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
        (void)::ftruncate(fd, info.st_size);
#else
    (void)output;
#endif
}

// Removes the new, unwritten output, but only while its name still denotes the
// open file: a name that another program has meanwhile given to another file
// (a link to the input, say) is left alone. unlink removes a link itself,
// never what it leads to.
static void remove_unwritten(const OutputFile& output) {
    struct stat open_file;
    struct stat named;
    if (::fstat(::fileno(output.file), &open_file) == 0 &&
        ::lstat(output.name.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
        open_file.st_ino == named.st_ino)
        ::unlink(output.name.c_str());
}

int close_output(OutputFile& output) {
    if (output.file == nullptr)
        return 0;
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (watched_output == &output)
        watched_output = nullptr;
    if (output.created && !output.started)
        remove_unwritten(output);
    const int closed = std::fclose(output.file);
    output.file = nullptr;
    return closed == 0 ? 0 : -1;
}

// The thread that takes the interrupts: every other thread has them blocked.
// It waits for a write in progress to end (not for ever: a pipe whose reader
// stalls may hold a write), cleans up the output and ends the tool by the
// same signal, which stays unblocked for this thread alone.
static void take_interrupt(sigset_t signals) {
    int signal_number = 0;
    while (::sigwait(&signals, &signal_number) != 0) {
    }
    const bool locked = output_lock().try_lock_for(std::chrono::seconds(2));
    (void)locked; // held, when taken, until the end: no write starts again
    if (OutputFile* output = watched_output; output != nullptr && output->file != nullptr) {
        if (output->started)
            release_output_space(output->file);
        else if (output->created)
            remove_unwritten(*output);
    }
    if (void (*hook)() = interrupt_hook.load(); hook != nullptr)
        hook();
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

void watch_interrupts() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    // A signal that the tool was started ignoring (a job started with & by a
    // shell without job control) stays ignored.
    sigset_t signals;
    ::sigemptyset(&signals);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action;
        if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN)
            ::sigaddset(&signals, signal_number);
    }
    bool watched = false;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        watched = watched || ::sigismember(&signals, signal_number) == 1;
    sigset_t before;
    if (!watched || ::pthread_sigmask(SIG_BLOCK, &signals, &before) != 0)
        return; // nothing to wait for: no thread that would wait forever
    try {
        std::thread([signals] { take_interrupt(signals); }).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

#endif
