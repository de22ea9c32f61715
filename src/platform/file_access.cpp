#include "platform/file_access.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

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

#else

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#endif

namespace zav_sort {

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
// one an interrupt looks after. Returns 0, or -1 with the file left to the
// caller to close.
static int hold_output(std::FILE* file, const char* path, bool created, bool locked,
                       OutputFile& output) {
    try {
        output.name = path;
    } catch (...) {
        return -1;
    }
    std::lock_guard<std::timed_mutex> hold(output_lock());
    output.file = file;
    output.created = created;
    output.locked = locked;
    output.started = false;
    if (watched_output == nullptr)
        watched_output = &output;
    return 0;
}

// Records the newly made work file in `work`, under the name of the output it
// stands for; an interrupt never looks after it (nothing of it stays anyway).
// On failure the file is closed, which removes it.
static int hold_work_file(std::FILE* file, const std::string& name, OutputFile& work) {
    try {
        work.name = name;
    } catch (...) {
        std::fclose(file);
        return -1;
    }
    std::lock_guard<std::timed_mutex> hold(output_lock());
    work.file = file;
    work.created = false;
    work.started = false;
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

// The decimal number at the start of `text` after any blanks, saturated at
// the 64-bit maximum; -1 when no digit comes first.
static std::int64_t leading_count(std::string_view text) {
    std::size_t k = 0;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t'))
        ++k;
    if (k == text.size() || text[k] < '0' || text[k] > '9')
        return -1;
    std::int64_t value = 0;
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
        const int digit = text[k] - '0';
        if (value > (INT64_MAX - digit) / 10)
            return INT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// The line of `text` that starts with `key` followed by `separator`, without
// them: the rest of that line, or -1 (npos) in `found` when there is none.
static std::string_view line_after(std::string_view text, std::string_view key, char separator,
                                   bool& found) {
    found = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            line[key.size()] == separator) {
            found = true;
            return line.substr(key.size() + 1);
        }
        start = end + 1;
    }
    return {};
}

std::int64_t meminfo_bytes(std::string_view meminfo, std::string_view key) {
    bool found = false;
    const std::string_view rest = line_after(meminfo, key, ':', found);
    const std::int64_t kib = found ? leading_count(rest) : -1;
    if (kib < 0)
        return -1;
    return kib > INT64_MAX / 1024 ? INT64_MAX : kib * 1024;
}

std::int64_t statm_pages(std::string_view statm, int field) {
    std::size_t k = 0;
    for (int skipped = 0; skipped < field; ++skipped) {
        k = statm.find(' ', k);
        if (k == std::string_view::npos)
            return -1;
        ++k;
    }
    return leading_count(statm.substr(k));
}

int cgroup_path(std::string_view self_cgroup, std::string_view controller, std::string& path) {
    std::size_t start = 0;
    while (start < self_cgroup.size()) {
        std::size_t end = self_cgroup.find('\n', start);
        if (end == std::string_view::npos)
            end = self_cgroup.size();
        // hierarchy-id:controller-list:path, the path possibly holding ':'
        const std::string_view line = self_cgroup.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view list = line.substr(first + 1, second - first - 1);
        bool match = controller.empty() && id == "0" && list.empty();
        for (std::size_t from = 0; !controller.empty() && !match && from <= list.size();) {
            std::size_t comma = list.find(',', from);
            if (comma == std::string_view::npos)
                comma = list.size();
            match = list.substr(from, comma - from) == controller;
            from = comma + 1;
        }
        if (!match)
            continue;
        try {
            path = line.substr(second + 1);
        } catch (...) {
            return -1;
        }
        return 0;
    }
    return -1;
}

std::int64_t cgroup_limit(std::string_view text) {
    const std::int64_t limit = leading_count(text);
    return limit >= (std::int64_t{1} << 62) ? -1 : limit;
}

std::int64_t cgroup_cpu_quota(std::string_view quota, std::string_view period) {
    const std::int64_t runtime = leading_count(quota);
    const std::int64_t length = leading_count(period);
    if (runtime <= 0 || length <= 0)
        return -1; // "max" in cpu.max, -1 in cfs_quota_us: no quota
    return runtime / length + (runtime % length != 0);
}

std::int64_t cgroup_cpu_quota(std::string_view cpu_max) {
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos)
        return -1;
    return cgroup_cpu_quota(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

std::int64_t cgroup_stat(std::string_view stat, std::string_view key) {
    bool found = false;
    const std::string_view rest = line_after(stat, key, ' ', found);
    return found ? leading_count(rest) : -1;
}

std::int64_t cgroup_room(std::string_view limit, std::string_view usage, std::string_view stat,
                         std::string_view cache_key) {
    const std::int64_t most = cgroup_limit(limit);
    if (most < 0)
        return -1;
    std::int64_t used = leading_count(usage);
    if (used < 0)
        return most;
    const std::int64_t cache = cgroup_stat(stat, cache_key);
    if (cache > 0)
        used -= cache < used ? cache : used;
    return used < most ? most - used : 0;
}

void keep_output_prefix(OutputFile& output, std::int64_t bytes) {
    output.kept_bytes.store(bytes);
    if (output.kept_watch != nullptr)
        output.kept_watch(output, bytes, output.kept_watch_context);
}

// Set once spare_address_space() has bounded the allocator's arenas and
// trimmed the threads' stacks.
static std::atomic<int> arena_shared{0};
static std::atomic<int> stacks_trimmed{0};

int allocator_arena_shared() {
    return arena_shared.load();
}

int thread_stacks_trimmed() {
    return stacks_trimmed.load();
}

#if defined(_WIN32)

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
    if (hold_output(file, path, created, locked == 1, output) != 0) {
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
    return hold_work_file(file, name, work);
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
    if (watched_output == &output)
        watched_output = nullptr;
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

std::int64_t available_memory() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return -1;
    return status.ullAvailPhys > INT64_MAX ? INT64_MAX
                                           : static_cast<std::int64_t>(status.ullAvailPhys);
}

int usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<std::uint64_t>(process));
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
}

