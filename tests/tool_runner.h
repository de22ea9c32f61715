// Runs the built zav-sort binary as a user would, in a scratch folder, and
// returns its exit status and standard output.
//
// ZAV_SORT_BIN names the binary to run (default: the one just built),
// ZAV_SORT_RUNNER a program to start it through (for instance wine; a build
// for another Linux processor defaults to its emulator), ZAV_SORT_EMULATED=1
// says that the runner is an emulator of Linux programs (qemu-user), and
// ZAV_SORT_CRLF=1 says that the tool's standard output ends lines with CR LF.
#pragma once

#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ; // the process's environment (POSIX)

namespace zav_sort {

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

inline const std::string& tool_path() {
    static const std::string path =
        std::filesystem::absolute(env_or("ZAV_SORT_BIN", ZAV_SORT_DEFAULT_BIN)).string();
    return path;
}

#if !defined(ZAV_SORT_DEFAULT_RUNNER)
#define ZAV_SORT_DEFAULT_RUNNER ""
#define ZAV_SORT_DEFAULT_EMULATED "0"
#endif

inline const std::string& tool_runner() {
    static const std::string runner = env_or("ZAV_SORT_RUNNER", ZAV_SORT_DEFAULT_RUNNER);
    return runner;
}

// Whether the tool runs as a process of its own: limits set on the started
// process (its address space) are the tool's.
inline bool native_run() {
    return tool_runner().empty();
}

// Whether the tool is a Linux program, natively or under an emulator of Linux
// programs: it sees FIFOs, devices, links and permissions. A Windows program
// under Wine sees none of them.
inline bool posix_tool() {
    static const bool emulated = env_or("ZAV_SORT_EMULATED", ZAV_SORT_DEFAULT_EMULATED) == "1";
    return native_run() || emulated;
}

inline std::string golden(const std::string& name) {
    return read_text(std::string(ZAV_SORT_GOLDEN_DIR) + "/" + name);
}

// The text as the tool prints it on the tested platform's standard output.
inline std::string console_text(const std::string& text) {
    static const bool crlf = env_or("ZAV_SORT_CRLF", "0") == "1";
    if (!crlf)
        return text;
    std::string converted;
    for (char c : text) {
        if (c == '\n')
            converted += '\r';
        converted += c;
    }
    return converted;
}

inline bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct ToolRun {
    int status = -1;   // exit status, or -1 when the tool crashed or hung
    int signal = 0;    // the signal that ended it, if one did
    std::string out;   // what it printed on standard output
    std::string err;   // what it printed on standard error, when that was kept
    long peak_kib = 0; // the kernel's peak resident set of the process (ru_maxrss), in KiB
};

struct RunLimits {
    rlim_t address_space = 0; // bytes of address space, 0 for no limit
    rlim_t file_size = 0;     // largest file it may write, 0 for no limit
    uid_t uid = 0;            // run as this user and group when uid is not 0
    gid_t gid = 0;
    int timeout_seconds = 60; // a longer run is killed and counts as hung
    // Where standard output goes: a file beside `dir` (stdout_path) or a
    // pipe, both read back into ToolRun::out, or the null device.
    enum class Output { File, Pipe, Null } output = Output::File;
    int stdout_fd = -1;                    // when set, standard output is this open file instead
    int terminal_fd = -1;                  // when set, this terminal becomes the one of /dev/tty
    bool keep_stderr = false;              // standard error read back into ToolRun::err
    int stderr_fd = -1;                    // when set, standard error is this open file instead
    std::atomic<pid_t>* started = nullptr; // receives the process id once it runs
    // Variables of the run's environment, "NAME=value", set over the test's own.
    std::vector<std::string> environment;
};

// The test's environment with `settings` ("NAME=value") put over it, made
// before the fork so that the child only has to switch to it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const auto& s) {
            const std::size_t equals = s.find('=');
            return text.compare(0, equals + 1, s, 0, equals + 1) == 0;
        });
        if (!replaced)
            entries.push_back(text);
    }
    entries.insert(entries.end(), settings.begin(), settings.end());
    return entries;
}

// The file that a run's standard output goes to by default.
inline std::string stdout_path(const TempDir& dir) {
    return (dir.path.parent_path() / (dir.path.filename().string() + ".stdout")).string();
}

// Appends what the pipe holds now to `text`; false once the writers are gone.
inline bool drain_pipe(int fd, std::string& text) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else
            return got < 0 && errno == EAGAIN;
    }
}

