#include "file_access.h"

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

#include <sys/stat.h>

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

// Windows files carry no owner-only mode bits: a new file gets its folder's
// default access rights.
std::FILE* open_output_file(const char* path) {
    return std::fopen(path, "wb");
}

int seek_file(std::FILE* file, std::int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0 ? 0 : -1;
}

// Reads at an offset are not offered here: the loader reads every piece in
// order through the stream instead.
int read_file_at(std::FILE*, std::int64_t, unsigned char*, std::size_t) {
    return -1;
}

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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::FILE* open_output_file(const char* path) {
    return wrap(open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR), "wb");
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

#endif
