// The file seam on Windows: files, outputs and their locks, terminals, errors.
#include "platform/file_access.h"

#include "platform/seam_shared.h"

#include <algorithm>
#include <cstdint>

#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>

namespace zav_sort {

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

// A read or write at an offset goes through the handle with the offset in its
// OVERLAPPED record, in pieces of at most 1 GiB (a request counts its bytes in
// 32 bits); it does not use the stream's buffer.
static OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffU);
    place.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return place;
}

int read_file_at(std::FILE* file, std::int64_t offset, unsigned char* buffer, std::size_t bytes) {
    const HANDLE handle = handle_of(file);
    while (bytes > 0) {
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes, 1 << 30));
        OVERLAPPED place = at_offset(offset);
        DWORD got = 0;
        if (!ReadFile(handle, buffer, asked, &got, &place) || got == 0)
            return -1;
        buffer += got;
        bytes -= got;
        offset += got;
    }
    return 0;
}

int write_file_at(std::FILE* file, std::int64_t offset, const unsigned char* buffer,
                  std::size_t bytes) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    const HANDLE handle = handle_of(file);
    while (bytes > 0) {
        const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes, 1 << 30));
        OVERLAPPED place = at_offset(offset);
        DWORD put = 0;
        if (!WriteFile(handle, buffer, asked, &put, &place) || put == 0)
            return -1;
        buffer += put;
        bytes -= put;
        offset += put;
    }
    return 0;
}

// The byte whose lock is the job's: far past the end of any table, since
// Windows bars every other handle from reading or writing a locked range.
constexpr std::int64_t lock_offset = std::int64_t{1} << 62;

// Takes the job's lock on the open file without waiting for it. Returns 1
// when it is held, 0 when the file takes none (a device, a pipe, a file
// system that refuses locks), output_held_elsewhere when another handle
// holds it.
static int lock_output(int fd) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return 0;
    OVERLAPPED place = at_offset(lock_offset);
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
        return 1;
    return GetLastError() == ERROR_LOCK_VIOLATION ? output_held_elsewhere : 0;
}

// Gives up the job's lock before the file is closed: Windows gives up the
// locks of a closed handle only some time later.
static void unlock_output(const OutputFile& output) {
    OVERLAPPED place = at_offset(lock_offset);
    if (output.locked)
        (void)UnlockFileEx(handle_of(output.file), 0, 1, 0, &place);
}

// Windows files carry no owner-only mode bits: a new file gets its folder's
// default access rights. The C library opens files without sharing their
// deletion, so no other program can rename or remove the output while it is
// open; a new file that another job locked first is that job's, never
// removed here.
int open_output(const char* path, OutputFile& output) {
    close_output(output);
    bool created = false;
    int fd = _open(path, _O_RDWR | _O_BINARY);
    if (fd < 0 && errno == EACCES)
        fd = _open(path, _O_WRONLY | _O_BINARY);
    if (fd < 0 && errno == ENOENT) {
        fd = _open(path, _O_RDWR | _O_BINARY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
        created = fd >= 0;
    }
    if (fd < 0)
        return -1;
    const int locked = lock_output(fd);
    if (locked == output_held_elsewhere) {
        _close(fd);
        return output_held_elsewhere;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        _close(fd);
        if (created)
            _unlink(path);
        return -1;
    }
    if (seam::hold_output(file, path, created, locked == 1, output) != 0) {
        std::fclose(file);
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

// The file is made its full size; Windows allocates the room of a file so
// extended as it grows, so a full disk shows in the extension itself. Whether
// the handle may also read is not known beforehand: a read of the first byte
// tells.
int start_work_output(OutputFile& output, std::int64_t bytes) {
    if (start_output(output, bytes) != 0 || GetFileType(handle_of(output.file)) != FILE_TYPE_DISK)
        return -1;
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (_chsize_s(_fileno(output.file), bytes) != 0) {
        (void)_chsize_s(_fileno(output.file), 0);
        return -1;
    }
    unsigned char first = 0;
    if (bytes > 0 && read_file_at(output.file, 0, &first, 1) != 0) {
        (void)_chsize_s(_fileno(output.file), 0);
        return -1;
    }
    return 0;
}

// A read of one byte at the start tells whether the handle may read: it
// fails without the right, and changes nothing either way. At the end of a
// file (an empty one) a read at an offset fails too, with ERROR_HANDLE_EOF,
// once the right has been granted.
int is_work_area(const OutputFile& output) {
    const HANDLE handle = handle_of(output.file);
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return 0;
    unsigned char first = 0;
    OVERLAPPED place = at_offset(0);
    DWORD got = 0;
    return ReadFile(handle, &first, 1, &got, &place) || GetLastError() == ERROR_HANDLE_EOF ? 1 : 0;
}

int is_null_device(const OutputFile&) {
    return 0;
}

// The name is the folder's, then 16 random hexadecimal digits; CREATE_NEW
// makes it only if no file has it yet. No sharing: no other program may open
// the file while the tool has it, and the system deletes it when its last
// handle closes, also when the program is ended. The file gets the access
// rights of the folder, which for the user's temporary folder admit only
// that user (besides the system and the administrators).
int open_work_file(const std::string& name, OutputFile& work) {
    close_output(work);
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        return -1;
    HANDLE handle = INVALID_HANDLE_VALUE;
    try {
        std::random_device seed;
        std::uint64_t state = (static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^
                              GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 20);
        for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            wchar_t digits[17];
            for (int k = 0; k < 16; ++k)
                digits[k] = L"0123456789abcdef"[(state >> (4 * k)) & 15];
            digits[16] = L'\0';
            const std::wstring path =
                std::wstring(folder, length) + L"zav-sort-" + digits + L".tmp";
            handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
                GetLastError() != ERROR_ALREADY_EXISTS)
                break;
        }
    } catch (...) {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        return -1;
    }
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return -1;
    }
    std::FILE* file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        _close(fd);
        return -1;
    }
    return seam::hold_work_file(file, name, work);
}

void cut_output(OutputFile& output) {
    std::lock_guard<std::timed_mutex> hold(output_lock());
    const std::int64_t kept = output.kept_bytes.load();
    if (output.file != nullptr && kept >= 0)
        (void)_chsize_s(_fileno(output.file), kept);
}

int close_output(OutputFile& output) {
    if (output.file == nullptr)
        return 0;
    std::lock_guard<std::timed_mutex> hold(output_lock());
    if (seam::watched_output == &output)
        seam::watched_output = nullptr;
    // A job that locks the file between this close and the removal keeps
    // it open, and Windows removes no file that is open without sharing
    // its deletion.
    unlock_output(output);
    const int closed = std::fclose(output.file);
    output.file = nullptr;
    output.locked = false;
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

// The error of the call that failed last: errno when the C library set it,
// else the Windows error mapped to the errno that names it.
int last_system_error() {
    if (errno != 0)
        return errno;
    switch (GetLastError()) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_LOCK_VIOLATION:
        return EWOULDBLOCK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    default:
        return EIO;
    }
}

void clear_system_error() {
    errno = 0;
    SetLastError(ERROR_SUCCESS);
}

} // namespace zav_sort

#endif
