#include "command_line/console.h"

#include "command_line/progress_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace zav_sort {

namespace {
ConsoleSink current_sink = nullptr;
void* current_context = nullptr;

// The sink that hears the messages, or null for standard output.
ConsoleSink sink_here(void*& context) {
    context = current_context;
    return current_sink;
}
} // namespace

void set_console_sink(ConsoleSink sink, void* context) {
    current_sink = sink;
    current_context = context;
}

void line_output(const char* text) {
    void* context = nullptr;
    const ConsoleSink sink = sink_here(context);
    if (sink == nullptr) {
        const ProgressQuiet quiet;
        std::puts(text);
        return;
    }
    const std::size_t length = std::strlen(text);
    std::unique_ptr<char[]> line(new (std::nothrow) char[length + 1]);
    if (line == nullptr)
        return;
    std::memcpy(line.get(), text, length);
    line[length] = '\n';
    sink(line.get(), length + 1, context);
}

void formatted_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    void* context = nullptr;
    const ConsoleSink sink = sink_here(context);
    if (sink == nullptr) {
        const ProgressQuiet quiet;
        std::vfprintf(stdout, format, args);
        va_end(args);
        return;
    }
    // Measure the text first, then format it into a buffer of that size.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::unique_ptr<char[]> text;
    if (length >= 0)
        text.reset(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (text != nullptr) {
        std::vsnprintf(text.get(), static_cast<std::size_t>(length) + 1, format, args);
        sink(text.get(), static_cast<std::size_t>(length), context);
    }
    va_end(args);
}

} // namespace zav_sort
