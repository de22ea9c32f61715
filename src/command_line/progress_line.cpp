#include "command_line/progress_line.h"

#include "platform/file_access.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace zav_sort {

namespace {

using Clock = std::chrono::steady_clock;

// A job shorter than this shows no line at all.
constexpr std::chrono::milliseconds first_draw_after(1000);
// At most this often is the line redrawn.
constexpr std::chrono::milliseconds redraw_every(250);
constexpr std::size_t longest_name = 15;
constexpr std::size_t longest_line = 80;

struct LineState {
    // On from enable_progress_line to progress_done; read by every call.
    alignas(64) std::atomic<bool> on{false};
    // Bytes of the current phase done; a cache line of its own, since the
    // threads of a phase add to it.
    alignas(64) std::atomic<std::int64_t> done{0};

    // The phase, and the end of the drawing thread.
    alignas(64) std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool has_phase = false;
    Clock::time_point job_start;
    Clock::time_point phase_start;
    char name[longest_name + 1] = "";
    std::int64_t total = 0;
    std::thread worker;

    // What goes to standard error, and what of it the terminal shows.
    std::timed_mutex draw;
    std::size_t shown = 0; // columns of the line now on the terminal
    bool ended = false;    // nothing more is drawn: the tool is ending by an interrupt
};

// Never destroyed: an interrupt may still clear the line while the tool
// ends, and a thread left running at the end must not be destroyed joinable.
LineState& line() {
    alignas(LineState) static unsigned char room[sizeof(LineState)];
    static LineState& state = *new (room) LineState;
    return state;
}

// Writes `text` to standard error at once; failures are ignored, the line is
// only a courtesy.
void put(const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
}

// Overwrites the line shown with spaces and returns to its start (no control
// sequence, so that every console understands it). A tool sent to the
// background meanwhile leaves it: the shell has written below it since. Under
// `draw`.
void erase_shown(LineState& s) {
    if (s.shown == 0)
        return;
    if (in_terminal_foreground(stderr) == 0) {
        s.shown = 0;
        return;
    }
    char text[longest_line + 2];
    text[0] = '\r';
    std::memset(text + 1, ' ', s.shown);
    text[s.shown + 1] = '\r';
    put(text, s.shown + 2);
    s.shown = 0;
}

// Draws `line_text` over the line shown, unless the tool runs in the
// background of a shell, where the line would only get in the way.
void show(LineState& s, const char* line_text) {
    std::lock_guard<std::timed_mutex> hold(s.draw);
    if (s.ended || in_terminal_foreground(stderr) == 0)
        return;
    const std::size_t length = std::min(std::strlen(line_text), longest_line);
    char text[longest_line + 1];
    text[0] = '\r';
    std::memcpy(text + 1, line_text, length);
    const std::size_t width = std::max(length, s.shown);
    std::memset(text + 1 + length, ' ', width - length);
    put(text, width + 1);
    s.shown = length;
}

// Called by the thread that takes an interrupt, before the tool ends by it.
void clear_on_interrupt() {
    LineState& s = line();
    if (!s.draw.try_lock_for(std::chrono::milliseconds(200)))
        return;
    erase_shown(s);
    s.ended = true;
    s.draw.unlock();
}

void draw_until_done() {
    LineState& s = line();
    try {
        std::unique_lock<std::mutex> hold(s.mutex);
        Clock::time_point next = Clock::now() + redraw_every;
        while (!s.stopping) {
            s.wake.wait_until(hold, next, [&s] { return s.stopping; });
            const Clock::time_point now = Clock::now();
            if (now < next)
                continue;
            next = now + redraw_every;
            if (s.stopping || !s.has_phase || now - s.job_start < first_draw_after)
                continue;
            char text[longest_line + 1];
            const auto age =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - s.phase_start);
            progress_text(text, sizeof text, s.name, s.total, s.done.load(), age.count());
            hold.unlock();
            show(s, text);
            hold.lock();
        }
        hold.unlock();
        std::lock_guard<std::timed_mutex> drawing(s.draw);
        erase_shown(s);
    } catch (...) {
    }
}