// A job's limits say only its peak use, not its present one: the room is
// reckoned from the peak, which is never less.
std::int64_t control_group_room() {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
    std::memset(&job, 0, sizeof job);
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                   nullptr))
        return -1;
    std::int64_t room = -1;
    const auto take = [&room](std::size_t limit, std::size_t peak) {
        const std::int64_t left =
            peak < limit ? static_cast<std::int64_t>(limit - peak) : std::int64_t{0};
        if (room < 0 || left < room)
            room = left;
    };
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0)
        take(job.ProcessMemoryLimit, job.PeakProcessMemoryUsed);
    if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0)
        take(job.JobMemoryLimit, job.PeakJobMemoryUsed);
    return room;
}

std::int64_t address_limit_room() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return -1;
    return status.ullAvailVirtual > INT64_MAX ? INT64_MAX
                                              : static_cast<std::int64_t>(status.ullAvailVirtual);
}

std::int64_t data_limit_room() {
    return -1;
}

// The Windows heap keeps no arena per thread, and a thread's stack is
// reserved as the program says.
int spare_address_space() {
    return 0;
}

std::int64_t mapped_address_space() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status) || status.ullTotalVirtual < status.ullAvailVirtual)
        return -1;
    const DWORDLONG mapped = status.ullTotalVirtual - status.ullAvailVirtual;
    return mapped > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(mapped);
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

