// The two ways the tool talks to its user, both on standard output:
// line output writes a text and one newline; formatted output writes a
// printf-style text and adds nothing.
//
// A sink, when one is set, receives each finished message instead of
// standard output: one call per line output (the text with its newline) and
// one per formatted output. It lets a harness see exactly what was said.
#pragma once

#include <cstddef>

namespace zav_sort {

void line_output(const char* text);
void formatted_output(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

using ConsoleSink = void (*)(const char* text, std::size_t length, void* context);

// Sends every later message to `sink` with `context`; a null sink restores
// standard output.
void set_console_sink(ConsoleSink sink, void* context);

} // namespace zav_sort