// "m:ss", or "h:mm:ss" from an hour on; at most 99:59:59.
void clock_text(char* text, std::size_t size, std::int64_t seconds) {
    seconds = std::clamp<std::int64_t>(seconds, 0, 99 * 3600 + 59 * 60 + 59);
    const int h = static_cast<int>(seconds / 3600);
    const int m = static_cast<int>(seconds / 60 % 60);
    const int sec = static_cast<int>(seconds % 60);
    if (h > 0)
        std::snprintf(text, size, "%d:%02d:%02d", h, m, sec);
    else
        std::snprintf(text, size, "%d:%02d", m, sec);
}

} // namespace

int progress_text(char* text, int size, const char* name, std::int64_t total, std::int64_t done,
                  std::int64_t elapsed_ms) {
    const std::size_t room = static_cast<std::size_t>(std::max(size, 0));
    char time[16];
    if (total <= 0) {
        clock_text(time, sizeof time, elapsed_ms / 1000);
        return std::snprintf(text, room, "%-8s uplynulo %s", name, time);
    }
    done = std::clamp<std::int64_t>(done, 0, total);
    // Rounded down, so that 100 % means all of it.
    const int percent =
        done == total ? 100 : static_cast<int>(static_cast<double>(done) * 100 / total);
    if (done == 0 || elapsed_ms <= 0)
        return std::snprintf(text, room, "%-8s%3d %%", name, percent);
    const double per_second = static_cast<double>(done) * 1000 / static_cast<double>(elapsed_ms);
    const double left = static_cast<double>(total - done) / per_second;
    clock_text(time, sizeof time, static_cast<std::int64_t>(std::min(left, 1e9) + 0.999));
    return std::snprintf(text, room, "%-8s%3d %%  %.0f MiB/s  zbyva %s", name, percent,
                         per_second / (1 << 20), time);
}

void enable_progress_line() {
    LineState& s = line();
    if (s.on.load() || s.worker.joinable())
        return;
    try {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            s.stopping = false;
            s.has_phase = false;
        }
        s.on.store(true);
        s.worker = std::thread(draw_until_done);
    } catch (...) {
        // No thread: nothing is drawn.
        s.on.store(false);
        return;
    }
    set_interrupt_hook(clear_on_interrupt);
}

void progress_phase(const char* name, std::int64_t total) {
    LineState& s = line();
    if (!s.on.load(std::memory_order_relaxed))
        return;
    try {
        std::lock_guard<std::mutex> hold(s.mutex);
        const Clock::time_point now = Clock::now();
        if (!s.has_phase)
            s.job_start = now;
        s.has_phase = true;
        s.phase_start = now;
        std::snprintf(s.name, sizeof s.name, "%s", name != nullptr ? name : "");
        s.total = std::max<std::int64_t>(total, 0);
        s.done.store(0);
    } catch (...) {
    }
}

void progress_advance(std::int64_t bytes) {
    LineState& s = line();
    if (s.on.load(std::memory_order_relaxed))
        s.done.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_done() {
    LineState& s = line();
    if (!s.on.exchange(false))
        return;
    try {
        {
            std::lock_guard<std::mutex> hold(s.mutex);
            s.stopping = true;
        }
        s.wake.notify_all();
        if (s.worker.joinable())
            s.worker.join();
    } catch (...) {
    }
}

ProgressQuiet::ProgressQuiet() : held_(false) {
    LineState& s = line();
    if (!s.on.load())
        return;
    try {
        s.draw.lock();
    } catch (...) {
        return;
    }
    held_ = true;
    erase_shown(s);
}

ProgressQuiet::~ProgressQuiet() {
    if (!held_)
        return;
    std::fflush(stdout);
    line().draw.unlock();
}

} // namespace zav_sort