// Runs `command` followed by `words` in `dir`, standard input from /dev/null.
inline ToolRun run_program(std::vector<std::string> command, const TempDir& dir,
                           const std::vector<std::string>& words,
                           const RunLimits& limits = RunLimits()) {
    command.insert(command.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_with(limits.environment);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string out_path = stdout_path(dir);
    const std::string err_path = out_path + ".err";
    int pipe_ends[2] = {-1, -1};
    if (limits.output == RunLimits::Output::Pipe && ::pipe(pipe_ends) != 0)
        return ToolRun();
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = limits.stdout_fd >= 0                      ? limits.stdout_fd
                  : limits.output == RunLimits::Output::Pipe ? pipe_ends[1]
                  : limits.output == RunLimits::Output::Null
                      ? ::open("/dev/null", O_WRONLY)
                      : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || in < 0 || ::chdir(dir.path.c_str()) != 0)
            ::_exit(127);
        ::dup2(out, 1);
        ::dup2(in, 0);
        if (limits.terminal_fd >= 0 &&
            (::setsid() < 0 || ::ioctl(limits.terminal_fd, TIOCSCTTY, 0) != 0))
            ::_exit(127);
        if (limits.keep_stderr) {
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (err < 0)
                ::_exit(127);
            ::dup2(err, 2);
        }
        if (limits.stderr_fd >= 0)
            ::dup2(limits.stderr_fd, 2);
        // The tool starts as a shell starts it: every signal with its default
        // action and none blocked, whatever the test program set.
        for (int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
            ::signal(signal_number, SIG_DFL);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (pipe_ends[0] >= 0) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
        }
        if (limits.address_space != 0) {
            struct rlimit limit = {limits.address_space, limits.address_space};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(127);
        }
        if (limits.file_size != 0) {
            struct rlimit limit = {limits.file_size, limits.file_size};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(127);
        }
        // Root's supplementary groups are dropped too, or the user could still
        // reach files through the root group.
        if (limits.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(limits.gid) != 0 ||
                                ::setuid(limits.uid) != 0))
            ::_exit(127);
        environ = envp.data();
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (limits.started != nullptr)
        limits.started->store(pid);
    ToolRun run;
    std::string piped;
    if (pipe_ends[0] >= 0) {
        ::close(pipe_ends[1]);
        ::fcntl(pipe_ends[0], F_SETFL, ::fcntl(pipe_ends[0], F_GETFL) | O_NONBLOCK);
    }
    int wait_status = 0;
    struct rusage usage = {};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.timeout_seconds);
    while (::wait4(pid, &wait_status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wait_status, 0);
            std::filesystem::remove(out_path);
            std::filesystem::remove(err_path);
            if (pipe_ends[0] >= 0)
                ::close(pipe_ends[0]);
            return run;
        }
        // A pipe is emptied as the run goes, so that a full one cannot stall it.
        if (pipe_ends[0] >= 0)
            drain_pipe(pipe_ends[0], piped);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pipe_ends[0] >= 0) {
        while (drain_pipe(pipe_ends[0], piped) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(pipe_ends[0]);
        run.out = piped;
    } else if (limits.stdout_fd < 0) {
        run.out = read_text(out_path);
    }
    std::filesystem::remove(out_path);
    if (limits.keep_stderr) {
        run.err = read_text(err_path);
        std::filesystem::remove(err_path);
    }
    run.peak_kib = usage.ru_maxrss;
    if (WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        run.signal = WTERMSIG(wait_status);
    return run;
}

// Starts the tested tool, through its runner if one is set.
inline ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& words,
                        const RunLimits& limits = RunLimits()) {
    std::vector<std::string> command;
    if (!tool_runner().empty())
        command.push_back(tool_runner());
    command.push_back(tool_path());
    ToolRun run = run_program(command, dir, words, limits);
    // Under load Wine now and then fails to start a program at all, before
    // any of it runs ("Application could not be started ... ShellExecuteEx
    // failed: Internal error"): such a start is made again, a few times.
    for (int again = 0; again < 3 && !tool_runner().empty() &&
                        run.out.rfind("Application could not be started", 0) == 0;
         ++again)
        run = run_program(command, dir, words, limits);
    return run;
}

// Another program that reads a FIFO while a run writes to it: it opens the
// FIFO before the run, so that the tool finds a reader there, and keeps every
// byte that comes until it is told that the run is over.
class FifoReader {
  public:
    explicit FifoReader(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0)
            thread_ = std::thread([this] { collect(); });
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    ~FifoReader() {
        finish();
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool is_open() const { return fd_ >= 0; }
    // Every byte that came, once the run that wrote them has ended.
    const Bytes& finish() {
        over_ = true;
        if (thread_.joinable())
            thread_.join();
        return bytes_;
    }

  private:
    // No writer and an empty FIFO read alike (0 bytes), before the run and
    // after it: only a read that finds nothing after the run ended is the end.
    void collect() {
        unsigned char chunk[1 << 16];
        for (;;) {
            const bool over = over_.load();
            const ssize_t got = ::read(fd_, chunk, sizeof chunk);
            if (got > 0)
                bytes_.insert(bytes_.end(), chunk, chunk + got);
            else if (over)
                return;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    int fd_;
    std::atomic<bool> over_{false};
    Bytes bytes_;
    std::thread thread_;
};

inline std::vector<std::string> files_in(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace zav_sort
