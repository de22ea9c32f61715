#include "file_access.h"

#if defined(_WIN32)

#include <filesystem>
#include <system_error>

std::FILE* open_input_file(const char* path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), ec))
        return nullptr;
    return std::fopen(path, "rb");
}

std::FILE* open_output_file(const char* path) {
    return std::fopen(path, "wb");
}

int seek_file(std::FILE* file, std::int64_t offset) {
    return _fseeki64(file, offset, SEEK_SET) == 0 ? 0 : -1;
}

std::int64_t measure_file(std::FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return -1;
    std::int64_t size = _ftelli64(file);
    if (size < 0 || _fseeki64(file, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::int64_t measure_file(std::FILE* file) {
    if (::fseeko(file, 0, SEEK_END) != 0)
        return -1;
    off_t size = ::ftello(file);
    if (size < 0 || ::fseeko(file, 0, SEEK_SET) != 0)
        return -1;
    return static_cast<std::int64_t>(size);
}

#endif
