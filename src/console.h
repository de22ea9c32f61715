// The two ways the tool talks to its user, both on standard output:
// line output writes a text and one newline; formatted output writes a
// printf-style text and adds nothing.
#pragma once

void line_output(const char* text);
void formatted_output(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
