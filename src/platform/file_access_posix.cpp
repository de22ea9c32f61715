// The file seam on POSIX systems: files, outputs and their locks, FIFOs,
// terminals, interrupts, errors.
#include "platform/file_access.h"

#include "platform/seam_shared.h"

#include <chrono>
#include <cstdint>
#include <thread>

#if !defined(_WIN32)

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zav_sort {

// The error of the call that failed last.
int last_system_error() {
    return errno;
}

void clear_system_error() {
    errno = 0;
}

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

// A FIFO is opened for writing only, waiting for its reader as any writer of
// a FIFO does; the open returns at once when a reader has it open already.
// Opened for reading as well, the FIFO would have its own reader: that would
// let a reader that waits in its open go on and, once the tool closed it
// again, find the end of the data before the real writer came, and no write
// would fail when the real reader goes. The tool's interrupts are taken by a
// thread of their own (watch_interrupts), which this wait does not hold up;
// a signal that a host's handler takes ends no wait (EINTR: opened again).
static int open_fifo_for_writing(const char* path) {
    int fd = -1;
    while ((fd = ::open(path, O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    return fd;
}

// An existing ordinary file is opened for reading too, where its permissions
// allow it. Anything else (a device) is opened for writing only, and a FIFO
// as open_fifo_for_writing says.
static int open_for_work(const char* path) {
    struct stat named;
    if (::stat(path, &named) == 0 && S_ISFIFO(named.st_mode))
        return open_fifo_for_writing(path);
    int fd = open_without_waiting(path, O_RDWR, 0);
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        fd = -1;
        errno = EACCES;
    }
    if (fd < 0 && errno != ENOENT)
        fd = open_without_waiting(path, O_WRONLY, 0);
    return fd;
}

// A missing name is created with O_EXCL, so the file is known to be new, never
// one reached through a link made meanwhile; a name that appears between the
// two opens is opened as an existing file. A link that leads nowhere is
// followed and its target made, as a plain create would, but then counted as
// a file the tool did not create. Returns the descriptor or -1.
static int open_named_output(const char* path, bool& created) {
    created = false;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open_for_work(path);
        if (fd >= 0 || errno != ENOENT)
            break;
        fd = open_without_waiting(path, O_RDWR | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0 && errno == EEXIST)
        fd = open_without_waiting(path, O_RDWR | O_CREAT, S_IRUSR | S_IWUSR);
    return fd;
}

// Takes the job's lock on an open ordinary file without waiting for it.
// Returns 1 when it is held, 0 when the file takes none (a device or a pipe,
// which are not locked, or a file system that refuses locks: ENOLCK,
// EOPNOTSUPP, EINVAL), output_held_elsewhere when another open holds it.
static int lock_output(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    int status = 0;
    while ((status = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (status == 0)
        return 1;
    return errno == EWOULDBLOCK || errno == EAGAIN ? output_held_elsewhere : 0;
}

// 1 when `path` (links followed, as the open followed them) still denotes the
// open file.
static int still_named(const char* path, int fd) {
    struct stat open_file;
    struct stat named;
    return ::fstat(fd, &open_file) == 0 && ::stat(path, &named) == 0 &&
                   open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino
               ? 1
               : 0;
}

// The lock is taken after the open, so the job that held it may have removed
// the file in between (a job that ends before it writes removes the new file
// it made, under its lock): a file no longer under its name is let go and
// the name opened anew. A file that another job holds is closed untouched,
// also one that this open made.
int open_output(const char* path, OutputFile& output) {
    close_output(output);
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = false;
        const int fd = open_named_output(path, created);
        if (fd < 0)
            return -1;
        const int locked = lock_output(fd);
        if (locked == output_held_elsewhere) {
            ::close(fd);
            return output_held_elsewhere;
        }
        if (locked == 1 && still_named(path, fd) == 0) {
            ::close(fd);
            continue;
        }
        // A new file is removed before the close gives up its lock.
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) {
            if (created)
                ::unlink(path);
            ::close(fd);
            return -1;
        }
        if (seam::hold_output(file, path, created, locked == 1, output) != 0) {
            if (created)
                ::unlink(path);
            std::fclose(file);
            return -1;
        }
        return 0;
    }
    return -1;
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

int write_file_at(std::FILE* file, std::int64_t offset, const unsigned char* buffer,
                  std::size_t bytes) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    const int fd = ::fileno(file);
    while (bytes > 0) {
        const ssize_t put = ::pwrite(fd, buffer, bytes, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        buffer += put;
        bytes -= static_cast<std::size_t>(put);
        offset += put;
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

// Whether the file of `info` is the device that /dev/null names.
static bool is_null(const struct stat& info) {
    struct stat null_device;
    return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null_device) == 0 &&
           S_ISCHR(null_device.st_mode) && null_device.st_rdev == info.st_rdev;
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
    return is_null(out) ? 0 : 1;
}

int is_null_device(const OutputFile& output) {
    struct stat info;
    return ::fstat(::fileno(output.file), &info) == 0 && is_null(info) ? 1 : 0;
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

// The room is allocated for real (posix_fallocate) where the file system can
// do so; where it cannot, the file is only extended, and a full disk then
// shows as a failed write during the passes.
int start_work_output(OutputFile& output, std::int64_t bytes) {
    const int fd = ::fileno(output.file);
    struct stat info;
    const int mode = ::fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) != O_RDWR || ::fstat(fd, &info) != 0 ||
        !S_ISREG(info.st_mode) || start_output(output, 0) != 0)
        return -1;
    std::lock_guard<std::timed_mutex> hold(output_lock());
    int status = bytes > 0 ? ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) : 0;
    if (status == EOPNOTSUPP || status == EINVAL)
        status = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0 ? 0 : errno;
    if (status != 0) {
        (void)::ftruncate(fd, 0);
        return -1;
    }
    return 0;
}

int is_work_area(const OutputFile& output) {
    const int fd = ::fileno(output.file);
    struct stat info;
    const int mode = ::fcntl(fd, F_GETFL);
    return mode >= 0 && (mode & O_ACCMODE) == O_RDWR && ::fstat(fd, &info) == 0 &&
                   S_ISREG(info.st_mode)
               ? 1
               : 0;
}

// mkstemp creates the file with O_EXCL, readable and writable by the owner
// only, under a name with six random characters. The name is unlinked at
// once: the file then lives as long as its descriptor, so it goes whenever
// the tool ends (an interrupt, SIGKILL, a crash), and no other program can
// open it by its name meanwhile. A name that is already gone (removed by
// another program of the same user) leaves the file as unnamed as unlinking
// it would. Should unlinking fail otherwise, the file could not be removed
// at the end either: the work file is given up.
int open_work_file(const std::string& name, OutputFile& work) {
    close_output(work);
    std::string path;
    try {
        const char* folder = std::getenv("TMPDIR");
        path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
               "/zav-sort-XXXXXX";
    } catch (...) {
        return -1;
    }
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return -1;
    if ((::unlink(path.c_str()) != 0 && errno != ENOENT) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        ::close(fd);
        return -1;
    }
    std::FILE* file = wrap(fd, "w+b");
    if (file == nullptr)
        return -1;
    return seam::hold_work_file(file, name, work);
}

// Cuts the output to the prefix it keeps, if one was set; the caller holds
// output_lock.
static void cut_to_kept(const OutputFile& output) {
    const std::int64_t kept = output.kept_bytes.load();
    if (kept >= 0)
        (void)::ftruncate(::fileno(output.file), static_cast<off_t>(kept));
}

void cut_output(OutputFile& output) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (output.file != nullptr)
        cut_to_kept(output);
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
    if (seam::watched_output == &output)
        seam::watched_output = nullptr;
    if (output.created && !output.started)
        remove_unwritten(output);
    const int closed = std::fclose(output.file);
    output.file = nullptr;
    output.locked = false;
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
    if (OutputFile* output = seam::watched_output; output != nullptr && output->file != nullptr) {
        if (output->started && output->kept_bytes.load() >= 0)
            cut_to_kept(*output);
        else if (output->started)
            release_output_space(output->file);
        else if (output->created)
            remove_unwritten(*output);
    }
    if (void (*hook)() = seam::interrupt_hook.load(); hook != nullptr)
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

} // namespace zav_sort

#endif