#else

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
        if (hold_output(file, path, created, locked == 1, output) != 0) {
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
    return hold_work_file(file, name, work);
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
    if (watched_output == &output)
        watched_output = nullptr;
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
    if (OutputFile* output = watched_output; output != nullptr && output->file != nullptr) {
        if (output->started && output->kept_bytes.load() >= 0)
            cut_to_kept(*output);
        else if (output->started)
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

// Reads a small text file of the system (/proc, /sys) whole; such files
// report no size, so it is read until its end. Returns 0 or -1.
static int read_system_text(const char* path, std::string& text) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;
    int status = 0;
    try {
        text.clear();
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0 && text.size() < (1u << 20))
            text.append(block, got);
        if (std::ferror(file))
            status = -1;
    } catch (...) {
        status = -1;
    }
    std::fclose(file);
    return status;
}

static std::int64_t page_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? page : 4096;
}

// Field `field` of /proc/self/statm in bytes, or -1.
static std::int64_t statm_bytes(int field) {
    std::string statm;
    if (read_system_text("/proc/self/statm", statm) != 0)
        return -1;
    const std::int64_t pages = statm_pages(statm, field);
    if (pages < 0)
        return -1;
    return pages > INT64_MAX / page_bytes() ? INT64_MAX : pages * page_bytes();
}

std::int64_t available_memory() {
    std::string meminfo;
    if (read_system_text("/proc/meminfo", meminfo) == 0) {
        const std::int64_t available = meminfo_bytes(meminfo, "MemAvailable");
        if (available >= 0)
            return available;
    }
#if defined(_SC_AVPHYS_PAGES)
    // Without MemAvailable (older kernels): the free memory, less than that.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (pages > 0)
        return pages > INT64_MAX / page_bytes() ? INT64_MAX : pages * page_bytes();
#endif
    return -1;
}

// The smallest room of the groups from the process's own up to the root of
// the hierarchy mounted at `base`: a limit set above applies below as well. A
// group that is not found there (the path of a group outside a container's
// view) is passed over.
static std::int64_t hierarchy_room(const char* base, const std::string& own_path, const char* limit,
                                   const char* usage, const char* cache_key) {
    std::int64_t room = -1;
    try {
        std::string path = own_path;
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        for (;;) {
            const std::string group = std::string(base) + path + "/";
            std::string limit_text;
            std::string usage_text;
            std::string stat_text;
            if (read_system_text((group + limit).c_str(), limit_text) == 0) {
                read_system_text((group + usage).c_str(), usage_text);
                read_system_text((group + "memory.stat").c_str(), stat_text);
                const std::int64_t left = cgroup_room(limit_text, usage_text, stat_text, cache_key);
                if (left >= 0 && (room < 0 || left < room))
                    room = left;
            }
            const std::size_t slash = path.rfind('/');
            if (path.empty() || slash == std::string::npos)
                break;
            path.resize(slash);
        }
    } catch (...) {
    }
    return room;
}

