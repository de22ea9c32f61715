#include "console.h"

#include <cstdarg>
#include <cstdio>

void line_output(const char* text) {
    std::puts(text);
}

void formatted_output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}
