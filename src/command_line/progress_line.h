// The progress line of a long job: when the tool turns it on and a job has
// run for more than about a second, one line on standard error shows the
// phase, the share done, the rate and the time left, redrawn in place a few
// times a second by a thread of its own, and cleared when the job ends or is
// interrupted. The tool's observer of the job (messages.h) feeds it. Off by
// default, and then every call here costs one atomic operation.
#pragma once

#include <cstdint>

namespace zav_sort {

// Turns the line on; off by default.
// main calls it once, only when standard error is a terminal (is_terminal(stderr), file_access.h).
void enable_progress_line();
// A phase of the job begins: its short name (Czech without diacritics, e.g. "cteni", "trideni",
// "zapis") and its total work in bytes (0 when its share cannot be known: the line then shows the
// phase and the time spent).
void progress_phase(const char* name, std::int64_t total);
// `bytes` more of the current phase are done; callable from any thread, cheap (an atomic add).
void progress_advance(std::int64_t bytes);
// The job has ended (success or failure): the line is cleared and nothing more is drawn.
void progress_done();

// Held while a message goes to standard output: a line shown is cleared first
// and drawn again below the message at the next redraw, so that a terminal
// showing both never mixes them.
struct ProgressQuiet {
    ProgressQuiet();
    ~ProgressQuiet();
    ProgressQuiet(const ProgressQuiet&) = delete;
    ProgressQuiet& operator=(const ProgressQuiet&) = delete;

  private:
    bool held_;
};

// The text of the line for a phase `elapsed_ms` milliseconds old with `done`
// of `total` bytes done, into `text` (at most `size` bytes with its end);
// returns its length.
int progress_text(char* text, int size, const char* name, std::int64_t total, std::int64_t done,
                  std::int64_t elapsed_ms);

} // namespace zav_sort