std::int64_t control_group_room() {
    std::string self;
    if (read_system_text("/proc/self/cgroup", self) != 0)
        return -1;
    std::int64_t room = -1;
    std::string path;
    if (cgroup_path(self, "", path) == 0)
        room =
            hierarchy_room("/sys/fs/cgroup", path, "memory.max", "memory.current", "inactive_file");
    if (cgroup_path(self, "memory", path) == 0) {
        const std::int64_t v1 =
            hierarchy_room("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                           "memory.usage_in_bytes", "total_inactive_file");
        if (v1 >= 0 && (room < 0 || v1 < room))
            room = v1;
    }
    return room;
}

// The processors of this process's affinity mask, or -1 where it cannot be
// read: the mask is asked for in ever larger sets, for machines of more
// processors than the default set holds.
static int affinity_processors() {
#if defined(__linux__)
    for (int size = 1024; size <= (1 << 16); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (set == nullptr)
            return -1;
        const std::size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const bool read = ::sched_getaffinity(0, bytes, set) == 0;
        const int count = read ? CPU_COUNT_S(bytes, set) : 0;
        const bool larger = !read && errno == EINVAL;
        CPU_FREE(set);
        if (read)
            return count;
        if (!larger)
            return -1;
    }
#endif
    return -1;
}

// The least CPU quota, in processors, over the process's control group and
// the groups above it (cgroup v2 cpu.max, v1 cfs_quota_us and cfs_period_us);
// -1 without one.
static std::int64_t cgroup_processors() {
    std::string self;
    if (read_system_text("/proc/self/cgroup", self) != 0)
        return -1;
    std::int64_t least = -1;
    const auto walk = [&least](const char* base, std::string path, auto quota_of) {
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        for (;;) {
            const std::int64_t quota = quota_of(std::string(base) + path + "/");
            if (quota > 0 && (least < 0 || quota < least))
                least = quota;
            const std::size_t slash = path.rfind('/');
            if (path.empty() || slash == std::string::npos)
                break;
            path.resize(slash);
        }
    };
    try {
        std::string path;
        if (cgroup_path(self, "", path) == 0)
            walk("/sys/fs/cgroup", path, [](const std::string& group) {
                std::string text;
                return read_system_text((group + "cpu.max").c_str(), text) == 0
                           ? cgroup_cpu_quota(text)
                           : std::int64_t{-1};
            });
        if (cgroup_path(self, "cpu", path) == 0)
            walk("/sys/fs/cgroup/cpu", path, [](const std::string& group) {
                std::string quota;
                std::string period;
                return read_system_text((group + "cpu.cfs_quota_us").c_str(), quota) == 0 &&
                               read_system_text((group + "cpu.cfs_period_us").c_str(), period) == 0
                           ? cgroup_cpu_quota(quota, period)
                           : std::int64_t{-1};
            });
    } catch (...) {
    }
    return least;
}

int usable_processors() {
    int count = affinity_processors();
    if (count <= 0) {
        const unsigned hardware = std::thread::hardware_concurrency();
        count = hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1U << 16));
    }
    const std::int64_t quota = cgroup_processors();
    if (quota > 0 && quota < count)
        count = static_cast<int>(quota);
    return count;
}

// What is left under the soft limit `resource` when `used` bytes count
// against it already; -1 without a limit.
static std::int64_t limit_room(int resource, std::int64_t used) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    const std::int64_t most = limit.rlim_cur > static_cast<rlim_t>(INT64_MAX)
                                  ? INT64_MAX
                                  : static_cast<std::int64_t>(limit.rlim_cur);
    if (used < 0)
        return most;
    return used < most ? most - used : 0;
}

std::int64_t address_limit_room() {
    return limit_room(RLIMIT_AS, mapped_address_space());
}

// statm's field 5 is the data and the stack, which RLIMIT_DATA counts (the
// stacks of threads among them).
std::int64_t data_limit_room() {
    return limit_room(RLIMIT_DATA, statm_bytes(5));
}

std::int64_t mapped_address_space() {
    return statm_bytes(0);
}

// glibc gives each thread that allocates an arena of its own, up to eight per
// processor, and each reserves 64 MiB of address space (1 MiB on a 32-bit
// build) that an address-space limit counts; with one arena the threads
// share the main one, which reserves nothing past what it holds. The job's
// threads allocate seldom (their buffers once, at their start), so they
// hardly wait for one another. Their stacks are the default attributes' of
// new threads, which std::thread takes too.
int spare_address_space() {
#if defined(__GLIBC__)
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    if (::mallopt(M_ARENA_MAX, 1) == 1)
        arena_shared.store(1);
    pthread_attr_t defaults;
    if (::pthread_getattr_default_np(&defaults) == 0) {
        if (::pthread_attr_setstacksize(&defaults,
                                        static_cast<std::size_t>(trimmed_thread_stack)) == 0 &&
            ::pthread_setattr_default_np(&defaults) == 0)
            stacks_trimmed.store(1);
        ::pthread_attr_destroy(&defaults);
    }
    return arena_shared.load() != 0 || stacks_trimmed.load() != 0 ? 1 : 0;
#else
    return 0;
#endif
}

#endif

} // namespace zav_sort
